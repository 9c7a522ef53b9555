#pragma once
// Reading one request off the bytes a connection received: the parser under the size
// bounds, the checks of its framing and Host, and the Request a handler gets. No socket and no
// timing here: the connection feeds it and acts on what it says, and the fuzz target feeds it
// the same way in-process.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/http.hpp"

namespace http::detail {

struct ReadLimits {
    std::size_t maxHeaderBytes = 1 << 20;
    std::uint64_t maxBodyBytes = 32ull << 20;
    std::function<std::uint64_t(std::string_view method, std::string_view path)> bodyLimit;
};

// Fills url and host from the request target; false for a target we cannot serve.
bool ParseTarget(std::string_view target, std::string_view method, URL& url, std::string& host);
bool ValidFieldName(std::string_view n);
// The value with CR, LF and NUL turned into spaces.
std::string CleanFieldValue(std::string_view v);

class RequestReader {
  public:
    enum class Step {
        NeedMore,     // feed more bytes
        HeaderReady,  // the header passed its checks, the body is still to come (once per request)
        Done,         // the request is complete: Take it
        Refused,      // answer Status() and close
    };

    explicit RequestReader(const ReadLimits& limits) : limits_(limits) {}

    // A new request begins.
    void Start();
    // Consumes what it can of `buf`.
    Step Feed(boost::beast::flat_buffer& buf);
    // After Refused: the status to answer (400, 413, 417, 431); 0 when the client's bytes
    // end the connection without an answer (a broken stream).
    int Status() const { return status_; }
    // After HeaderReady: whether the client waits for "100 Continue".
    bool WantsContinue() const;
    // After Done: the request (without context and remote address); its target was checked.
    Request Take(bool& keepAlive, bool& isHead, unsigned& version);
    bool HeaderDone() const { return parser_ && parser_->is_header_done(); }

  private:
    Step refuse(int status);
    // False when refused.
    bool checkHeader();
    bool limitBody();

    const ReadLimits& limits_;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
    bool headerChecked_ = false;
    int status_ = 0;
};

}  // namespace http::detail
