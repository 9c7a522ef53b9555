/*
 * Follows the user-agent key through the cookie that carries it: SetStateCookie writes it to a
 * recorded response, and GetStateCookie reads it back from a request. One test fixes the
 * attributes of the header, one makes the whole trip and ends in VerifyState, and one covers
 * requests that give no key.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/oauth/state.hpp"
#include "platform/http/recorder.hpp"

namespace oauth {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(StateCookie, CarriesTheKeyWithItsAttributes) {
    // Encodes to "-_v7" repeated, then "-_s", so the value uses both characters that base64url has
    // in place of "+" and "/". Being fixed, it also cannot contain an attribute name by chance.
    const Bytes key(32, 0xfb);
    for (bool secure : {false, true}) {
        http::ResponseRecorder w;
        SetStateCookie(w, key, secure);
        auto values = w.Headers().Values("Set-Cookie");
        ASSERT_EQ(values.size(), 1u);
        const std::string& c = values[0];
        EXPECT_THAT(c, StartsWith("oauth_uak=" + EncodeBase64URL(key) + ";"));
        EXPECT_THAT(c, HasSubstr("Path=/"));
        EXPECT_THAT(c, HasSubstr("Max-Age=300"));
        EXPECT_THAT(c, HasSubstr("HttpOnly"));
        EXPECT_THAT(c, HasSubstr("SameSite=Lax"));
        EXPECT_THAT(c, Not(HasSubstr("Domain")));
        EXPECT_THAT(c, Not(HasSubstr("Expires")));
        if (secure) {
            EXPECT_THAT(c, HasSubstr("Secure"));
        } else {
            EXPECT_THAT(c, Not(HasSubstr("Secure")));
        }
    }
}

TEST(StateCookie, ReadsBackTheKey) {
    const Config cfg{"k"};
    auto g = GenerateState(&cfg, "login");
    ASSERT_TRUE(g);
    http::ResponseRecorder w;
    SetStateCookie(w, g->UserAgentKey, false);
    std::string setCookie = w.Headers().Get("Set-Cookie");

    auto r = http::NewRequest("GET", "/auth/callback");
    // A browser returns only name=value, so the attributes are cut off at the first ";". The
    // unrelated cookie in front must be skipped, and the second "oauth_uak" must lose to the
    // first.
    r.header.Add("Cookie", "other=1; " + setCookie.substr(0, setCookie.find(';')) + "; oauth_uak=second");
    auto key = GetStateCookie(&r);
    ASSERT_TRUE(key) << key.error().Message();
    EXPECT_EQ(*key, g->UserAgentKey);
    EXPECT_TRUE(VerifyState(&cfg, g->State, *key));
}

TEST(StateCookie, ReportsMissingAndMalformedCookies) {
    EXPECT_EQ(GetStateCookie(nullptr).error().Message(), "Request cannot be nil");

    auto none = http::NewRequest("GET", "/auth/callback");
    auto missing = GetStateCookie(&none);
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error().Message(), HasSubstr("cookie not present"));

    auto bad = http::NewRequest("GET", "/auth/callback");
    // "+" is outside the base64url alphabet, so the cookie is found but its value fails to decode.
    bad.header.Add("Cookie", "oauth_uak=not+base64url");
    auto undecodable = GetStateCookie(&bad);
    ASSERT_FALSE(undecodable);
    EXPECT_THAT(undecodable.error().Message(), StartsWith("failed to decode userAgentKey from cookie: "));
}

}  // namespace
}  // namespace oauth
