// A Discord sign-in through the real binary and the stand-in Discord, redirects
// followed by hand with the cookies a browser would keep.

#include <gmock/gmock.h>

#include "tests/e2e/fixture_test.hpp"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kLoggedIn = "hx-post=\"/logout\"";
constexpr const char* kLoggedOut = "href=\"/login\"";

class SiteSignIn : public Site {
  protected:
    void SetUp() override {
        Site::SetUp();
        WithDiscord();
        StartVelmora();
    }

    // From "/login" (coming from `referer`) through Discord's authorisation page to
    // the site's answer to the callback. `user` picks the Discord user (default: the first).
    http::ClientResponse ThroughDiscord(const std::string& referer, const std::string& user = "") {
        auto login = visitor_.Get(base_ + "/login", {{"Referer", referer}});
        EXPECT_EQ(login.status, 303) << login.body;
        std::string authorize = login.header.Get("Location");
        EXPECT_THAT(authorize, StartsWith(discord_.URL() + "/oauth2/authorize?"));
        EXPECT_TRUE(visitor_.jar.Has("oauth_uak"));
        if (!user.empty()) authorize += "&user=" + user;

        auto discord = visitor_.Get(authorize);
        EXPECT_TRUE(discord.status == 302 || discord.status == 303) << discord.status << " " << discord.body;
        std::string callback = discord.header.Get("Location");
        EXPECT_THAT(callback, StartsWith(base_ + "/auth/callback?"));

        auto answer = visitor_.Get(callback);
        EXPECT_FALSE(visitor_.jar.Has("oauth_uak")) << "the state cookie outlived the callback";
        return answer;
    }

    // A first sign-in that ends registered as `username`, coming from `referer`.
    void Register(const std::string& referer, const std::string& discordUser, const std::string& username) {
        auto cb = ThroughDiscord(referer, discordUser);
        ASSERT_EQ(cb.status, 303) << cb.body;
        ASSERT_EQ(cb.header.Get("Location"), "/register");
        ASSERT_TRUE(visitor_.jar.Has("registration_session"));
        auto posted = visitor_.Post(base_ + "/register", "username=" + username, {{"HX-Request", "true"}});
        ASSERT_EQ(posted.status, 200) << posted.body;
    }

    int Requests(const std::string& route) {
        auto res = visitor_.Get(discord_.URL() + "/_fake/requests?route=" + route);
        EXPECT_EQ(res.status, 200);
        int n = 0;
        for (std::size_t at = 0; (at = res.body.find("\"path\"", at)) != std::string::npos; ++at) ++n;
        return n;
    }
};

TEST_F(SiteSignIn, FirstSignInRegistersLogsInAndLogsOut) {
    auto cb = ThroughDiscord(base_ + "/test");
    ASSERT_EQ(cb.status, 303) << cb.body;
    EXPECT_EQ(cb.header.Get("Location"), "/register");
    ASSERT_TRUE(visitor_.jar.Has("registration_session"));
    EXPECT_FALSE(visitor_.jar.Has("access"));

    // The form suggests the Discord name; the live check finds it free.
    auto form = visitor_.Get(base_ + "/register");
    ASSERT_EQ(form.status, 200);
    EXPECT_THAT(form.body, HasSubstr("ferris"));
    EXPECT_THAT(form.body, HasSubstr(kLoggedOut));
    auto check = visitor_.Post(base_ + "/htmx/isusernameunique", "username=ferris", {{"HX-Request", "true"}});
    EXPECT_EQ(check.status, 200);
    EXPECT_TRUE(check.body.empty());

    auto posted = visitor_.Post(base_ + "/register", "username=ferris", {{"HX-Request", "true"}});
    ASSERT_EQ(posted.status, 200) << posted.body;
    EXPECT_EQ(posted.header.Get("HX-Redirect"), "/test");  // where the sign-in started
    ASSERT_TRUE(visitor_.jar.Has("access"));
    ASSERT_TRUE(visitor_.jar.Has("refresh"));
    CookieJar signedIn = visitor_.jar;

    // Logged in: the pages know the user, the name is taken, the logged-out pages send them on.
    auto home = visitor_.Get(base_ + "/");
    EXPECT_THAT(home.body, HasSubstr(kLoggedIn));
    EXPECT_THAT(home.body, HasSubstr("ferris"));
    EXPECT_EQ(visitor_.Post(base_ + "/htmx/isusernameunique", "username=ferris").status, 409);
    EXPECT_EQ(visitor_.Post(base_ + "/htmx/isusernameunique", "username=Ferris").status, 200);
    for (const char* path : {"/login", "/register", "/auth/callback"}) {
        auto res = visitor_.Get(base_ + path);
        EXPECT_EQ(res.status, 302) << path;
        EXPECT_EQ(res.header.Get("Location"), "/profile") << path;
    }
    EXPECT_FALSE(visitor_.jar.Has("oauth_uak")) << "the login handler ran behind the guard";

    auto out = visitor_.Post(base_ + "/logout", "", {{"HX-Request", "true"}});
    ASSERT_EQ(out.status, 200) << out.body;
    EXPECT_EQ(out.header.Get("HX-Redirect"), "/");
    EXPECT_FALSE(visitor_.jar.Has("access"));
    EXPECT_FALSE(visitor_.jar.Has("refresh"));
    EXPECT_EQ(Requests("revoke"), 1) << "the Discord token was not revoked";

    EXPECT_THAT(visitor_.Get(base_ + "/").body, HasSubstr(kLoggedOut));
    EXPECT_EQ(visitor_.Get(base_ + "/logout").status, 401);
    // The tokens of the ended login are revoked, not merely forgotten by this client.
    visitor_.jar = signedIn;
    EXPECT_THAT(visitor_.Get(base_ + "/").body, HasSubstr(kLoggedOut));
    EXPECT_EQ(visitor_.Post(base_ + "/logout").status, 401);
}

