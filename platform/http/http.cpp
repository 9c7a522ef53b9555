/*
 * Implements copy-on-write header fields, shared bodies, cookie reading and writing, form lookup
 * and the canned answers handlers send. Readers go through Header::Fields(), while each change
 * goes through own(), which first makes sure no other Header sees the same block. Cookie lookups
 * on a Request all run through VisitCookies, and form lookups parse the body or query again on
 * each call. The answer helpers share one order: fill Headers(), call WriteHeader, then write the
 * body, because fields changed after WriteHeader come too late.
 */
#include "platform/http/http.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>

#include "platform/http/detail/request.hpp"
#include "platform/http/detail/util.hpp"
#include "platform/http/form.hpp"

namespace http {

using detail::TrimSpace;

// Room for the fields of a typical answer (the security headers, validators, type and length)
// or request, so that they are stored without growing the list field by field.
constexpr std::size_t kFieldsReserved = 12;

// The heap block behind one or more Header objects. refs counts the owners and starts at 1 for the
// Header that creates the block; fields may change only while the count is 1, which own() ensures.
struct Header::Shared {
    std::atomic<std::size_t> refs{1};
    std::vector<Field> fields;
};

// Relaxed order is enough here: `other` already holds a reference, so the block cannot go away,
// and raising the count publishes no data.
Header::Header(const Header& other) noexcept : shared_(other.shared_) {
    if (shared_) shared_->refs.fetch_add(1, std::memory_order_relaxed);
}

// Copy and swap: the new block gains its reference before the old one is released at the end of
// scope, so assigning a header to itself never drops the count to zero.
Header& Header::operator=(const Header& other) noexcept {
    Header copy(other);
    std::swap(shared_, copy.shared_);
    return *this;
}

// Going through `taken` makes self-move harmless: the pointer moves out and is swapped straight
// back. The block held before is released when `taken` is destroyed.
Header& Header::operator=(Header&& other) noexcept {
    Header taken(std::move(other));
    std::swap(shared_, taken.shared_);
    return *this;
}

Header::~Header() {
    // The last owner sees every change the others made before they let go.
    if (shared_ && shared_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete shared_;
}

// A header without a block reads as one static empty list, so readers need no null check. The
// reference should not be kept across a change to the header, since own() may switch to another
// block and adding may reallocate the list.
const std::vector<Header::Field>& Header::Fields() const {
    static const std::vector<Field> none;
    return shared_ ? shared_->fields : none;
}

// Returns a list that only this header owns, creating or copying the block when needed. The
// acquire load pairs with the release in the destructor: on reading 1, this thread also sees
// whatever former owners did before letting go. Call it only when a change will follow, because it
// may copy each field.
std::vector<Header::Field>& Header::own() {
    if (!shared_) {
        shared_ = new Shared;
        shared_->fields.reserve(kFieldsReserved);
    } else if (shared_->refs.load(std::memory_order_acquire) != 1) {
        // The copy is finished before shared_ changes, so a failed allocation leaves this header
        // as it was. With two owners the old count goes from 2 to 1 and the new block starts at 1.
        // If the other owner lets go after the load above, `previous` turns out to be the last one
        // and frees the old block.
        auto* mine = new Shared{.refs = {1}, .fields = shared_->fields};
        Header previous;  // lets go of the shared fields
        previous.shared_ = std::exchange(shared_, mine);
    }
    return shared_->fields;
}

std::string Header::Get(std::string_view name) const {
    for (const auto& [k, v] : Fields())
        if (EqualFold(k, name)) return v;
    return {};
}

std::vector<std::string> Header::Values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : Fields())
        if (EqualFold(k, name)) out.push_back(v);
    return out;
}

bool Header::Has(std::string_view name) const {
    for (const auto& [k, v] : Fields())
        if (EqualFold(k, name)) return true;
    return false;
}

// Replaces in place: the first match keeps its position and the spelling of its name, and later
// matches are removed. With A:1, B:2, a:3, setting "a" to 9 leaves A:9, B:2. Without a match the
// field goes to the end.
void Header::Set(std::string_view name, std::string value) {
    auto& fields = own();
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        if (EqualFold(it->first, name)) {
            it->second = std::move(value);
            auto rest = std::remove_if(it + 1, fields.end(), [&](const auto& f) { return EqualFold(f.first, name); });
            fields.erase(rest, fields.end());
            return;
        }
    }
    fields.emplace_back(std::string(name), std::move(value));
}

