/*
 * Checks a connection string with libpq and collects the passwords in it, so that they can be
 * masked in error texts. checkConnInfo scans the raw string first, because a failed parse yields
 * no options to read, and masks the parse error with what it found. After a successful parse it
 * adds the password as libpq read it and returns the list, which is in the form redact takes.
 */
#include "platform/pg/detail/secrets.hpp"

#include <fmt/format.h>
#include <libpq-fe.h>

#include <cstring>

#include "platform/encoding/encoding.hpp"
#include "platform/pg/detail/conn.hpp"

namespace pg::detail {

namespace {

// libpq refuses a malformed escape, so the raw text is the one to hide then.
std::string percentDecoded(const std::string& raw) { return encoding::PercentDecode(raw).value_or(raw); }

// The password as it may appear in a connection string, found without libpq so
// that it can be kept out of error texts even when libpq cannot parse the string.
std::vector<std::string> secretsOf(std::string_view conninfo) {
    std::vector<std::string> out;
    auto scheme = conninfo.find("://");
    if (scheme != std::string_view::npos) {
        auto rest = conninfo.substr(scheme + 3);
        auto authority = rest.substr(0, rest.find_first_of("/?#"));
        // The last @ ends the user info, so a password with a raw @ stays whole: u:p@ss@h gives
        // p@ss.
        auto at = authority.rfind('@');
        if (at != std::string_view::npos) {
            auto userinfo = authority.substr(0, at);
            auto colon = userinfo.find(':');
            if (colon != std::string_view::npos) {
                std::string raw(userinfo.substr(colon + 1));
                // Both spellings are kept because an error text may quote the password either as
                // written or decoded.
                out.push_back(raw);
                out.push_back(percentDecoded(raw));
            }
        }
        auto query = rest.find('?');
        if (query != std::string_view::npos) {
            auto q = rest.substr(query + 1);
            for (auto pos = q.find("password="); pos != std::string_view::npos; pos = q.find("password=", pos + 1)) {
                // 9 is the length of "password=". The search also matches the end of longer names
                // such as sslpassword=.
                auto value = q.substr(pos + 9);
                std::string raw(value.substr(0, value.find('&')));
                out.push_back(raw);
                out.push_back(percentDecoded(raw));
            }
        }
    } else {
        for (auto pos = conninfo.find("password"); pos != std::string_view::npos;
             pos = conninfo.find("password", pos + 1)) {
            auto rest = conninfo.substr(pos + 8);
            auto eq = rest.find_first_not_of(" \t");
            // The word may also occur inside some other value; it counts as a key only when =
            // follows, with optional blanks between.
            if (eq == std::string_view::npos || rest[eq] != '=') continue;
            rest = rest.substr(eq + 1);
            auto start = rest.find_first_not_of(" \t");
            if (start == std::string_view::npos) continue;
            rest = rest.substr(start);
            std::string value;
            if (rest.front() == '\'') {
                for (std::size_t i = 1; i < rest.size() && rest[i] != '\''; ++i) {
                    // A backslash makes the next character literal, so 'a\'b' yields a'b instead
                    // of ending at the inner quote.
                    if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
                    value += rest[i];
                }
            } else {
                value = std::string(rest.substr(0, rest.find_first_of(" \t")));
            }
            out.push_back(value);
        }
    }
    // Very short values would match all over an ordinary message, and an empty one would keep the
    // loop in redact from ending.
    std::erase_if(out, [](const std::string& s) { return s.size() < 3; });
    return out;
}

}  // namespace

std::string redact(std::string text, const std::vector<std::string>& secrets) {
    for (const auto& s : secrets) {
        // The search resumes behind the five-character mask, so a secret that itself occurs in the
        // mask is not replaced again and again.
        for (auto pos = text.find(s); pos != std::string::npos; pos = text.find(s, pos)) {
            text.replace(pos, s.size(), "xxxxx");
            pos += 5;
        }
    }
    return text;
}

errors::Result<std::vector<std::string>> checkConnInfo(const std::string& conninfo) {
    auto secrets = secretsOf(conninfo);
    char* err = nullptr;
    PQconninfoOption* parsed = PQconninfoParse(conninfo.c_str(), &err);
    if (!parsed) {
        // libpq leaves err null when it could not even allocate the message.
        std::string msg = err ? oneLine(err) : "out of memory";
        if (err) PQfreemem(err);
        return errors::Fail(errors::New(redact(fmt::format("pg: invalid connection string: {}", msg), secrets)));
    }
    for (PQconninfoOption* o = parsed; o->keyword; ++o) {
        // val belongs to parsed, so it is copied into the list before PQconninfoFree.
        if (o->val && std::strcmp(o->keyword, "password") == 0 && std::strlen(o->val) >= 3) secrets.push_back(o->val);
    }
    PQconninfoFree(parsed);
    return secrets;
}

}  // namespace pg::detail
