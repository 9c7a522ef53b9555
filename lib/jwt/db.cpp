/*
 * Rewrites "?" placeholders as "$1", "$2" and so on, leaving quoted ones alone: "a = ? AND b =
 * '?'" becomes "a = $1 AND b = '?'".
 */
#include "lib/jwt/db.hpp"

#include <fmt/format.h>

namespace jwt {

std::string QuestionToDollar(std::string_view query) {
    std::string out;
    out.reserve(query.size() + 8);
    int n = 0;
    char quote = 0;
    for (char c : query) {
        if (quote != 0) {
            // A doubled quote closes and reopens at once, so the text after it still counts as
            // quoted.
            if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '?') {
            out += fmt::format("${}", ++n);
            continue;
        }
        out += c;
    }
    return out;
}

}  // namespace jwt
