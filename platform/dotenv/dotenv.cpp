/*
 * Turns .env text into name and value pairs and puts them into the process environment. Load calls
 * Read, which takes in the whole file and passes it to Parse; Parse goes line by line and lets
 * unquote strip the quotes from each value. Errors climb the same way, with Parse naming the line
 * and Read adding the path. No variable is set until the entire file has parsed. Since setenv is
 * not synchronised with other threads using the environment, Load belongs before such threads
 * start.
 */
#include "platform/dotenv/dotenv.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

namespace dotenv {

namespace {

// Holds '\r' so that CRLF files read like LF ones. '\n' is absent because Parse splits on it
// before trimming.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string trim(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return std::string(s);
}

bool validName(const std::string& name) {
    if (name.empty()) return false;
    for (char c : name) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
                  c == '-';
        if (!ok) return false;
    }
    return !(name[0] >= '0' && name[0] <= '9');
}

// Only a comment (or nothing) may follow a closing quote.
bool onlyComment(std::string_view rest) {
    std::string t = trim(rest);
    return t.empty() || t[0] == '#';
}

// Gives nullopt for whatever is not a complete quoted value, and Parse then keeps the raw text:
// "open with no closing quote stays as it is, quote included.
std::optional<std::string> unquote(const std::string& raw) {
    if (raw.size() < 2) return std::nullopt;
    char q = raw[0];
    if (q == '\'') {
        size_t close = raw.find('\'', 1);
        // Single quotes know no escapes, so the next one closes. 'it's' leaves s' behind it, which
        // is no comment, and the value stays raw.
        if (close == std::string::npos || !onlyComment(std::string_view(raw).substr(close + 1))) return std::nullopt;
        return raw.substr(1, close - 1);
    }
    if (q != '"') return std::nullopt;
    std::string out;
    for (size_t i = 1; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '"') {
            if (!onlyComment(std::string_view(raw).substr(i + 1))) return std::nullopt;
            return out;
        }
        // The escape consumes the next character too, so \" does not end the value. A backslash at
        // the very end is added as it is, and the loop then runs out without a closing quote.
        if (c == '\\' && i + 1 < raw.size()) {
            char n = raw[++i];
            switch (n) {
                case 'n':
                    out += '\n';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                default:
                    // An unknown escape keeps both characters: \d stays \d.
                    out += '\\';
                    out += n;
            }
            continue;
        }
        out += c;
    }
    return std::nullopt;  // no closing quote: the value is taken as written
}

}  // namespace

errors::Result<Entries> Parse(const std::string& text) {
    Entries out;
    size_t pos = 0;
    int lineNo = 0;
    // With <=, text ending in a newline gets one more round on an empty line, which is skipped.
    // The loop still ends, as pos then becomes size + 1.
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = trim(std::string_view(text).substr(pos, end - pos));
        pos = end + 1;
        ++lineNo;
        if (line.empty() || line[0] == '#') continue;
        // The prefix counts only with white space after it, so "export=1" and "exported=1" define
        // variables of those names.
        if (line.rfind("export", 0) == 0 && line.size() > 6 && isSpace(line[6])) line = trim(line.substr(7));
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            return errors::Fail(errors::New(fmt::format("line {}: expected NAME=value", lineNo)));
        std::string name = trim(std::string_view(line).substr(0, eq));
        if (!validName(name)) {
            return errors::Fail(errors::New(fmt::format("line {}: invalid variable name \"{}\"", lineNo, name)));
        }
        std::string raw = trim(std::string_view(line).substr(eq + 1));
        out.emplace_back(std::move(name), unquote(raw).value_or(raw));
    }
    return out;
}

errors::Result<Entries> Read(const std::string& path) {
    // A directory opens as a stream that reads nothing; say what it is instead.
    if (std::error_code ec; std::filesystem::is_directory(path, ec)) {
        return errors::Fail(errors::New(fmt::format("read {}: {}", path, std::strerror(EISDIR))));
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return errors::Fail(errors::New(fmt::format("open {}: {}", path, std::strerror(errno))));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return errors::Fail(errors::New(fmt::format("read {}: {}", path, std::strerror(errno))));
    auto entries = Parse(text);
    if (!entries) return errors::Fail(errors::Wrap(entries.error(), path));
    return entries;
}

errors::Status Load(const std::string& path) {
    auto entries = Read(path);
    if (!entries) return errors::Fail(entries.error());
    // Repeats are folded before the environment is consulted. Setting entries one by one would
    // make the first value look like an existing variable and shut out the later one.
    std::map<std::string, std::string> last;
    for (auto& [k, v] : *entries) last[k] = v;
    for (const auto& [k, v] : last) {
        // A variable set to an empty string still counts as set, so the file does not replace it.
        if (std::getenv(k.c_str()) != nullptr) continue;
        // A failure stops here, and the variables set before it, in name order, remain set.
        if (::setenv(k.c_str(), v.c_str(), 0) != 0) {
            return errors::Fail(errors::New(fmt::format("setenv {}: {}", k, std::strerror(errno))));
        }
    }
    return {};
}

}  // namespace dotenv