void Header::Add(std::string_view name, std::string value) { own().emplace_back(std::string(name), std::move(value)); }

void Header::Del(std::string_view name) {
    // Checked first so that deleting an absent name neither copies a shared block nor allocates an
    // empty one.
    if (!Has(name)) return;
    std::erase_if(own(), [&](const auto& f) { return EqualFold(f.first, name); });
}

// Empty input leaves bytes_ null, so an empty body costs no allocation.
Body::Body(std::string bytes) {
    if (!bytes.empty()) bytes_ = std::make_shared<const std::string>(std::move(bytes));
}

const std::string& Body::str() const {
    static const std::string none;
    return bytes_ ? *bytes_ : none;
}

namespace {

// Accepts visible ASCII except the separators listed below. Taking an unsigned char matters: bytes
// from 0x80 up would be negative as plain char and slip past the upper bound.
bool isTokenChar(unsigned char c) {
    if (c <= 0x20 || c >= 0x7f) return false;
    switch (c) {
        case '(':
        case ')':
        case '<':
        case '>':
        case '@':
        case ',':
        case ';':
        case ':':
        case '\\':
        case '"':
        case '/':
        case '[':
        case ']':
        case '?':
        case '=':
        case '{':
        case '}':
            return false;
        default:
            return true;
    }
}

bool validCookieName(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!isTokenChar(c)) return false;
    return true;
}

// Space and comma are allowed here although they are delicate at the ends of a value;
// sanitizeCookieValue puts quotes around those cases.
bool validCookieValueByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

// Drops bytes that may not appear, then quotes the result if it starts or ends with a space or
// comma. For example ,x;y loses the semicolon and becomes ",xy" in quotes, while a b is sent
// without quotes.
std::string sanitizeCookieValue(std::string_view v) {
    std::string out;
    for (unsigned char c : v)
        if (validCookieValueByte(c)) out += static_cast<char>(c);
    if (out.empty()) return out;
    if (out.front() == ' ' || out.front() == ',' || out.back() == ' ' || out.back() == ',') return '"' + out + '"';
    return out;
}

// Removing ';' keeps a path from ending early and starting another cookie attribute.
std::string sanitizeCookiePath(std::string_view v) {
    std::string out;
    for (unsigned char c : v)
        if (c >= 0x20 && c < 0x7f && c != ';') out += static_cast<char>(c);
    return out;
}

// Checks length and characters only, not the structure of the labels. One leading dot is
// tolerated, as String() removes it when writing; a lone "." is refused. The 255 limit counts that
// dot.
bool validCookieDomain(std::string_view d) {
    if (d.empty() || d.size() > 255) return false;
    if (d.front() == '.') d.remove_prefix(1);
    if (d.empty()) return false;
    for (unsigned char c : d)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_' || c == ':'))
            return false;
    return true;
}

// A cookie value as sent by a client: optional quotes, then only valid bytes.
std::optional<std::string_view> parseCookieValue(std::string_view v) {
    // Needs two characters, so a single quote mark is not taken as an opening and closing pair; it
    // then fails the byte check. The result is a view into the caller's text.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    for (unsigned char c : v)
        if (!validCookieValueByte(c)) return std::nullopt;
    return v;
}

// Methods are compared case-sensitively, the media type is not. Parameters are cut off first, so
// "application/x-www-form-urlencoded; charset=utf-8" still counts as a form.
bool isFormBody(const Request& r) {
    if (r.method != "POST" && r.method != "PUT" && r.method != "PATCH") return false;
    std::string ct = r.header.Get("Content-Type");
    std::string_view media = TrimSpace(std::string_view(ct).substr(0, ct.find(';')));
    return EqualFold(media, "application/x-www-form-urlencoded");
}

std::string firstValue(const Values& v, std::string_view key) {
    auto it = v.find(std::string(key));
    return it == v.end() ? std::string() : it->second;
}

}  // namespace

