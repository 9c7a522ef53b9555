/*
 * Drives the security middleware and its helpers with in-memory requests and a recorder, so no
 * socket is opened. The header and cross-site tests go through run(), which wraps a probe handler
 * in the middleware and reports both what the client would receive and whether the probe was
 * reached. The policy builder and the origin parser are called directly and compared as text.
 */
#include "internal/handlers/security.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "internal/handlers/fixture_test.hpp"
#include "internal/view/layout/layout.hpp"
#include "pkg/contexts/contexts.hpp"
#include "platform/http/recorder.hpp"

namespace handlers {
namespace {

// reached and code are separate on purpose: a refusal has to show as an error status and as an
// inner handler that did not run. nonce stays empty when the middleware answers by itself, since
// the inner handler is what fills it.
struct Served {
    int code = 0;
    std::string body;
    http::Header header;
    bool reached = false;
    std::string nonce;
};

// The nonce is read from the context of the request that the inner handler receives, which is
// where a page would find it. inner holds a reference to the local out, so the middleware has to
// call it before run() returns.
Served run(const zorv::Middleware& mw, http::Request r) {
    Served out;
    http::Handler inner = [&out](http::ResponseWriter& w, const http::Request& req) {
        out.reached = true;
        out.nonce = std::string(contexts::CSPNonce(req.ctx));
        w.WriteHeader(200);
    };
    http::ResponseRecorder rec;
    mw(inner)(rec, r);
    out.code = rec.code;
    out.body = rec.body;
    out.header = rec.ResultHeader();
    return out;
}

TEST(SecurityHeaders, EveryAnswerCarriesThemWithAFreshNonce) {
    for (bool ssl : {false, true}) {
        auto mw = SecurityHeaders({.HSTS = ssl, .SelfHostedAssets = false});
        auto a = run(mw, http::NewRequest("GET", "/"));
        // A second request through the same middleware object shows that the nonce is made per
        // request, not once when the middleware is built.
        auto b = run(mw, http::NewRequest("GET", "/static/js/theme.js"));
        ASSERT_TRUE(a.reached);
        EXPECT_EQ(a.header.Get("X-Frame-Options"), "DENY");
        EXPECT_EQ(a.header.Get("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(a.header.Get("Referrer-Policy"), "strict-origin-when-cross-origin");
        EXPECT_EQ(a.header.Has("Strict-Transport-Security"), ssl);
        std::string csp = a.header.Get("Content-Security-Policy");
        EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << csp;
        // The nonce handed to the page must be the one in the policy, or the browser would block
        // the page's own scripts.
        EXPECT_NE(csp.find("'nonce-" + a.nonce + "'"), std::string::npos) << csp;
        EXPECT_GE(a.nonce.size(), 22u);
        EXPECT_NE(a.nonce, b.nonce);
        EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos) << csp;
    }
}

TEST(SecurityHeaders, PolicyNamesExactlyTheAssetsInUse) {
    std::string cdn = ContentSecurityPolicy("n", false);
    std::string self = ContentSecurityPolicy("n", true);
    for (const layout::Library* lib : layout::kLibraries) {
        // The spaces on both sides make this a match of a whole source: a longer address that
        // merely begins with the CDN's does not count, nor does one followed by the ";" that ends
        // a directive.
        EXPECT_NE(cdn.find(std::string(" ") + std::string(lib->CDN) + " "), std::string::npos) << lib->CDN;
    }
    EXPECT_NE(cdn.find("font-src 'self' https://fonts.gstatic.com;"), std::string::npos) << cdn;
    EXPECT_EQ(self.find("https:"), std::string::npos) << self;
    // The closing ";" pins the end of the directive, so one more script source would fail the
    // test.
    EXPECT_NE(self.find("script-src 'self' 'nonce-n' 'unsafe-eval';"), std::string::npos) << self;
}

// Scheme and host come back in lower case, a port that is the scheme's default is dropped and any
// other is kept, and path and query fall away. Input without a usable origin, user info included,
// gives an empty string.
TEST(CrossSite, OriginOf) {
    struct Case {
        const char* url;
        const char* want;
    } cases[] = {
        {"http://127.0.0.1:3000", "http://127.0.0.1:3000"},
        {"HTTPS://Example.COM:443/x?y", "https://example.com"},
        {"http://example.com:80", "http://example.com"},
        {"null", ""},
        {"", ""},
        {"http://user@evil.example", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(OriginOf(c.url), c.want) << c.url;
}

// The header combinations a browser, an older browser or curl may send.
TEST(CrossSite, RefusesStateChangesFromOtherSites) {
    TestServer server;
    struct Case {
        const char* name;
        const char* method;
        const char* path;
        const char* fetchSite;  // nullptr: header absent
        const char* origin;
        const char* trusted;  // ZORVAUTH_TRUSTED_HOST
        bool refused;
    } cases[] = {
        {"same-origin post", "POST", "/register", "same-origin", "http://example.com", "", false},
        {"cross-site post", "POST", "/register", "cross-site", "https://evil.example", "", true},
        {"sibling post", "POST", "/htmx/isusernameunique", "same-site", "https://a.example.com", "", true},
        {"cross-site post, origin looks ours", "POST", "/test", "cross-site", "http://example.com", "", true},
        {"typed address", "GET", "/logout", "none", nullptr, "", false},
        {"cross-site logout link", "GET", "/logout", "cross-site", nullptr, "", true},
        {"cross-site page link", "GET", "/register", "cross-site", nullptr, "", false},
        {"cross-site callback", "GET", "/auth/callback", "cross-site", "https://discord.com", "", false},
        {"no headers (curl)", "POST", "/register", nullptr, nullptr, "", false},
        {"old browser, own origin", "POST", "/register", nullptr, "http://example.com", "", false},
        {"old browser, own origin over https", "POST", "/logout", nullptr, "https://example.com", "", false},
        {"old browser, foreign origin", "POST", "/register", nullptr, "https://evil.example", "", true},
        {"old browser, opaque origin", "POST", "/register", nullptr, "null", "", true},
        {"old browser, foreign origin on a logout link", "GET", "/logout", nullptr, "https://evil.example", "", true},
        {"trusted host set, matching", "POST", "/register", nullptr, "https://velmora.example",
         "https://velmora.example/", false},
        {"trusted host set, request host differs", "POST", "/register", nullptr, "http://example.com",
         "https://velmora.example", true},
        {"head is safe", "HEAD", "/register", "cross-site", nullptr, "", false},
    };
    for (const auto& c : cases) {
        // "/logout" is listed because it changes state on GET too: a cross-site GET is refused
        // there, while the same GET to "/register" passes.
        auto mw = RefuseCrossSite(server.get(), {.TrustedHost = c.trusted, .AnyMethodPaths = {"/logout"}});
        http::Request r = http::NewRequest(c.method, c.path);
        if (c.fetchSite) r.header.Set("Sec-Fetch-Site", c.fetchSite);
        if (c.origin) r.header.Set("Origin", c.origin);
        // Without this, the log line of an earlier refused case would satisfy the check of a later
        // one.
        server.ClearLog();
        auto got = run(mw, r);
        EXPECT_EQ(got.reached, !c.refused) << c.name;
        EXPECT_EQ(got.code, c.refused ? 403 : 200) << c.name;
        if (c.refused) {
            EXPECT_NE(got.body.find("This request came from another site and was refused."), std::string::npos)
                << c.name;
            EXPECT_NE(got.body.find("<!doctype html>"), std::string::npos) << c.name;
            EXPECT_NE(server.Log().find("cross-site request refused"), std::string::npos) << c.name;
        }
    }
}

}  // namespace
}  // namespace handlers
