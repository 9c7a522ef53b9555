/*
 * Small helpers for serving HTTP: normalising paths, converting dates to and from header form,
 * escaping text for HTML and guessing a content type from leading bytes. They are plain functions
 * that keep no state between calls, so they can be called in any order. Date formatting and
 * parsing share one month table, parsing trims its input first, and the type guess uses the
 * case-insensitive comparison defined here to spot HTML tags.
 */
#include "platform/http/detail/util.hpp"

#include <array>
#include <cstdio>
#include <ctime>
#include <vector>

namespace http::detail {

// Resolves the path lexically, segment by segment, without touching a file system. "/a/./b//../c"
// keeps a, pushes b, drops it at "..", then adds c, giving "/a/c". The result starts with a slash
// even when the input does not, and a trailing slash is lost.
std::string CleanPath(std::string_view p) {
    if (p.empty()) return "/";
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    // The bound is inclusive so that the last segment is handled too; when no slash is left, j
    // becomes the size and i moves past it, which ends the loop.
    while (i <= p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view seg = p.substr(i, j - i);
        if (seg.empty() || seg == ".") {
        } else if (seg == "..") {
            // A ".." with nothing left to drop is ignored, so "/../x" gives "/x" and the result
            // never climbs above the root.
            if (!parts.empty()) parts.pop_back();
        } else {
            parts.push_back(seg);
        }
        i = j + 1;
    }
    std::string out;
    for (auto seg : parts) {
        out += '/';
        out += seg;
    }
    if (out.empty()) out.push_back('/');
    return out;
}

// Returns a view into the caller's text, which must outlive the result.
std::string_view TrimSpace(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

namespace {
constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Zero-based, as tm_mon expects; the match is case-sensitive and -1 means no such month.
int monthIndex(std::string_view m) {
    for (int i = 0; i < 12; ++i)
        if (m == kMonths[i]) return i;
    return -1;
}
}  // namespace

// Names come from the fixed tables, not strftime, so the process locale cannot change them. The
// epoch gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string FormatHTTPDate(std::chrono::system_clock::time_point t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// Tries three layouts in turn and gives nothing when none fits or a field is out of range.
std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view s) {
    std::string str(TrimSpace(s));
    char wday[16] = {}, mon[8] = {};
    int d = 0, y = 0, H = 0, M = 0, S = 0;
    char tz[8] = {};
    // Set by %n to the number of characters consumed; comparing it with the length rejects
    // trailing text that sscanf alone would ignore.
    int n = 0;
    std::tm tm{};
    // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
    if (std::sscanf(str.c_str(), "%3s, %2d %3s %4d %2d:%2d:%2d %3s%n", wday, &d, mon, &y, &H, &M, &S, tz, &n) == 8 &&
        n == static_cast<int>(str.size()) && std::string_view(tz) == "GMT") {
    } else if (std::sscanf(str.c_str(), "%15[A-Za-z], %2d-%3s-%2d %2d:%2d:%2d %3s%n", wday, &d, mon, &y, &H, &M, &S, tz,
                           &n) == 8 &&
               n == static_cast<int>(str.size()) && std::string_view(tz) == "GMT") {
        // Two-digit years pivot at 70: 69 becomes 2069 and 70 becomes 1970.
        y += y < 70 ? 2000 : 1900;  // RFC 850
    } else if (std::sscanf(str.c_str(), "%3s %3s %d %2d:%2d:%2d %4d%n", wday, mon, &d, &H, &M, &S, &y, &n) == 7 &&
               n == static_cast<int>(str.size())) {
        // asctime
    } else {
        return std::nullopt;
    }
    int mi = monthIndex(mon);
    // Second 60 is let through for leap seconds; timegm carries it into the next minute.
    if (mi < 0 || d < 1 || d > 31 || H > 23 || M > 59 || S > 60) return std::nullopt;
    tm.tm_year = y - 1900;
    tm.tm_mon = mi;
    tm.tm_mday = d;
    tm.tm_hour = H;
    tm.tm_min = M;
    tm.tm_sec = S;
    std::time_t tt = timegm(&tm);
    // A date the clock cannot hold (past 2262 in nanoseconds) is no date at all.
    using Clock = std::chrono::system_clock;
    // The range is compared in whole seconds, because converting to the clock's finer unit first
    // could overflow.
    const auto secs = std::chrono::seconds(tt);
    if (secs > std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max().time_since_epoch()) ||
        secs < std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::min().time_since_epoch())) {
        return std::nullopt;
    }
    return Clock::time_point(secs);
}

// Each input character is replaced once, so the ampersands of inserted entities are not escaped
// again.
std::string HTMLEscape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&#34;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace http::detail

#include "platform/http/fs.hpp"

namespace http {

// Folds ASCII letters only, whatever the locale; other bytes must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Checks run in order and the first match wins. Markup is looked for after leading whitespace, the
// other signatures at the very first byte. Empty input ends up as plain text.
std::string DetectContentType(std::string_view data) {
    std::string_view d = data.substr(0, 512);
    auto startsWith = [&](std::string_view sig) { return d.starts_with(sig); };
    std::size_t ws = 0;
    while (ws < d.size() && (d[ws] == ' ' || d[ws] == '\t' || d[ws] == '\n' || d[ws] == '\r' || d[ws] == '\f')) ++ws;
    std::string_view t = d.substr(ws);
    static constexpr std::string_view html[] = {
        "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
        "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
    for (auto sig : html) {
        // The tag must be followed by a space or '>', so "<B" does not match "<BODY>".
        if (t.size() > sig.size() && EqualFold(t.substr(0, sig.size()), sig) &&
            (t[sig.size()] == ' ' || t[sig.size()] == '>'))
            return "text/html; charset=utf-8";
    }
    if (t.starts_with("<?xml")) return "text/xml; charset=utf-8";
    if (startsWith("%PDF-")) return "application/pdf";
    if (startsWith("\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
    if (startsWith("GIF87a") || startsWith("GIF89a")) return "image/gif";
    if (startsWith("\xFF\xD8\xFF")) return "image/jpeg";
    // The size check comes first because substr throws when its start lies beyond the end.
    if (d.size() >= 14 && startsWith("RIFF") && d.substr(8, 6) == "WEBPVP") return "image/webp";
    // The length is given explicitly: these signatures begin with NUL, so a plain literal would
    // become an empty prefix that matches everything.
    if (startsWith(std::string_view("\x00\x00\x01\x00", 4)) || startsWith(std::string_view("\x00\x00\x02\x00", 4)))
        return "image/x-icon";
    if (startsWith("wOFF")) return "font/woff";
    if (startsWith("wOF2")) return "font/woff2";
    if (startsWith("\x1F\x8B\x08")) return "application/x-gzip";
    if (startsWith("PK\x03\x04")) return "application/zip";
    if (startsWith("\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
    // Unsigned, because a signed char would make bytes from 0x80 up negative and count them as
    // control codes.
    for (unsigned char c : d) {
        // Tab, line feed, form feed, carriage return and escape (0x1B) are left out, as they occur
        // in text.
        if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
            return "application/octet-stream";
    }
    return "text/plain; charset=utf-8";
}

}  // namespace http
