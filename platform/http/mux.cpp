/*
 * Registers handlers under method-and-path patterns and picks one for each request. Handle splits
 * and checks a pattern, then appends an entry; ServeHTTP scans the entries, scores those that
 * match, and otherwise answers with a redirect, a 405 or a 404. ServeHTTP holds a pointer into the
 * entry list while the handler runs and takes no lock, so registration has to be finished before
 * serving starts. StripPrefix stands apart: it wraps a handler and passes it a changed copy of the
 * request.
 */
#include "platform/http/mux.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "platform/http/detail/util.hpp"

namespace http {
namespace {

bool validMethod(std::string_view m) {
    if (m.empty()) return false;
    // The bytes go through unsigned char because isalnum is undefined for negative values.
    for (unsigned char c : m)
        if (!std::isalnum(c) &&
            std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos)
            return false;
    return true;
}

bool methodMatches(const std::string& pattern, const std::string& method) {
    return pattern.empty() || pattern == method || (pattern == "GET" && method == "HEAD");
}

// Cleans like CleanPath but keeps a trailing slash.
std::string cleanKeepSlash(std::string_view p) {
    if (p.empty()) return "/";
    std::string np = p.front() == '/' ? std::string(p) : "/" + std::string(p);
    std::string out = detail::CleanPath(np);
    if (np.size() > 1 && np.back() == '/' && out != "/") out += '/';
    return out;
}

}  // namespace

errors::Status ServeMux::Handle(std::string_view pattern, Handler handler) {
    if (!handler) return errors::Fail(errors::New(fmt::format("http: nil handler for pattern \"{}\"", pattern)));
    std::string_view rest = pattern;
    std::string method;
    // A pattern without a blank has no method, so "GET" alone is taken as a path and fails the
    // leading slash test below.
    if (auto sp = rest.find_first_of(" \t"); sp != std::string_view::npos) {
        method = std::string(rest.substr(0, sp));
        rest = detail::TrimSpace(rest.substr(sp + 1));
        if (!validMethod(method))
            return errors::Fail(errors::New(fmt::format("http: invalid method in pattern \"{}\"", pattern)));
    }
    if (rest.empty() || rest.front() != '/')
        return errors::Fail(
            errors::New(fmt::format("http: invalid pattern \"{}\": path must begin with \"/\"", pattern)));
    std::string path(rest);
    bool subtree = path.back() == '/';
    // "/exact/{$}" (10 characters) is cut to "/exact/" (7) and matched without its subtree. This
    // has to run before the brace test, which would refuse it.
    if (path.ends_with("/{$}")) {
        path.resize(path.size() - 3);  // keeps the slash, matched exactly
        subtree = false;
    }
    if (path.find('{') != std::string::npos || path.find('}') != std::string::npos)
        return errors::Fail(errors::New(fmt::format("http: unsupported wildcard in pattern \"{}\"", pattern)));
    // The subtree flag is part of the comparison, so "GET /exact/" and "GET /exact/{$}" can both
    // be registered.
    for (const auto& e : entries_) {
        if (e.method == method && e.path == path && e.subtree == subtree)
            return errors::Fail(errors::New(fmt::format(
                "http: pattern \"{}\" conflicts with pattern \"{}\" registered before", pattern, e.pattern)));
    }
    entries_.push_back(Entry{std::string(pattern), std::move(method), std::move(path), subtree, std::move(handler)});
    return {};
}

void ServeMux::ServeHTTP(ResponseWriter& w, const Request& r) const {
    const std::string& path = r.url.path;
    if (r.method != "CONNECT" && path != "*") {
        std::string clean = cleanKeepSlash(path);
        if (clean != path) {
            std::string to = clean;
            if (!r.url.rawQuery.empty()) to += "?" + r.url.rawQuery;
            w.Headers().Set("Location", to);
            w.WriteHeader(301);
            return;
        }
    }
    auto pathMatches = [&](const Entry& e, std::string_view p) {
        return e.subtree ? p.starts_with(e.path) : p == e.path;
    };
    const Entry* best = nullptr;
    std::size_t bestScore = 0;
    for (const auto& e : entries_) {
        if (!pathMatches(e, path) || !methodMatches(e.method, r.method)) continue;
        // One more path character adds 8, more than the 6 that exactness (4) and method (2) add
        // together, so length decides first. HEAD on "/head" scores 5*8+4+2 = 46 with "HEAD /head"
        // and 45 with "GET /head". As Handle refuses duplicates, two matching entries cannot tie,
        // and registration order does not matter.
        std::size_t score = e.path.size() * 8 + (e.subtree ? 0 : 4) +
                            (e.method.empty()       ? 0
                             : e.method == r.method ? 2
                                                    : 1);
        if (!best || score > bestScore) {
            best = &e;
            bestScore = score;
        }
    }
    bool exact = best && !best->subtree;
    // This runs even when a shorter subtree matched: with "GET /" and "GET /static/" registered,
    // GET "/static" is redirected instead of going to the "/" handler.
    if (!exact && !path.empty() && path.back() != '/') {
        std::string withSlash = path + "/";
        for (const auto& e : entries_) {
            if (e.subtree && e.path == withSlash && methodMatches(e.method, r.method)) {
                std::string to = withSlash;
                if (!r.url.rawQuery.empty()) to += "?" + r.url.rawQuery;
                w.Headers().Set("Location", to);
                w.WriteHeader(301);
                return;
            }
        }
    }
    if (best) return best->handler(w, r);

    // Reached when no entry takes both path and method. The set sorts the names and drops repeats,
    // giving for example "GET, HEAD, POST".
    std::set<std::string> allowed;
    for (const auto& e : entries_) {
        if (!pathMatches(e, path) || e.method.empty()) continue;
        allowed.insert(e.method);
        if (e.method == "GET") allowed.insert("HEAD");
    }
    if (allowed.empty()) return NotFound(w, r);
    std::string allow;
    for (const auto& m : allowed) {
        if (!allow.empty()) allow += ", ";
        allow += m;
    }
    w.Headers().Set("Allow", allow);
    Error(w, "Method Not Allowed", 405);
}

Handler StripPrefix(std::string prefix, Handler handler) {
    return [prefix = std::move(prefix), handler = std::move(handler)](ResponseWriter& w, const Request& r) {
        const std::string& p = r.url.path;
        const std::string& rp = r.url.rawPath;
        bool pathHas = !prefix.empty() && p.starts_with(prefix);
        // Both paths must carry the prefix, because the same number of characters is cut from each
        // below.
        bool rawOk = rp.empty() || rp.starts_with(prefix);
        if (!pathHas || !rawOk) {
            // An empty prefix hands the request on unchanged.
            if (prefix.empty()) return handler(w, r);
            return NotFound(w, r);
        }
        Request r2 = r;
        r2.url.path = p.substr(prefix.size());
        r2.url.rawPath = rp.empty() ? std::string() : rp.substr(prefix.size());
        handler(w, r2);
    };
}

}  // namespace http
