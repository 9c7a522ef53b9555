/*
 * Escapes and unescapes URL text through the encoding library, and converts query strings to a
 * multimap and back. Parsing splits before it decodes, and encoding escapes before it joins, so an
 * '&' or '=' inside a key or value survives the round trip.
 */
#include "platform/http/form.hpp"

#include "platform/encoding/encoding.hpp"

namespace http {

std::string QueryEscape(std::string_view s) { return encoding::PercentEncode(s, {}, encoding::Plus::Space); }
std::string PathEscape(std::string_view s) { return encoding::PercentEncode(s, "$&+,:;=@"); }
std::optional<std::string> QueryUnescape(std::string_view s) {
    return encoding::PercentDecode(s, encoding::Plus::Space);
}
std::optional<std::string> PathUnescape(std::string_view s) { return encoding::PercentDecode(s); }

Values ParseQuery(std::string_view query) {
    Values out;
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        // Drops the whole pair: "a=1;b=2&c=3" yields only c.
        if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
        std::size_t eq = pair.find('=');
        auto key = QueryUnescape(pair.substr(0, eq));
        // Only the first '=' separates: "a=b=c" gives a the value "b=c", while "a" and "a=" both
        // give it an empty one.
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
