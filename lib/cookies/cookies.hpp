#pragma once
// The authentication cookies: the token pair, deletion, and "pagefrom", which
// remembers on which page of the site a login started.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "lib/jwt/jwt.hpp"
#include "platform/errors/errors.hpp"
#include "platform/http/http.hpp"

namespace cookies {

inline constexpr std::string_view kAccess = "access";
inline constexpr std::string_view kRefresh = "refresh";
inline constexpr std::string_view kPageFrom = "pagefrom";

// The values of the first "access" and "refresh" cookies; empty when absent.
std::pair<std::string, std::string> GetTokenCookies(const http::Request& r);

// Issues a new pair and sets "access" then "refresh" (Path "/", HttpOnly,
// SameSite=Lax, Secure with useSSL). With rememberMe each cookie expires with
// its token, otherwise both are browser-session cookies. Nothing is set unless
// both tokens were made.
errors::Status SetTokenCookies(http::ResponseWriter& w, const http::Request& r, const jwt::TokenGenerator& gen,
                               std::int64_t subject, bool fresh, bool rememberMe, bool useSSL);

// Sets "access" then "refresh" to tokens already issued, with the attributes above.
void SetIssuedTokenCookies(http::ResponseWriter& w, const jwt::Issued& access, const jwt::Issued& refresh,
                           bool rememberMe, bool useSSL);

// Writes the deletion of a cookie: empty value, Expires at the epoch, Max-Age 0, HttpOnly.
void DeleteCookie(http::ResponseWriter& w, std::string_view name, std::string_view path);

// Records the Referer's path in "pagefrom" when it is a page of the trusted
// host (other than the login and register pages, which write nothing), else "/".
// A trusted host given with a scheme ("https://site.example") is compared by its host and port.
// The cookie is SameSite=Lax, and Secure when `secure` (the site is served over TLS).
void SetPageFrom(http::ResponseWriter& w, const http::Request& r, std::string_view trustedHost, bool secure = false);

// The recorded page, consuming the cookie; "/" when there is none or when it is
// not a path of this site.
std::string CheckPageFrom(http::ResponseWriter& w, const http::Request& r);

}  // namespace cookies