// An invalid name gives "", which SetCookie takes as nothing to send. Other bad input does not
// stop the cookie: value and path lose their forbidden bytes, and an invalid domain is left out.
std::string Cookie::String() const {
    if (!validCookieName(name)) return {};
    std::string out = name + "=" + sanitizeCookieValue(value);
    if (!path.empty()) out += "; Path=" + sanitizeCookiePath(path);
    if (!domain.empty() && validCookieDomain(domain))
        out += "; Domain=" + (domain.front() == '.' ? domain.substr(1) : domain);
    if (expires) out += "; Expires=" + detail::FormatHTTPDate(*expires);
    // Three outcomes: 60 writes Max-Age=60, -1 writes Max-Age=0, and a stored 0 writes no
    // attribute, just like an unset maxAge.
    if (maxAge) {
        if (*maxAge > 0)
            out += fmt::format("; Max-Age={}", *maxAge);
        else if (*maxAge < 0)
            out += "; Max-Age=0";
    }
    if (httpOnly) out += "; HttpOnly";
    if (secure) out += "; Secure";
    switch (sameSite) {
        case SameSite::Lax:
            out += "; SameSite=Lax";
            break;
        case SameSite::Strict:
            out += "; SameSite=Strict";
            break;
        case SameSite::None:
            out += "; SameSite=None";
            break;
        case SameSite::Unset:
            break;
    }
    return out;
}

Request Request::WithContext(context::Context c) const {
    // The initialisers are positional, so they must follow the order in which Request declares its
    // members; a member added there has to be added here too.
    return Request{method, url, proto, header, host, remoteAddr, body, std::move(c)};
}

// For the line a=1; ; b; c="2" this visits (a, 1) and (c, 2): the blank part and the part without
// '=' are skipped and the quotes removed. The views point into the header's storage, so a visitor
// that keeps them must copy, and it must not change the header during the walk.
void Request::VisitCookies(const std::function<bool(std::string_view, std::string_view)>& visit) const {
    for (const auto& [key, line] : header.Fields()) {
        if (!EqualFold(key, "Cookie")) continue;
        std::string_view rest = line;
        while (!rest.empty()) {
            std::size_t semi = rest.find(';');
            std::string_view part = TrimSpace(rest.substr(0, semi));
            rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
            if (part.empty()) continue;
            // Only the first '=' splits, so t=a=b gives the name t and the value a=b.
            std::size_t eq = part.find('=');
            if (eq == std::string_view::npos) continue;
            std::string_view n = TrimSpace(part.substr(0, eq));
            if (!validCookieName(n)) continue;
            auto v = parseCookieValue(TrimSpace(part.substr(eq + 1)));
            if (!v) continue;
            // Leaves the whole walk, including any further Cookie fields, not just this line.
            if (!visit(n, *v)) return;
        }
    }
}

std::vector<Cookie> Request::Cookies() const {
    std::vector<Cookie> out;
    VisitCookies([&](std::string_view name, std::string_view value) {
        Cookie& c = out.emplace_back();
        c.name = std::string(name);
        c.value = std::string(value);
        return true;
    });
    return out;
}

std::optional<Cookie> Request::GetCookie(std::string_view name) const {
    std::optional<Cookie> found;
    VisitCookies([&](std::string_view n, std::string_view value) {
        // Cookie names are matched exactly, unlike field names, which ignore case.
        if (n != name) return true;
        found.emplace();
        found->name = std::string(n);
        found->value = std::string(value);
        return false;
    });
    return found;
}

std::string Request::FormValue(std::string_view key) const {
    if (isFormBody(*this)) {
        Values body = ParseQuery(this->body);
        // Tests for the key, not for a non-empty value, so a key the body holds with an empty
        // value still hides the one in the query.
        if (body.count(std::string(key))) return firstValue(body, key);
    }
    return firstValue(Query(), key);
}

std::string Request::PostFormValue(std::string_view key) const {
    if (!isFormBody(*this)) return {};
    return firstValue(ParseQuery(body), key);
}

std::multimap<std::string, std::string> Request::Query() const { return ParseQuery(url.rawQuery); }

// The views refer to string literals and stay valid for the whole run. Redirect uses the text as
// its link label, so an unlisted status gives an empty label.
std::string_view StatusText(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Request Entity Too Large";
        case 414:
            return "Request URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Requested Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 425:
            return "Too Early";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return "";
    }
}

