/*
 * Stores the user agent key in a cookie as base64url text and reads it back; both sides must keep
 * the same name and encoding.
 */
#include "pkg/oauth/state.hpp"

namespace oauth {

void SetStateCookie(http::ResponseWriter& w, const Bytes& userAgentKey, bool secure) {
    http::Cookie c;
    c.name = std::string(kStateCookieName);
    c.value = EncodeBase64URL(userAgentKey);
    c.path = std::string(1, '/');  // assigning the literal trips a GCC 12 -Wrestrict false positive
    c.maxAge = kStateCookieMaxAge;
    c.httpOnly = true;
    c.secure = secure;
    // Lax still sends the cookie on a top-level GET arriving from another site, such as a sign-in
    // redirect; Strict would withhold it.
    c.sameSite = http::Cookie::SameSite::Lax;
    http::SetCookie(w, c);
}

errors::Result<Bytes> GetStateCookie(const http::Request* r) {
    if (r == nullptr) return errors::Fail(errors::New("Request cannot be nil"));
    auto c = r->GetCookie(kStateCookieName);
    if (!c) return errors::Fail(errors::New("http: named cookie not present"));
    auto key = DecodeBase64URL(c->value);
    if (!key) return errors::Fail(errors::Wrap(key.error(), "failed to decode userAgentKey from cookie"));
    return std::move(*key);
}

}  // namespace oauth
