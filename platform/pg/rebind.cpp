/*
 * Turns SQL written with ? placeholders into PostgreSQL's numbered form ($1, $2) and quotes
 * identifiers for use in SQL text. Rebind walks the input with one cursor: quoted text, comments
 * and dollar-quoted bodies are copied whole, so a ? inside them keeps its meaning and takes no
 * number. QuoteIdentifier is independent of that scan.
 */
#include <fmt/format.h>

#include <cctype>

#include "platform/pg/pg.hpp"

namespace pg {

std::string Rebind(std::string_view sql) {
    std::string out;
    // A ? grows by at least one character; the spare 8 bytes cover placeholders $1 to $8 without a
    // reallocation.
    out.reserve(sql.size() + 8);
    int n = 0;
    std::size_t i = 0;
    // Moves the cursor as well as copying, so end must lie beyond i or the main loop would not
    // advance.
    auto copyUntil = [&](std::size_t end) {
        out.append(sql.substr(i, end - i));
        i = end;
    };
    while (i < sql.size()) {
        char c = sql[i];
        if (c == '\'' || c == '"') {
            // Quoted literal or identifier; a doubled quote stays inside. E'' strings
            // also escape with a backslash.
            bool backslash = c == '\'' && i > 0 && (sql[i - 1] == 'E' || sql[i - 1] == 'e');
            std::size_t j = i + 1;
            while (j < sql.size()) {
                if (backslash && sql[j] == '\\') {
                    j += 2;
                    continue;
                }
                if (sql[j] == c) {
                    if (j + 1 < sql.size() && sql[j + 1] == c) {
                        j += 2;
                        continue;
                    }
                    break;
                }
                ++j;
            }
            // Without a closing quote, or with a backslash as the last character, j + 1 lies past
            // the end and is clamped.
            copyUntil(std::min(j + 1, sql.size()));
        } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
            auto end = sql.find('\n', i);
            copyUntil(end == std::string_view::npos ? sql.size() : end);
        } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
            auto end = sql.find("*/", i + 2);
            copyUntil(end == std::string_view::npos ? sql.size() : end + 2);
        } else if (c == '$') {
            // $tag$ ... $tag$ (a "$" followed by digits is a parameter, copied as is).
            std::size_t j = i + 1;
            while (j < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[j])) || sql[j] == '_')) ++j;
            // A tag cannot start with a digit, so the first character decides; $$ has an empty tag
            // and passes.
            bool digitsOnly = j > i + 1 && std::isdigit(static_cast<unsigned char>(sql[i + 1]));
            if (j < sql.size() && sql[j] == '$' && !digitsOnly) {
                auto tag = sql.substr(i, j - i + 1);
                auto end = sql.find(tag, j + 1);
                copyUntil(end == std::string_view::npos ? sql.size() : end + tag.size());
            } else {
                copyUntil(j);
            }
        } else if (c == '?') {
            out += fmt::format("${}", ++n);
            ++i;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

std::string QuoteIdentifier(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace pg
