#pragma once
// The HTTP vocabulary shared by servers, handlers, middleware and tests:
// headers, requests, response writers and handlers. No Beast types appear here.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"

namespace http {

// Header fields with case-insensitive names; each name keeps its values in order.
// Copies share one set of fields: copying a header is a reference count, and the first
// change to a shared set gives the changed header its own copy, so the others never see it.
class Header {
  public:
    using Field = std::pair<std::string, std::string>;

    Header() = default;
    Header(const Header& other) noexcept;
    Header(Header&& other) noexcept : shared_(std::exchange(other.shared_, nullptr)) {}
    Header& operator=(const Header& other) noexcept;
    Header& operator=(Header&& other) noexcept;
    ~Header();

    // The first value of `name`, or "" when absent.
    std::string Get(std::string_view name) const;
    std::vector<std::string> Values(std::string_view name) const;
    bool Has(std::string_view name) const;
    void Set(std::string_view name, std::string value);  // replaces every value
    void Add(std::string_view name, std::string value);  // appends a value
    void Del(std::string_view name);
    // Every (name, value) pair in insertion order, names as first written.
    const std::vector<Field>& Fields() const;
    // Whether both headers read the same stored fields (neither has changed since one was copied).
    bool SharesFieldsWith(const Header& other) const { return shared_ != nullptr && shared_ == other.shared_; }

  private:
    struct Shared;
    // The fields to change, this header's own.
    std::vector<Field>& own();
    Shared* shared_ = nullptr;  // null: no fields
};

// A request body: bytes that do not change once received, shared by every copy of the
// request (copying a body is a reference count). Assigning gives it other bytes.
class Body {
  public:
    Body() = default;
    // Implicit, so that a body is set as a string is: `r.body = "..."`.
    Body(std::string bytes);                               // NOLINT
    Body(const char* bytes) : Body(std::string(bytes)) {}  // NOLINT

    std::string_view View() const { return bytes_ ? std::string_view(*bytes_) : std::string_view(); }
    operator std::string_view() const { return View(); }  // NOLINT: read as a string_view is
    const std::string& str() const;
    const char* data() const { return View().data(); }
    std::size_t size() const { return bytes_ ? bytes_->size() : 0; }
    bool empty() const { return size() == 0; }
    friend bool operator==(const Body& b, std::string_view s) { return b.View() == s; }

  private:
    std::shared_ptr<const std::string> bytes_;  // null: no bytes
};

struct URL {
    std::string path;      // decoded path, e.g. "/static/a b.css"
    std::string rawPath;   // escaped form when it differs from `path`, else empty
    std::string rawQuery;  // without the "?"
};

struct Cookie {
    std::string name;
    std::string value;
    // Attributes, used when the cookie is set on a response.
    std::string path;
    std::string domain;
    std::optional<std::chrono::system_clock::time_point> expires;
    std::optional<int> maxAge;  // negative: delete now ("Max-Age=0")
    bool secure = false;
    bool httpOnly = false;
    enum class SameSite { Unset, Lax, Strict, None } sameSite = SameSite::Unset;

    // The Set-Cookie header value.
    std::string String() const;
};

struct Request {
    std::string method;  // "GET", "POST", ...
    URL url;
    std::string proto;  // "HTTP/1.1"
    Header header;
    std::string host;        // the Host header
    std::string remoteAddr;  // peer "ip:port"
    Body body;
    context::Context ctx = context::Background();

    // The request with another context: the header and body are shared with this one, not copied.
    Request WithContext(context::Context c) const;

    // Cookies sent by the client, in order. Malformed pairs are skipped.
    std::vector<Cookie> Cookies() const;
    // The same without copies: `visit(name, value)` for each, in order, until it returns false.
    void VisitCookies(const std::function<bool(std::string_view name, std::string_view value)>& visit) const;
    // The first cookie of that name.
    std::optional<Cookie> GetCookie(std::string_view name) const;

    // Query parameters, then (for urlencoded POST/PUT/PATCH bodies) body parameters
    // before them, as the form value lookup sees them. First value of `key`, or "".
    std::string FormValue(std::string_view key) const;
    // Only the urlencoded body's value, or "".
    std::string PostFormValue(std::string_view key) const;
    // Every value of the query.
    std::multimap<std::string, std::string> Query() const;
};

// What a handler answers through. Header changes must come before the first
// WriteHeader or Write; the first Write without WriteHeader sends 200.
class ResponseWriter {
  public:
    virtual ~ResponseWriter() = default;
    virtual Header& Headers() = 0;
    virtual void WriteHeader(int status) = 0;
    // Appends body bytes; fails once the client is gone.
    virtual errors::Status Write(std::string_view data) = 0;
    // Appends bytes that stay valid and unchanged until the response has been sent (such as
    // embedded files); a writer may send them without copying. Wrappers that only pass the
    // body through should forward this too.
    virtual errors::Status WriteStatic(std::string_view data) { return Write(data); }
    // Answers with `status`, the fields of Headers(), then `lines` (fields written out once by
    // HeaderLines, a Content-Type among them when there is a body) and `body`, taken as
    // WriteStatic takes it; `lines` too must stay valid until the answer is sent. An answer
    // whose head hardly changes is given this way so that its fields are not set one by one.
    // By default the lines are read back into Headers().
    virtual errors::Status WritePrepared(int status, std::string_view lines, std::string_view body);
};

// The fields of `h` as WritePrepared takes them: "Name: value\r\n" for each, in order, CR, LF
// and NUL in values turned into spaces, as the server writes them. Names it would not send
// (not a token) and the fields it writes itself (Content-Length, Transfer-Encoding,
// Connection) are left out.
std::string HeaderLines(const Header& h);

// Whether two ASCII strings (field names, tokens) are equal ignoring letter case.
bool EqualFold(std::string_view a, std::string_view b);

using Handler = std::function<void(ResponseWriter&, const Request&)>;

// The standard reason phrase of a status ("Not Found"), or "" when unknown.
std::string_view StatusText(int status);

// Plain-text error answer: sets Content-Type "text/plain; charset=utf-8" and
// "X-Content-Type-Options: nosniff", the status, and writes `message` and a line break.
void Error(ResponseWriter& w, std::string_view message, int status);
// 404 "404 page not found".
void NotFound(ResponseWriter& w, const Request& r);
// Redirect to `location` (made absolute against the request path when relative) with `status`.
void Redirect(ResponseWriter& w, const Request& r, std::string_view location, int status);
// Appends a Set-Cookie header for `cookie`.
void SetCookie(ResponseWriter& w, const Cookie& cookie);

}  // namespace http
