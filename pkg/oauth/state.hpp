#pragma once
// Signed OAuth state values ("data.random.signature") bound to a per-browser
// user-agent key that lives only in the short-lived "oauth_uak" cookie.

#include <chrono>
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

// How long a state may come back after it was made: as long as its cookie lives.
inline constexpr std::chrono::seconds kStateLifetime{kStateCookieMaxAge};

// Signs `data` (non-empty, without ".") together with a fresh nonce and a fresh user-agent key.
// The nonce begins with the time the state was made (8 bytes, whole seconds), so a state
// tells its own age; the other 24 bytes are random.
errors::Result<GeneratedState> GenerateState(
    const Config* cfg, std::string_view data,
    std::chrono::system_clock::time_point issuedAt = std::chrono::system_clock::now());
// Returns the data part when `state` was signed by GenerateState with this key and user-agent key.
errors::Result<std::string> VerifyState(const Config* cfg, std::string_view state, const Bytes& userAgentKey);

// What a verified state says about itself: its nonce (the text that names it when it
// is spent) and when it was made.
struct StateNonce {
    std::string ID;
    std::chrono::system_clock::time_point IssuedAt;
};
// Reads the nonce of a state that VerifyState accepted.
errors::Result<StateNonce> ReadStateNonce(std::string_view state);

// The PKCE code verifier (RFC 7636) of the sign-in this state starts: derived from the
// state's nonce and the user-agent key under the private key, so it needs no storage,
// never travels through the browser, and only the browser holding the cookie can
// complete the exchange. 43 characters of base64url.
std::string CodeVerifier(const Config& cfg, std::string_view state, const Bytes& userAgentKey);
// The S256 challenge of a verifier: base64url of its SHA-256.
std::string CodeChallenge(std::string_view verifier);

// Adds the "oauth_uak" cookie (Path /, Max-Age 300, HttpOnly, SameSite Lax, Secure when asked).
void SetStateCookie(http::ResponseWriter& w, const Bytes& userAgentKey, bool secure);
// The user-agent key from the request's first "oauth_uak" cookie.
errors::Result<Bytes> GetStateCookie(const http::Request* r);

}  // namespace oauth
