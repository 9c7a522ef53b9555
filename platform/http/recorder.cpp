/*
 * Builds a Request from a target string and keeps a handler's answer in memory. The first status,
 * given directly or implied by the first Write, freezes a copy of the headers, so later header
 * changes do not show in the result.
 */
#include "platform/http/recorder.hpp"

#include "platform/http/detail/util.hpp"
#include "platform/http/form.hpp"

namespace http {

void ResponseRecorder::WriteHeader(int status) {
    if (wroteHeader) return;
    code = status;
    wroteHeader = true;
    snapshot_ = header_;
}

errors::Status ResponseRecorder::Write(std::string_view data) {
    if (!wroteHeader) WriteHeader(200);
    body.append(data);
    return {};
}

Request NewRequest(std::string_view method, std::string_view target, std::string body) {
    Request r;
    r.method = std::string(method);
    r.proto = "HTTP/1.1";
    r.host = "example.com";
    r.remoteAddr = "192.0.2.1:1234";
    std::string_view t = target;
    if (auto scheme = t.find("://"); scheme != std::string_view::npos) {
        t.remove_prefix(scheme + 3);
        std::size_t slash = t.find_first_of("/?");
        r.host = std::string(t.substr(0, slash));
        t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
    }
    std::size_t q = t.find('?');
    std::string_view rawPath = t.substr(0, q);
    if (q != std::string_view::npos) r.url.rawQuery = std::string(t.substr(q + 1));
    auto decoded = PathUnescape(rawPath);
    r.url.path = decoded ? *decoded : std::string(rawPath);
    // Kept when decoding changed the path: "/a%2Fb" gives the path "/a/b" and the raw path
    // "/a%2Fb".
    if (r.url.path != rawPath) r.url.rawPath = std::string(rawPath);
    if (r.url.path.empty()) r.url.path = "/";
    r.body = std::move(body);
    return r;
}

}  // namespace http
