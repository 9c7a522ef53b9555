/*
 * Runs the cookie functions on requests built in memory, with a recorder as the response, and
 * compares the resulting Set-Cookie headers as text. Where a whole header is compared, the order
 * and spelling of its attributes count; the token tests look for single attributes instead,
 * because token values are not known beforehand. The pagefrom tests are tables in which a null
 * pointer stands for an absent header or cookie, or for nothing written.
 */
#include "lib/cookies/cookies.hpp"

#include <gtest/gtest.h>

#include "platform/http/recorder.hpp"

namespace {

// Gives one string per header in the order written, which is why the tests can take index 0 as
// "access" and index 1 as "refresh".
std::vector<std::string> setCookies(const http::ResponseRecorder& w) { return w.ResultHeader().Values("Set-Cookie"); }

// The lifetimes are in minutes: 5 for an access token and 1440, a day, for a refresh token.
// RememberedCookiesExpireWithTheirTokens needs these two to differ.
std::shared_ptr<const jwt::TokenGenerator> generator() {
    jwt::GeneratorConfig c;
    c.AccessExpireAfter = 5;
    c.RefreshExpireAfter = 1440;
    c.FreshExpireAfter = 5;
    c.TrustedHost = "localhost";
    c.SecretKey = "k";
    return *jwt::CreateGenerator(c, nullptr);
}

TEST(Cookies, TokenCookiesCarryTheirAttributes) {
    auto gen = generator();
    struct Case {
        bool rememberMe, ssl;
    };
    // Both flags off, then both on: Secure has to follow ssl and Expires has to follow rememberMe.
    for (Case c : {Case{false, false}, Case{true, true}}) {
        http::ResponseRecorder w;
        auto r = http::NewRequest("GET", "/");
        ASSERT_TRUE(cookies::SetTokenCookies(w, r, *gen, 3, true, c.rememberMe, c.ssl));
        auto set = setCookies(w);
        ASSERT_EQ(set.size(), 2u);
        EXPECT_EQ(set[0].rfind("access=", 0), 0u);
        EXPECT_EQ(set[1].rfind("refresh=", 0), 0u);
        for (const std::string& s : set) {
            EXPECT_NE(s.find("; Path=/"), std::string::npos) << s;
            EXPECT_NE(s.find("; HttpOnly"), std::string::npos) << s;
            EXPECT_NE(s.find("; SameSite=Lax"), std::string::npos) << s;
            // Compares two truth values, so the attribute must be present when the flag is set and
            // absent when it is not.
            EXPECT_EQ(s.find("; Secure") != std::string::npos, c.ssl) << s;
            EXPECT_EQ(s.find("; Expires=") != std::string::npos, c.rememberMe) << s;
            // Token cookies state their lifetime through Expires alone; Max-Age appears only in
            // deletions.
            EXPECT_EQ(s.find("Max-Age"), std::string::npos) << s;
        }
        // The cookies hold tokens that validate.
        r.header.Add("Cookie", set[0].substr(0, set[0].find(';')) + "; " + set[1].substr(0, set[1].find(';')));
        // Cutting each header at its first semicolon left just name=value, so the request now
        // carries the pair as a browser would send it back.
        auto [access, refresh] = cookies::GetTokenCookies(r);
        auto a = gen->ValidateAccess(nullptr, access);
        ASSERT_TRUE(a) << a.error().Message();
        // The choice to be remembered also travels inside the token, as a TTL of "exp" or
        // "session", and not just in the cookie's expiry.
        EXPECT_EQ(a->TTL, c.rememberMe ? "exp" : "session");
        EXPECT_TRUE(gen->ValidateRefresh(nullptr, refresh));
    }
}

TEST(Cookies, RememberedCookiesExpireWithTheirTokens) {
    auto gen = generator();
    http::ResponseRecorder w;
    ASSERT_TRUE(cookies::SetTokenCookies(w, http::NewRequest("GET", "/"), *gen, 3, false, true, false));
    auto set = setCookies(w);
    // Skips the eight characters of "Expires=" and takes the text up to the next semicolon, or to
    // the end if none follows. The attribute must be present, which is why the call above passes
    // rememberMe as true.
    auto expires = [](const std::string& s) {
        auto at = s.find("Expires=") + 8;
        return s.substr(at, s.find(';', at) - at);
    };
    EXPECT_NE(expires(set[0]), expires(set[1]));  // 5 minutes against a day
    EXPECT_EQ(expires(set[0]).substr(expires(set[0]).size() - 3), "GMT");
}

TEST(Cookies, ReadsTheFirstOfEachName) {
    auto r = http::NewRequest("GET", "/");
    // The second "access" must not replace a1, and the unrelated "other" is passed over.
    r.header.Add("Cookie", "other=x; access=a1; refresh=r1; access=a2");
    auto [a, rf] = cookies::GetTokenCookies(r);
    EXPECT_EQ(a, "a1");
    EXPECT_EQ(rf, "r1");
    auto [none1, none2] = cookies::GetTokenCookies(http::NewRequest("GET", "/"));
    EXPECT_EQ(none1, "");
    EXPECT_EQ(none2, "");
}

TEST(Cookies, DeletionForm) {
    http::ResponseRecorder w;
    cookies::DeleteCookie(w, "access", "/");
    // The full header is compared, so the order of the attributes is fixed too. It carries neither
    // Secure nor SameSite.
    EXPECT_EQ(setCookies(w),
              std::vector<std::string>{"access=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; HttpOnly"});
}

TEST(Cookies, SetPageFromRemembersPagesOfTheTrustedHost) {
    struct Case {
        const char* trusted;
        const char* referer;  // nullptr: no header
        const char* cookie;   // nullptr: nothing written
    };
    // A query and fragment are dropped, so "/stats?x=1#top" is stored as "/stats". A host that
    // differs in letter case or port counts as foreign and gives "/", as does a matching host with
    // an empty path. The login page writes nothing even when a query follows it.
    const Case cases[] = {
        {"site.example", "https://site.example/stats?x=1#top", "pagefrom=/stats; Path=/; HttpOnly; SameSite=Lax"},
        {"site.example:8080", "http://site.example:8080/a/b", "pagefrom=/a/b; Path=/; HttpOnly; SameSite=Lax"},
        {"site.example", "https://other.example/stats", "pagefrom=/; Path=/; HttpOnly; SameSite=Lax"},
        {"site.example", "https://Site.example/stats", "pagefrom=/; Path=/; HttpOnly; SameSite=Lax"},
        {"site.example", "https://site.example:444/stats", "pagefrom=/; Path=/; HttpOnly; SameSite=Lax"},
        {"site.example", nullptr, "pagefrom=/; Path=/; HttpOnly; SameSite=Lax"},
        {"site.example", "https://site.example", "pagefrom=/; Path=/; HttpOnly; SameSite=Lax"},
        {"site.example", "https://site.example/register", nullptr},
        {"site.example", "https://site.example/login?next=1", nullptr},
        {"site.example", "http://[::1", nullptr},  // does not parse
        // A trusted host given as an address is compared by host and port.
        {"https://site.example", "https://site.example/stats", "pagefrom=/stats; Path=/; HttpOnly; SameSite=Lax"},
        {"http://localhost:3000", "http://localhost:3000/x", "pagefrom=/x; Path=/; HttpOnly; SameSite=Lax"},
        {"http://localhost:3000", "http://localhost/x", "pagefrom=/; Path=/; HttpOnly; SameSite=Lax"},
    };
    for (const Case& c : cases) {
        // Each row gets its own recorder, or the headers of earlier rows would add up and spoil
        // the comparison.
        http::ResponseRecorder w;
        auto r = http::NewRequest("GET", "/login");
        if (c.referer) r.header.Set("Referer", c.referer);
        cookies::SetPageFrom(w, r, c.trusted);
        auto set = setCookies(w);
        if (c.cookie == nullptr) {
            EXPECT_TRUE(set.empty()) << c.referer;
        } else {
            EXPECT_EQ(set, std::vector<std::string>{c.cookie}) << (c.referer ? c.referer : "no referer");
        }
    }
    // Over TLS the cookie is Secure too.
    http::ResponseRecorder w;
    auto r = http::NewRequest("GET", "/login");
    cookies::SetPageFrom(w, r, "site.example", true);
    EXPECT_EQ(setCookies(w), std::vector<std::string>{"pagefrom=/; Path=/; HttpOnly; Secure; SameSite=Lax"});
}

TEST(Cookies, CheckPageFromGivesOnlyPathsOfThisSite) {
    // Rows that leave out `deleted` expect the cookie to be removed, even when its value is
    // refused and "/" is returned. A value the parser rejects reads as no cookie at all, so
    // nothing is deleted for it.
    struct Case {
        const char* cookie;  // nullptr: no cookie
        const char* page;
        bool deleted = true;
    };
    const Case cases[] = {
        {nullptr, "/", false},
        {"/stats", "/stats"},
        {"/", "/"},
        {"//evil.example", "/"},
        {"https://evil.example/", "/"},
        {"stats", "/"},
        {"", "/"},
        {"/\\evil.example", "/", false},  // not a cookie value the parser accepts
    };
    for (const Case& c : cases) {
        http::ResponseRecorder w;
        auto r = http::NewRequest("GET", "/auth/callback");
        if (c.cookie) r.header.Set("Cookie", std::string("pagefrom=") + c.cookie);
        EXPECT_EQ(cookies::CheckPageFrom(w, r), c.page) << (c.cookie ? c.cookie : "none");
        auto set = setCookies(w);
        if (!c.deleted) {
            EXPECT_TRUE(set.empty());
        } else {
            ASSERT_EQ(set.size(), 1u) << c.cookie;
            // Searching backwards from position 0 tests for a prefix, so the rest of the header is
            // left to DeletionForm.
            EXPECT_EQ(set[0].rfind("pagefrom=; Path=/; Expires=Thu, 01 Jan 1970", 0), 0u) << set[0];
        }
    }
}

}  // namespace