// Reverses HeaderLines: "A: 1\r\nB: 2\r\n" is taken apart in two passes, and a line without a
// colon is skipped. Fields are added, not set, so those already in Headers() stay beside them.
errors::Status ResponseWriter::WritePrepared(int status, std::string_view lines, std::string_view body) {
    Header& h = Headers();
    while (!lines.empty()) {
        auto end = lines.find("\r\n");
        std::string_view line = lines.substr(0, end);
        // A last piece without a line break must empty `lines` here, otherwise the loop would
        // never end.
        lines = end == std::string_view::npos ? std::string_view() : lines.substr(end + 2);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        h.Add(line.substr(0, colon), std::string(TrimSpace(line.substr(colon + 1))));
    }
    WriteHeader(status);
    // An empty body ends with the header alone, and no write call is made.
    if (body.empty()) return {};
    return WriteStatic(body);
}

std::string HeaderLines(const Header& h) {
    std::string out;
    for (const auto& [name, value] : h.Fields()) {
        if (!detail::ValidFieldName(name)) continue;
        if (EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding") || EqualFold(name, "Connection"))
            continue;
        out += name;
        out += ": ";
        // Cleaning line breaks out of the value keeps each field on one line, which WritePrepared
        // relies on when it splits the text again.
        out += detail::CleanFieldValue(value);
        out += "\r\n";
    }
    return out;
}

void Error(ResponseWriter& w, std::string_view message, int status) {
    Header& h = w.Headers();
    // A length set earlier was meant for another body and would not match the message written
    // below.
    h.Del("Content-Length");
    h.Set("Content-Type", "text/plain; charset=utf-8");
    h.Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(status);
    std::string body(message);
    body += '\n';
    (void)w.Write(body);  // fails only once the client is gone
}

void NotFound(ResponseWriter& w, const Request&) { Error(w, "404 page not found", 404); }

namespace {

bool hasScheme(std::string_view s) {
    // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
    if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
    for (std::size_t i = 1; i < s.size(); ++i) {
        // std::isalnum is undefined for negative values, so the byte must be unsigned before the
        // call.
        unsigned char c = s[i];
        if (c == ':') return true;
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return false;
}

// Works byte by byte, so a UTF-8 é (C3 A9) becomes %C3%A9. ASCII passes unchanged, which keeps an
// existing %20 from being escaped twice.
std::string hexEscapeNonASCII(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (c >= 0x80)
            out += fmt::format("%{:02X}", c);
        else
            out += static_cast<char>(c);
    }
    return out;
}

}  // namespace

// Locations with a scheme or starting with "//" are sent without path resolution. Others are
// resolved against the request path: from /docs/a, the location b?x=1 becomes /docs/b?x=1.
void Redirect(ResponseWriter& w, const Request& r, std::string_view location, int status) {
    std::string url(location);
    if (!hasScheme(url) && !url.starts_with("//")) {
        std::string oldpath = r.url.path.empty() ? "/" : r.url.path;
        if (url.empty() || url[0] != '/') {
            // Keeps the old path up to and including its last slash. If there is no slash, npos +
            // 1 wraps to 0 and the prefix is empty.
            url = oldpath.substr(0, oldpath.rfind('/') + 1) + url;
        }
        // The query is set aside so that CleanPath does not treat dots or slashes in it as path
        // segments.
        std::string query;
        if (auto q = url.find('?'); q != std::string::npos) {
            query = url.substr(q);
            url.resize(q);
        }
        // Remembered before cleaning, because the slash at the end is part of the target and must
        // be put back if CleanPath drops it.
        bool trailing = url.ends_with('/');
        url = detail::CleanPath(url);
        if (trailing && !url.ends_with('/')) url += '/';
        url += query;
    }
    Header& h = w.Headers();
    // Must be read before the type is set below, as it also decides about the body. A handler that
    // chose its own Content-Type gets neither the HTML type nor the link; a HEAD request gets the
    // type but no body.
    bool hadCT = h.Has("Content-Type");
    h.Set("Location", hexEscapeNonASCII(url));
    if (!hadCT && (r.method == "GET" || r.method == "HEAD")) h.Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(status);
    if (!hadCT && r.method == "GET") {
        // Fails only once the client is gone.
        (void)w.Write(fmt::format("<a href=\"{}\">{}</a>.\n\n", detail::HTMLEscape(url), StatusText(status)));
    }
}

void SetCookie(ResponseWriter& w, const Cookie& cookie) {
    std::string v = cookie.String();
    // Added rather than set, so that each cookie keeps its own field and earlier ones survive.
    if (!v.empty()) w.Headers().Add("Set-Cookie", std::move(v));
}

}  // namespace http
