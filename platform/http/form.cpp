#include "platform/http/form.hpp"

namespace http {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~';
}

constexpr char kHex[] = "0123456789ABCDEF";

std::string escape(std::string_view s, bool query) {
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (unreserved(c)) {
            out += static_cast<char>(c);
        } else if (c == ' ' && query) {
            out += '+';
        } else if (!query &&
                   (c == '$' || c == '&' || c == '+' || c == ',' || c == ':' || c == ';' || c == '=' || c == '@')) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::optional<std::string> unescape(std::string_view s, bool plusIsSpace) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            if (i + 2 >= s.size()) return std::nullopt;
            int hi = hexValue(s[i + 1]);
            int lo = hexValue(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string QueryEscape(std::string_view s) { return escape(s, true); }
std::string PathEscape(std::string_view s) { return escape(s, false); }
std::optional<std::string> QueryUnescape(std::string_view s) { return unescape(s, true); }
std::optional<std::string> PathUnescape(std::string_view s) { return unescape(s, false); }

Values ParseQuery(std::string_view query) {
    Values out;
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
        std::size_t eq = pair.find('=');
        auto key = QueryUnescape(pair.substr(0, eq));
        auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
        if (!key || !value) continue;
        out.emplace(std::move(*key), std::move(*value));
    }
    return out;
}

std::string EncodeQuery(const Values& values) {
    std::string out;
    for (const auto& [k, v] : values) {
        if (!out.empty()) out += '&';
        out += QueryEscape(k);
        out += '=';
        out += QueryEscape(v);
    }
    return out;
}

}  // namespace http
