/*
 * Turns buffered bytes into checked requests, one at a time. Start sets up a new parser with its
 * limits, Feed is called as bytes arrive until it reports Done or Refused, and Take then moves the
 * request out. Feed checks the header once, before it goes on to the body, and may pause there
 * with HeaderReady so that the caller can set a body deadline or send "100 Continue". A refusal
 * leaves its status behind, where 0 means closing without an answer.
 */
#include "platform/http/detail/request.hpp"

#include <stdexcept>

#include "platform/encoding/encoding.hpp"
#include "platform/http/detail/util.hpp"
#include "platform/http/form.hpp"

namespace http::detail {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// Host header bytes a request may carry (letters, digits, and what authorities and IPv6 literals use).
bool validHostHeader(std::string_view h) {
    // An empty value passes. The unsigned type makes bytes from 0x80 up compare as large numbers,
    // so the range test refuses them.
    for (unsigned char c : h) {
        if (c <= 0x20 || c >= 0x7f) return false;
        switch (c) {
            case '"':
            case '<':
            case '>':
            case '\\':
            case '^':
            case '`':
            case '{':
            case '|':
            case '}':
            case '/':
                return false;
            default:
                break;
        }
    }
    return true;
}

// The characters a path keeps unescaped besides the unreserved ones.
constexpr std::string_view kRawPathKeeps = "$&+,/:;=@";

std::string escapePath(std::string_view p) { return encoding::PercentEncode(p, kRawPathKeeps); }

// Fills url and host from the request target; false for a target we cannot serve.
}  // namespace

// Accepts "/path?query", "*" for OPTIONS, an absolute http or https URL, and a bare authority for
// CONNECT. The host is written just for the last two; otherwise it stays as it was, and Take fills
// it from the Host header. On false, the outputs may be partly filled.
bool ParseTarget(std::string_view target, std::string_view method, URL& url, std::string& host) {
    std::string_view rest;
    if (target.starts_with('/')) {
        rest = target;
    } else if (target == "*" && method == "OPTIONS") {
        url.path = "*";
        return true;
    } else if (auto scheme = target.find("://"); scheme != std::string_view::npos) {
        std::string_view s = target.substr(0, scheme);
        if (!EqualFold(s, "http") && !EqualFold(s, "https")) return false;
        std::string_view after = target.substr(scheme + 3);
        auto slash = after.find_first_of("/?");
        host = std::string(after.substr(0, slash));
        rest = slash == std::string_view::npos ? std::string_view("/") : after.substr(slash);
    } else if (method == "CONNECT") {
        host = std::string(target);
        return true;
    } else {
        return false;
    }
    auto q = rest.find('?');
    std::string_view raw = rest.substr(0, q);
    if (q != std::string_view::npos) url.rawQuery = std::string(rest.substr(q + 1));
    if (raw.empty()) raw = "/";
    if (raw.find('%') == std::string_view::npos) {
        url.path = std::string(raw);
        return true;
    }
    auto decoded = http::PathUnescape(raw);
    if (!decoded) return false;
    url.path = std::move(*decoded);
    // The raw form is kept when escaping the decoded path does not give it back: "/a%2Fb" decodes
    // to "/a/b", whose slash stays unescaped, so the difference would otherwise be lost.
    if (escapePath(url.path) != raw) url.rawPath = std::string(raw);
    return true;
}

bool ValidFieldName(std::string_view n) {
    if (n.empty()) return false;
    for (unsigned char c : n)
        if (c <= 0x20 || c >= 0x7f || c == ':') return false;
    return true;
}

std::string CleanFieldValue(std::string_view v) {
    std::string out(v);
    // Each CR, LF or NUL becomes one blank, so the length stays the same and a value cannot end
    // its line and begin another field.
    for (char& c : out)
        if (c == '\r' || c == '\n' || c == '\0') c = ' ';
    return out;
}

void RequestReader::Start() {
    parser_.emplace();
    // The parser takes a 32-bit header limit, so a larger setting is capped instead of wrapping
    // around.
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits_.maxHeaderBytes, UINT32_MAX)));
    parser_->body_limit(limits_.maxBodyBytes);
    headerChecked_ = false;
    status_ = 0;
}

RequestReader::Step RequestReader::refuse(int status) {
    status_ = status;
    return Step::Refused;
}

