/*
 * Carries the login tokens and the page of origin in cookies. SetTokenCookies has the generator
 * make a pair and hands it to SetIssuedTokenCookies, which writes both with the same attributes;
 * GetTokenCookies reads the pair back from a later request. SetPageFrom and CheckPageFrom form a
 * second round trip: the first stores a path taken from the Referer, the second reads it once and
 * deletes it. No state is kept here between calls, as everything travels in the request and
 * response.
 */
#include "lib/cookies/cookies.hpp"

#include <boost/url/parse.hpp>
#include <chrono>

namespace cookies {

namespace {

// The host and port the Referer must name.
std::string trustedHostPort(std::string_view trustedHost) {
    if (trustedHost.find("://") == std::string_view::npos) return std::string(trustedHost);
    auto u = boost::urls::parse_uri(trustedHost);
    if (!u) return std::string(trustedHost);
    return std::string(u->encoded_host_and_port());
}

// A path of this site: "/" not followed by another "/" or "\" (which browsers
// read as the start of another host).
bool isLocalPath(std::string_view p) {
    if (p.empty() || p[0] != '/') return false;
    if (p.size() > 1 && (p[1] == '/' || p[1] == '\\')) return false;
    return true;
}

}  // namespace

std::pair<std::string, std::string> GetTokenCookies(const http::Request& r) {
    std::string access, refresh;
    bool haveAccess = false, haveRefresh = false;
    r.VisitCookies([&](std::string_view name, std::string_view value) {
        // Flags, not a test for empty text, mark a name as found, so an empty first cookie still
        // counts and a later duplicate cannot replace it.
        if (!haveAccess && name == kAccess) {
            access = value;
            haveAccess = true;
        } else if (!haveRefresh && name == kRefresh) {
            refresh = value;
            haveRefresh = true;
        }
        return !haveAccess || !haveRefresh;
    });
    return {std::move(access), std::move(refresh)};
}

errors::Status SetTokenCookies(http::ResponseWriter& w, const http::Request&, const jwt::TokenGenerator& gen,
                               std::int64_t subject, bool fresh, bool rememberMe, bool useSSL) {
    auto access = gen.NewAccess(subject, fresh, rememberMe);
    if (!access) return errors::Fail(errors::Wrap(access.error(), "jwt.GenerateAccessToken"));
    auto refresh = gen.NewRefresh(subject, rememberMe);
    if (!refresh) return errors::Fail(errors::Wrap(refresh.error(), "jwt.GenerateRefreshToken"));
    SetIssuedTokenCookies(w, *access, *refresh, rememberMe, useSSL);
    return {};
}

void SetIssuedTokenCookies(http::ResponseWriter& w, const jwt::Issued& access, const jwt::Issued& refresh,
                           bool rememberMe, bool useSSL) {
    auto set = [&](std::string_view name, const jwt::Issued& tok) {
        http::Cookie c;
        c.name = std::string(name);
        c.value = tok.Token;
        c.path = "/";
        c.httpOnly = true;
        c.secure = useSSL;
        c.sameSite = http::Cookie::SameSite::Lax;
        // EXP counts seconds since the Unix epoch: 86400 would expire the cookie on 2 January
        // 1970.
        if (rememberMe) c.expires = std::chrono::system_clock::time_point(std::chrono::seconds(tok.EXP));
        http::SetCookie(w, c);
    };
    set(kAccess, access);
    set(kRefresh, refresh);
}

void DeleteCookie(http::ResponseWriter& w, std::string_view name, std::string_view path) {
    http::Cookie c;
    c.name = std::string(name);
    // Browsers tell cookies apart by name, domain and path, so this must be the path the cookie
    // was set with or the old one stays.
    c.path = std::string(path);
    c.expires = std::chrono::system_clock::time_point{};
    c.maxAge = -1;
    c.httpOnly = true;
    http::SetCookie(w, c);
}

void SetPageFrom(http::ResponseWriter& w, const http::Request& r, std::string_view trustedHost, bool secure) {
    std::string referer = r.header.Get("Referer");
    // An empty Referer still parses, as a reference with an empty path, and so records "/". Only
    // text that is not a valid reference leaves without writing.
    auto u = boost::urls::parse_uri_reference(referer);
    if (!u) return;
    std::string page = "/";
    if (!u->encoded_path().empty() && u->encoded_host_and_port() == trustedHostPort(trustedHost)) {
        std::string decoded = u->path();
        // The decoded path is compared, so "/%6Cogin" counts as the login page too. Returning here
        // keeps a page recorded earlier, as when a visitor moves from login to register.
        if (decoded == "/login" || decoded == "/register") return;
        // Only the path is kept, still percent-encoded: "/a%20b?x=1" is stored as "/a%20b".
        page = std::string(u->encoded_path());
    }
    http::Cookie c;
    c.name = std::string(kPageFrom);
    c.value = page;
    c.path = "/";
    c.httpOnly = true;
    c.secure = secure;
    c.sameSite = http::Cookie::SameSite::Lax;
    http::SetCookie(w, c);
}

std::string CheckPageFrom(http::ResponseWriter& w, const http::Request& r) {
    auto c = r.GetCookie(kPageFrom);
    if (!c) return "/";
    // Deleted before the value is checked, so a refused value is dropped as well.
    DeleteCookie(w, kPageFrom, "/");
    // The cookie comes from the client and may hold anything, so the path is checked again on the
    // way out.
    return isLocalPath(c->value) ? c->value : "/";
}

}  // namespace cookies