TEST_F(SiteSignIn, KnownUserIsLoggedInStraightFromTheCallback) {
    Register(base_ + "/", "", "ferris");
    ASSERT_EQ(visitor_.Post(base_ + "/logout", "", {{"HX-Request", "true"}}).status, 200);
    visitor_.jar.Clear();

    auto cb = ThroughDiscord(base_ + "/test");
    ASSERT_EQ(cb.status, 303) << cb.body;
    EXPECT_EQ(cb.header.Get("Location"), "/test");
    EXPECT_TRUE(visitor_.jar.Has("access"));
    EXPECT_TRUE(visitor_.jar.Has("refresh"));
    EXPECT_FALSE(visitor_.jar.Has("registration_session"));
    EXPECT_THAT(visitor_.Get(base_ + "/test").body, HasSubstr(kLoggedIn));
}

TEST_F(SiteSignIn, TakenNameIsRefusedAndAnotherAccepted) {
    Register(base_ + "/", "", "ferris");
    visitor_.jar.Clear();

    auto cb = ThroughDiscord(base_ + "/", "marlow");
    ASSERT_EQ(cb.status, 303) << cb.body;
    ASSERT_EQ(cb.header.Get("Location"), "/register");
    EXPECT_THAT(visitor_.Get(base_ + "/register").body, HasSubstr("marlow"));
    auto taken = visitor_.Post(base_ + "/register", "username=ferris", {{"HX-Request", "true"}});
    EXPECT_EQ(taken.status, 409);
    EXPECT_TRUE(taken.body.empty());
    EXPECT_FALSE(taken.header.Has("HX-Redirect"));
    EXPECT_FALSE(visitor_.jar.Has("access"));

    auto ok = visitor_.Post(base_ + "/register", "username=marlow", {{"HX-Request", "true"}});
    EXPECT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(ok.header.Get("HX-Redirect"), "/");
    EXPECT_THAT(visitor_.Get(base_ + "/").body, HasSubstr("marlow"));
}

TEST_F(SiteSignIn, GuardsAndFlowsWithoutALogin) {
    auto logout = visitor_.Get(base_ + "/logout");
    EXPECT_EQ(logout.status, 401);
    EXPECT_THAT(logout.body, HasSubstr("Please login to view this page"));
    EXPECT_EQ(visitor_.Post(base_ + "/logout").status, 401);
    // Without a registration session the form sends the visitor to sign in.
    auto reg = visitor_.Get(base_ + "/register");
    EXPECT_EQ(reg.status, 303);
    EXPECT_EQ(reg.header.Get("Location"), "/login");
    // A callback whose state cookie is gone is refused, and nothing is exchanged at Discord.
    auto login = visitor_.Get(base_ + "/login");
    ASSERT_EQ(login.status, 303);
    auto discord = visitor_.Get(login.header.Get("Location"));
    visitor_.jar.Erase("oauth_uak");
    auto cb = visitor_.Get(discord.header.Get("Location"));
    EXPECT_EQ(cb.status, 401);
    EXPECT_THAT(cb.body, HasSubstr("OAuth session not found or expired"));
    EXPECT_EQ(Requests("token"), 0);
}

TEST_F(SiteSignIn, RefreshTokenRenewsTheLoginOnce) {
    Register(base_ + "/", "", "quill");
    std::string oldRefresh = visitor_.jar.Get("refresh");

    // Without its access token the browser is recognised by the refresh token, and
    // gets a new pair.
    visitor_.jar.Erase("access");
    auto renewed = visitor_.Get(base_ + "/");
    EXPECT_THAT(renewed.body, HasSubstr(kLoggedIn));
    ASSERT_TRUE(visitor_.jar.Has("access"));
    EXPECT_NE(visitor_.jar.Get("refresh"), oldRefresh);
    EXPECT_THAT(visitor_.Get(base_ + "/").body, HasSubstr(kLoggedIn));

    // The refresh token it replaced is revoked: presented again, it logs nobody in.
    Visitor replay;
    replay.jar.Take([&] {
        http::Header h;
        h.Add("Set-Cookie", "refresh=" + oldRefresh + "; Path=/");
        return h;
    }());
    EXPECT_THAT(replay.Get(base_ + "/").body, HasSubstr(kLoggedOut));
    EXPECT_FALSE(replay.jar.Has("access"));
}

TEST_F(SiteSignIn, OnlyTheIgnoredStaticFilesSkipAuthentication) {
    Register(base_ + "/", "", "ferris");
    // With the refresh token alone, any authenticated request renews the pair.
    visitor_.jar.Erase("access");
    for (const char* path : {"/static/css/output.css", "/static/favicon.ico"}) {
        auto res = visitor_.Get(base_ + path);
        EXPECT_EQ(res.status, 200) << path;
        EXPECT_FALSE(res.header.Has("Set-Cookie")) << path;
    }
    EXPECT_FALSE(visitor_.jar.Has("access"));
    auto theme = visitor_.Get(base_ + "/static/js/theme.js");
    EXPECT_EQ(theme.status, 200);
    EXPECT_TRUE(visitor_.jar.Has("access")) << "theme.js did not pass the authenticator";
}

}  // namespace
}  // namespace e2e
