#pragma once
// How handlers answer besides their normal page: an error response (status plus the
// rendered error page, logged at a level), a toast, or the error modal. Toasts and
// the modal travel in the HX-Trigger header that the page layout's script reads.

#include <optional>
#include <string>
#include <string_view>

#include "lib/zorv/server.hpp"
#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"
#include "platform/html/html.hpp"
#include "platform/http/http.hpp"
#include "platform/pg/pg.hpp"

namespace handlers {

// "success", "warning" or "info".
using NotificationType = std::string;

// Payload of the "showNotification" event.
struct Notification {
    NotificationType Type;
    std::string Title;
    std::string Message;
};

// Payload of the "showErrorModal" event.
struct ErrorModal {
    int Code = 0;
    std::string Title;
    std::string Message;
    std::string Details;
};

// Payload of an error whose page offers a way on besides the home page ("Try again").
struct RetryLink {
    std::string href;
    std::string text;
};

// The page as the HTML body. A failed write means the client went away; what was
// written stays the response.
void renderPage(http::ResponseWriter& w, const http::Request& r, const html::Component& page);

// A transaction on `pool` bound to `ctx`; none, with 500 "Database error" answered,
// when it cannot begin.
std::optional<pg::Tx> beginOrAnswer(pg::Pool& pool, const context::Context& ctx, zorv::Server& server,
                                    http::ResponseWriter& w, const http::Request& r);

// 400 with the broken username rule as plain text, which the registration form shows
// under its field.
void refuseUsername(http::ResponseWriter& w, const errors::Error& problem);

// Error responses: the status is sent, the record logged at its level and the error
// page rendered into the body.
void throwError(zorv::Server& server, http::ResponseWriter& w, const http::Request& r, int status, std::string message,
                errors::Error err, zorv::ErrorLevel level);
void throwInternalServiceError(zorv::Server& server, http::ResponseWriter& w, const http::Request& r,
                               std::string message, errors::Error err);
void throwForbiddenSecurity(zorv::Server& server, http::ResponseWriter& w, const http::Request& r, std::string message,
                            errors::Error err);
void throwUnauthorized(zorv::Server& server, http::ResponseWriter& w, const http::Request& r, std::string message,
                       errors::Error err);
// The session store failed: 503 when its database did not answer (out of reach, or past the
// deadline), so the visitor is told the site is down rather than broken; 500 otherwise.
void throwStoreFailure(zorv::Server& server, http::ResponseWriter& w, const http::Request& r, errors::Error err);
// 404 "The requested resource was not found: <path>".
void throwNotFound(zorv::Server& server, http::ResponseWriter& w, const http::Request& r, std::string_view path);

// The HX-Trigger value {"<event>":<payload>}: compact JSON whose strings carry <, >, &
// and every non-ASCII character as \u escapes, so the header is plain ASCII.
std::string hxTriggerValue(std::string_view event, const Notification& payload);
std::string hxTriggerValue(std::string_view event, const ErrorModal& payload);

// Sets HX-Trigger, replacing any earlier value. Must come before the status is sent.
void setHXTrigger(http::ResponseWriter& w, std::string_view event, const Notification& payload);
void setHXTrigger(http::ResponseWriter& w, std::string_view event, const ErrorModal& payload);

// Toasts. The status is left to the handler (200 when it writes none).
void notifySuccess(http::ResponseWriter& w, std::string title, std::string message);
void notifyWarning(http::ResponseWriter& w, std::string title, std::string message);
void notifyInfo(http::ResponseWriter& w, std::string title, std::string message);

// Logs the error, sets the "showErrorModal" trigger and sends `status` with no body.
void notifyErrorModal(zorv::Server& server, http::ResponseWriter& w, int status, std::string title, std::string message,
                      std::optional<errors::Error> err);
// The modal for 500 "Internal Server Error".
void notifyInternalServiceError(zorv::Server& server, http::ResponseWriter& w, std::string message,
                                std::optional<errors::Error> err);

}  // namespace handlers
