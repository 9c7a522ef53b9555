#pragma once
// Signed OAuth state values ("data.random.signature") bound to a per-browser
// user-agent key that lives only in the short-lived "oauth_uak" cookie.

#include <string>
#include <string_view>

#include "pkg/oauth/base64url.hpp"
#include "pkg/oauth/config.hpp"
#include "platform/errors/errors.hpp"
#include "platform/http/http.hpp"

namespace oauth {

inline constexpr std::string_view kStateCookieName = "oauth_uak";
inline constexpr int kStateCookieMaxAge = 300;  // seconds

struct GeneratedState {
    std::string State;   // data "." random "." signature
    Bytes UserAgentKey;  // 32 random bytes, to be kept in the cookie
};

// Signs `data` (non-empty, without ".") together with a fresh nonce and a fresh user-agent key.
errors::Result<GeneratedState> GenerateState(const Config* cfg, std::string_view data);
// Returns the data part when `state` was signed by GenerateState with this key and user-agent key.
errors::Result<std::string> VerifyState(const Config* cfg, std::string_view state, const Bytes& userAgentKey);

// Adds the "oauth_uak" cookie (Path /, Max-Age 300, HttpOnly, SameSite Lax, Secure when asked).
void SetStateCookie(http::ResponseWriter& w, const Bytes& userAgentKey, bool secure);
// The user-agent key from the request's first "oauth_uak" cookie.
errors::Result<Bytes> GetStateCookie(const http::Request* r);

}  // namespace oauth