// Consumes what the parser takes and leaves bytes behind a finished request in the buffer for the
// next Start. After HeaderReady the caller calls it again for the body, even if no new bytes have
// come.
RequestReader::Step RequestReader::Feed(beast::flat_buffer& buf) {
    while (buf.size() > 0) {
        beast::error_code ec;
        std::size_t n = 0;
        try {
            n = parser_->put(buf.data(), ec);
        } catch (const std::length_error&) {
            // A field name or value longer than the parser's storage.
            return refuse(431);
        }
        buf.consume(n);
        if (ec && ec != bhttp::error::need_more) {
            // The two size limits are tested first because they belong to the same error category
            // as the general 400 below.
            if (ec == bhttp::error::header_limit || ec == beast::error_code(bhttp::error::buffer_overflow))
                return refuse(431);
            if (ec == bhttp::error::body_limit) return refuse(413);
            if (ec.category() == beast::error_code(bhttp::error::bad_method).category() &&
                ec != bhttp::error::partial_message && ec != bhttp::error::end_of_stream)
                return refuse(400);
            return refuse(0);
        }
        if (!headerChecked_ && parser_->is_header_done()) {
            headerChecked_ = true;
            if (!checkHeader()) return Step::Refused;
            // A request without a body skips HeaderReady and is reported as Done at once.
            if (!parser_->is_done()) return Step::HeaderReady;
        }
        if (parser_->is_done()) {
            auto& req = parser_->get();
            URL url;
            std::string host;
            if (!ParseTarget(req.target(), req.method_string(), url, host)) return refuse(400);
            return Step::Done;
        }
        // Without this exit the loop would offer the same unconsumed bytes again and never end.
        if (ec == bhttp::error::need_more || n == 0) break;
    }
    // Bounds a header that stays incomplete: with a limit of 2048, more than 6144 bytes left in
    // the buffer give 431.
    if (!parser_->is_header_done() && buf.size() > limits_.maxHeaderBytes + 4096) return refuse(431);
    return Step::NeedMore;
}

// Refuses framings the parser lets through but that would let a request hide behind another.
bool RequestReader::checkHeader() {
    auto& req = parser_->get();
    auto te = req.equal_range(bhttp::field::transfer_encoding);
    if (te.first != te.second) {
        // The comma expression records the status through refuse, drops the step it returns and
        // yields false for the caller.
        if (req.version() < 11) return refuse(400), false;
        if (req.count(bhttp::field::content_length) > 0) return refuse(400), false;
        std::string_view last;
        // Walks the codings across repeated fields and commas to find the last one, skipping empty
        // items. "gzip, chunked" passes; "chunked, gzip" gets 400, since the end of its body could
        // not be told from the chunks.
        for (auto it = te.first; it != te.second; ++it) {
            std::string_view v = it->value();
            while (!v.empty()) {
                auto comma = v.find(',');
                auto tok = TrimSpace(v.substr(0, comma));
                if (!tok.empty()) last = tok;
                v = comma == std::string_view::npos ? std::string_view{} : v.substr(comma + 1);
            }
        }
        if (!EqualFold(last, "chunked")) return refuse(400), false;
    }
    std::size_t hosts = req.count(bhttp::field::host);
    // HTTP/1.1 needs exactly one Host field, while an HTTP/1.0 request may come without one.
    if (req.version() >= 11 && hosts != 1) return refuse(400), false;
    if (hosts == 1 && !validHostHeader(req[bhttp::field::host])) return refuse(400), false;
    if (!parser_->is_done()) {
        auto expect = req[bhttp::field::expect];
        if (!expect.empty() && !EqualFold(expect, "100-continue")) return refuse(417), false;
        if (!limitBody()) return false;
    }
    return true;
}

// Applies the request's own body bound, if smaller than the server's; false when the
// declared length is past it (413).
bool RequestReader::limitBody() {
    if (!limits_.bodyLimit) return true;
    auto& req = parser_->get();
    URL url;
    std::string host;
    if (!ParseTarget(req.target(), req.method_string(), url, host)) return true;  // refused later
    std::uint64_t limit = limits_.bodyLimit(req.method_string(), url.path);
    // A bound of 0 means none, and one above the server's cannot raise it. With a server limit of
    // 4096 and a bound of 16, a declared length of 16 passes and 17 gets 413.
    if (limit == 0 || limit >= limits_.maxBodyBytes) return true;
    if (auto length = parser_->content_length(); length && *length > limit) return refuse(413), false;
    // Chunked bodies are counted against it as they arrive.
    parser_->body_limit(limit);
    return true;
}

// Any value is enough here, because checkHeader has already refused those other than
// "100-continue" while a body was due.
bool RequestReader::WantsContinue() const { return !parser_->get()[bhttp::field::expect].empty(); }

Request RequestReader::Take(bool& keepAlive, bool& isHead, unsigned& version) {
    auto& req = parser_->get();
    Request r;
    r.method = std::string(req.method_string());
    r.proto = req.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    // A host in the target wins: the Host field is used below just when the target gave none, and
    // it is not copied into the headers.
    ParseTarget(req.target(), r.method, r.url, r.host);  // checked when the request completed
    for (const auto& f : req) {
        if (f.name() == bhttp::field::host) {
            if (r.host.empty()) r.host = std::string(f.value());
            continue;
        }
        r.header.Add(std::string(f.name_string()), std::string(f.value()));
    }
    // The body is moved, not copied, so a request can be taken once; Start must run before the
    // next Feed.
    r.body = std::move(req.body());
    keepAlive = req.keep_alive();
    isHead = req.method() == bhttp::verb::head;
    version = req.version();
    return r;
}

}  // namespace http::detail
