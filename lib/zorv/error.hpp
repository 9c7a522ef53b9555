#pragma once
// Request failures as handlers and middleware report them to the server, and
// the error page the server renders for them.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"
#include "platform/http/http.hpp"

namespace zorv {

// The log level of a ZORVError. Only the values below are recognised (exactly,
// case-sensitively); any other text, the empty one included, counts as "Error".
using ErrorLevel = std::string;
inline const ErrorLevel LevelDebug = "Debug";
inline const ErrorLevel LevelInfo = "Info";
inline const ErrorLevel LevelWarn = "Warn";
inline const ErrorLevel LevelError = "Error";
inline const ErrorLevel LevelFatal = "Fatal";  // ends the process once logged
inline const ErrorLevel LevelPanic = "Panic";  // aborts the current request once logged

struct ZORVError {
    int StatusCode = 0;                  // status to answer with; must be positive
    std::string Message;                 // for the log entry and the page; must not be empty
    std::optional<errors::Error> Error;  // the underlying failure; required by ThrowError
    ErrorLevel Level;
    bool RenderErrorPage = false;
    // Set by ThrowError on a 5xx whose details are hidden from visitors: the page shows it
    // instead, and the log entry with the full error carries it, so the two can be matched.
    std::string Reference{};
    // Set by ThrowError: the id of the request the record answers, for its log entry.
    std::string RequestID{};
};

// A fresh short reference for an error ("7f3a9c2e").
std::string NewErrorReference();

// A complete page written into a response.
class ErrorPage {
  public:
    virtual ~ErrorPage() = default;
    virtual errors::Status Render(const context::Context& ctx, http::ResponseWriter& w) const = 0;
};

// Builds the page for a record. Called concurrently from request threads.
using ErrorPageFunc = std::function<errors::Result<std::shared_ptr<const ErrorPage>>(const ZORVError&)>;

// An ErrorPage from a render function.
std::shared_ptr<const ErrorPage> MakeErrorPage(
    std::function<errors::Status(const context::Context&, http::ResponseWriter&)> render);

}  // namespace zorv
