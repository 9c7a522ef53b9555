// A Discord sign-in through the real binary and the stand-in Discord, redirects
// followed by hand with the cookies a browser would keep.

#include <gmock/gmock.h>

#include <algorithm>
#include <iostream>
#include <set>
#include <thread>

#include "platform/http/form.hpp"
#include "tests/e2e/fixture_test.hpp"
#include "tests/support/promtool.hpp"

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
        return ThroughDiscord(visitor_, referer, user);
    }
    // The same for another browser.
    http::ClientResponse ThroughDiscord(Visitor& v, const std::string& referer, const std::string& user = "") {
        auto login = v.Get(base_ + "/login", {{"Referer", referer}});
        EXPECT_EQ(login.status, 303) << login.body;
        std::string authorize = login.header.Get("Location");
        EXPECT_THAT(authorize, StartsWith(discord_.URL() + "/oauth2/authorize?"));
        EXPECT_TRUE(v.jar.Has("oauth_uak"));
        if (!user.empty()) authorize += "&user=" + user;

        auto discord = v.Get(authorize);
        EXPECT_TRUE(discord.status == 302 || discord.status == 303) << discord.status << " " << discord.body;
        std::string callback = discord.header.Get("Location");
        EXPECT_THAT(callback, StartsWith(base_ + "/auth/callback?"));

        auto answer = v.Get(callback);
        EXPECT_FALSE(v.jar.Has("oauth_uak")) << "the state cookie outlived the callback";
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

    // Runs a statement on the site's database; the first value of its first row ("" when none).
    std::string SQL(const std::string& sql) {
        if (!pool_) {
            auto p = pg::testing::ScratchPool();
            EXPECT_TRUE(p) << p.error().Message();
            if (!p) return "";
            pool_ = *p;
        }
        auto r = pool_->Exec(context::Background(), sql);
        EXPECT_TRUE(r) << sql << ": " << r.error().Message();
        if (!r || r->Size() == 0 || r->Columns() == 0 || (*r)[0].IsNull(0)) return "";
        return std::string((*r)[0].Text(0));
    }

    // The session ids a profile page lists, in order (this browser's first).
    static std::vector<std::string> Sessions(const std::string& page) {
        std::vector<std::string> ids;
        const std::string mark = "data-session=\"";
        for (auto at = page.find(mark); at != std::string::npos; at = page.find(mark, at + 1)) {
            auto start = at + mark.size();
            ids.push_back(page.substr(start, page.find('"', start) - start));
        }
        return ids;
    }

    std::shared_ptr<pg::Pool> pool_;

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
    // Signing in again would abandon the registration: the bar offers no Login meanwhile.
    EXPECT_THAT(form.body, Not(HasSubstr(kLoggedOut)));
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
    EXPECT_EQ(visitor_.Post(base_ + "/htmx/isusernameunique", "username=Ferris").status, 409);
    EXPECT_EQ(visitor_.Post(base_ + "/htmx/isusernameunique", "username=Ferris2").status, 200);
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

// The operator's series after a scripted sign-in, parsed by Prometheus's own checker.
TEST_F(SiteSignIn, MetricsCountTheSignInFlowAndStayLocal) {
    Register(base_ + "/", "", "ferris");
    visitor_.jar.Erase("access");  // as a browser drops an expired access cookie: the next request refreshes
    ASSERT_THAT(visitor_.Get(base_ + "/").body, HasSubstr("ferris"));
    ASSERT_EQ(visitor_.Post(base_ + "/logout", "", {{"HX-Request", "true"}}).status, 200);
    visitor_.jar.Clear();
    ASSERT_EQ(ThroughDiscord(base_ + "/").status, 303);

    auto res = visitor_.Get(base_ + "/metrics");
    ASSERT_EQ(res.status, 200) << res.body << Log();
    EXPECT_THAT(res.header.Get("Content-Type"), StartsWith("text/plain; version=0.0.4"));
    EXPECT_EQ(velmora::testing::PromtoolCheck(res.body), "") << res.body;
    for (const char* line : {
             "velmora_registrations_total 1",
             "velmora_sign_ins_total 1",
             "velmora_logouts_total 1",
             "velmora_token_refreshes_total 1",
             "velmora_refresh_token_reuse_total 0",
             "velmora_db_unavailable_total 0",
             R"(velmora_http_requests_total{code="3xx",route="/auth/callback"} 2)",
             R"(velmora_http_requests_total{code="3xx",route="/login"} 2)",
             R"(velmora_http_requests_total{code="2xx",route="/register"} 1)",
             R"(velmora_http_requests_total{code="2xx",route="/healthz"} 1)",  // the start-up probe
             R"(velmora_discord_requests_total{endpoint="/oauth2/token/revoke",status="200"} 1)",
             "velmora_http_requests_in_flight 1",  // this scrape
             "velmora_db_pool_waiting 0",
             "# TYPE velmora_db_pool_waits_total counter",
             "# TYPE velmora_db_pool_wait_seconds_total counter",
             R"(velmora_store_entries{kind="registration_sessions"} 0)",
         }) {
        EXPECT_THAT(res.body, HasSubstr(std::string(line) + "\n"));
    }
    EXPECT_THAT(res.body, HasSubstr(R"(velmora_discord_requests_total{endpoint="/users/@me",status="200"})"));
    EXPECT_THAT(res.body, HasSubstr(R"(velmora_http_request_duration_seconds_count{route="/"})"));
    EXPECT_THAT(res.body, ::testing::ContainsRegex("velmora_http_open_connections [1-9]"));

    // What a proxy on this machine forwards is not local: refused like a missing page.
    EXPECT_EQ(visitor_.Get(base_ + "/metrics", {{"X-Forwarded-For", "203.0.113.9"}}).status, 404);
}

// The entries a request causes, wherever they are made (the authenticator, the Discord
// client, the server's own), carry its id; so the Discord calls of one sign-in are found
// among many by the id its visitor or the proxy gave it.
TEST_F(SiteSignIn, EveryEntryOfASignInCarriesItsRequestID) {
    auto login = visitor_.Get(base_ + "/login", {{"Cookie", "access=not.a.token"}, {"X-Request-Id", "login-7"}});
    ASSERT_EQ(login.status, 303) << login.body;
    auto discord = visitor_.Get(login.header.Get("Location"));
    ASSERT_TRUE(discord.status == 302 || discord.status == 303) << discord.body;
    auto cb = visitor_.Get(discord.header.Get("Location"), {{"X-Request-Id", "callback-7"}});
    ASSERT_EQ(cb.status, 303) << cb.body;
    ASSERT_TRUE(velmora_.WaitFor("resource=/auth/callback", kPatience)) << Log();

    std::map<std::string, std::vector<std::string>> byID;
    std::istringstream log(Log());
    for (std::string line; std::getline(log, line);) {
        for (const char* id : {"login-7", "callback-7"}) {
            if (line.find(std::string("request_id=") + id) != std::string::npos) byID[id].push_back(line);
        }
        // Every Discord call is made for a request.
        if (line.find("Rate limit state updated") != std::string::npos) {
            EXPECT_THAT(line, HasSubstr("request_id=")) << line;
        }
    }
    auto has = [](const std::vector<std::string>& lines, const std::string& text) {
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    EXPECT_EQ(has(byID["login-7"], "Failed to authenticate user"), 1) << Log();
    EXPECT_EQ(has(byID["login-7"], "Served"), 1) << Log();
    // The Discord client's, for the code exchange (the user lookup's answer may carry no bucket).
    EXPECT_GE(has(byID["callback-7"], "Rate limit state updated"), 1) << Log();
    EXPECT_EQ(has(byID["callback-7"], "Served"), 1) << Log();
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

// One anonymous client looping "/login" and a callback with a bogus code, well past its
// bucket (20 at once, 10 a minute by default): it gets 429s, and the token calls Discord
// sees stay within the bucket; then another visitor signs in. The loop counts rounds, so a
// slow machine (or a sanitizer) floods as far as a fast one, and lasts long enough for the
// site-wide share of exchanges (10 a second), which the flood's first burst may have
// taken, to have come back.
TEST_F(SiteSignIn, FloodingClientCostsDiscordOnlyItsBucket) {
    const std::map<std::string, std::string> flooder{{"X-Forwarded-For", "203.0.113.50"}};
    Visitor flood;
    int answers = 0, refused = 0;
    const auto start = Clock::now();
    while (answers < 25 || Clock::now() - start < 2s) {
        auto login = flood.Get(base_ + "/login", flooder);
        ++answers;
        if (login.status == 429) {
            ++refused;
            EXPECT_FALSE(login.header.Get("Retry-After").empty());
        }
        auto values = http::ParseQuery(login.header.Get("Location").substr(login.header.Get("Location").find('?') + 1));
        const std::string state = values.count("state") ? values.find("state")->second : "x";
        auto cb = flood.Get(
            base_ + "/auth/callback?code=bogus" + std::to_string(answers) + "&state=" + http::QueryEscape(state),
            flooder);
        if (cb.status == 429) ++refused;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const int exchanges = Requests("token");
    std::cout << "flood: " << answers << " rounds in " << seconds << " s, " << exchanges << " token calls ("
              << exchanges / seconds << "/s), " << refused << " answered 429\n";
    EXPECT_GT(refused, 0);
    EXPECT_LE(exchanges, 20 + static_cast<int>(seconds * 10 / 60) + 1);

    // Someone else is not held back by the flood.
    Visitor other;
    auto cb = ThroughDiscord(other, base_ + "/", "");
    EXPECT_EQ(cb.status, 303) << cb.body;
    EXPECT_EQ(cb.header.Get("Location"), "/register");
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

    // Presented again at once, as by a second tab waking with the same cookies, the spent
    // token gets the pair its first use got; after the grace window it is a replay,
    // which ends the whole session, the new pair included.
    CookieJar renewedPair = visitor_.jar;
    Visitor replay;
    replay.jar.Take([&] {
        http::Header h;
        h.Add("Set-Cookie", "refresh=" + oldRefresh + "; Path=/");
        return h;
    }());
    EXPECT_THAT(replay.Get(base_ + "/").body, HasSubstr(kLoggedIn));
    EXPECT_EQ(replay.jar.Get("refresh"), renewedPair.Get("refresh"));
    EXPECT_EQ(replay.jar.Get("access"), renewedPair.Get("access"));

    SQL("UPDATE user_sessions SET rotated_at = rotated_at - 11");
    replay.jar.Erase("access");
    replay.jar.Take([&] {
        http::Header h;
        h.Add("Set-Cookie", "refresh=" + oldRefresh + "; Path=/");
        return h;
    }());
    EXPECT_THAT(replay.Get(base_ + "/").body, HasSubstr(kLoggedOut));
    EXPECT_THAT(visitor_.Get(base_ + "/").body, HasSubstr(kLoggedOut)) << "the session is over for everyone";
    EXPECT_EQ(SQL("SELECT count(*) FROM user_sessions WHERE revoked_at IS NOT NULL"), "1");
    EXPECT_TRUE(velmora_.WaitFor("Refresh token reused", kPatience)) << Log();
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

TEST_F(SiteSignIn, ProfileShowsSessionsAndSignsThemOutFromAnotherBrowser) {
    Register(base_ + "/", "", "ferris");
    Visitor second, third, fourth;
    for (Visitor* v : {&second, &third, &fourth}) {
        auto cb = ThroughDiscord(*v, base_ + "/");
        ASSERT_EQ(cb.status, 303) << cb.body;
        ASSERT_TRUE(v->jar.Has("access"));
    }

    auto profile = visitor_.Get(base_ + "/profile");
    ASSERT_EQ(profile.status, 200) << profile.body;
    for (const char* text : {"ferris", "Ferris Crab", "100000000000000001", "Member since", "This session",
                             "Sign out of all other sessions", "127.0.0.1"}) {
        EXPECT_THAT(profile.body, HasSubstr(text));
    }
    auto mine = Sessions(profile.body);
    ASSERT_EQ(mine.size(), 4u) << profile.body;
    auto theirs = Sessions(second.Get(base_ + "/profile").body);
    ASSERT_EQ(theirs.size(), 4u);
    ASSERT_NE(theirs[0], mine[0]) << "each browser sees its own session first";

    // One session signed out from another browser: anonymous at its next request.
    auto out = visitor_.Post(base_ + "/profile/sessions/revoke", "session=" + theirs[0], {{"HX-Request", "true"}});
    ASSERT_EQ(out.status, 200) << out.body;
    EXPECT_TRUE(out.body.empty()) << "the row is swapped out";
    EXPECT_THAT(out.header.Get("HX-Trigger"), HasSubstr("Signed out"));
    EXPECT_THAT(second.Get(base_ + "/").body, HasSubstr(kLoggedOut));
    EXPECT_EQ(second.Get(base_ + "/profile").status, 401);
    EXPECT_THAT(visitor_.Get(base_ + "/").body, HasSubstr(kLoggedIn));
    EXPECT_EQ(visitor_.Post(base_ + "/profile/sessions/revoke", "session=" + mine[0], {{"HX-Request", "true"}}).status,
              400)
        << "this session ends through Logout";

    // All the others at once: the list comes back with this session alone.
    auto others = visitor_.Post(base_ + "/profile/sessions/others", "", {{"HX-Request", "true"}});
    ASSERT_EQ(others.status, 200) << others.body;
    EXPECT_THAT(others.header.Get("HX-Trigger"), HasSubstr("Signed out of 2 other sessions."));
    EXPECT_THAT(others.body, StartsWith("<ul id=\"session-list\""));
    EXPECT_EQ(Sessions(others.body), std::vector<std::string>{mine[0]});
    EXPECT_THAT(third.Get(base_ + "/").body, HasSubstr(kLoggedOut));
    EXPECT_THAT(fourth.Get(base_ + "/").body, HasSubstr(kLoggedOut));
    EXPECT_EQ(Sessions(visitor_.Get(base_ + "/profile").body), std::vector<std::string>{mine[0]});
}

TEST_F(SiteSignIn, ConcurrentRefreshesOfOneBrowserBothStaySignedIn) {
    Register(base_ + "/", "", "ferris");
    visitor_.jar.Erase("access");
    Visitor tabs[2];
    tabs[0].jar = tabs[1].jar = visitor_.jar;
    std::thread other([&] { EXPECT_THAT(tabs[1].Get(base_ + "/").body, HasSubstr(kLoggedIn)); });
    EXPECT_THAT(tabs[0].Get(base_ + "/").body, HasSubstr(kLoggedIn));
    other.join();
    EXPECT_EQ(tabs[0].jar.Get("refresh"), tabs[1].jar.Get("refresh"));
    EXPECT_THAT(tabs[1].Get(base_ + "/").body, HasSubstr(kLoggedIn));
}

TEST_F(SiteSignIn, AccountDeletionRevokesAtDiscordFirst) {
    Register(base_ + "/", "", "ferris");
    CookieJar signedIn = visitor_.jar;
    auto page = visitor_.Get(base_ + "/account");
    ASSERT_EQ(page.status, 200);
    EXPECT_THAT(page.body, HasSubstr("Delete my account"));
    auto count = [&](const char* table) { return SQL(std::string("SELECT count(*) FROM ") + table); };

    EXPECT_EQ(visitor_.Post(base_ + "/account", "confirm=Ferris", {{"HX-Request", "true"}}).status, 422);
    EXPECT_EQ(count("users"), "1");

    // Discord down: nothing changes, the user stays signed in.
    ASSERT_EQ(visitor_.Post(discord_.URL() + "/_fake/fault", "route=revoke&kind=status&status=503&count=1").status,
              204);
    auto failed = visitor_.Post(base_ + "/account", "confirm=ferris", {{"HX-Request", "true"}});
    EXPECT_EQ(failed.status, 500);
    EXPECT_THAT(failed.header.Get("HX-Trigger") + failed.body, HasSubstr("Discord API error"));
    EXPECT_EQ(count("users"), "1");
    EXPECT_EQ(count("discord_tokens"), "1");
    EXPECT_EQ(count("user_sessions"), "1");
    EXPECT_THAT(visitor_.Get(base_ + "/").body, HasSubstr(kLoggedIn));

    auto deleted = visitor_.Post(base_ + "/account", "confirm=ferris", {{"HX-Request", "true"}});
    ASSERT_EQ(deleted.status, 200) << deleted.body;
    EXPECT_EQ(deleted.header.Get("HX-Redirect"), "/");
    EXPECT_FALSE(visitor_.jar.Has("access"));
    EXPECT_FALSE(visitor_.jar.Has("refresh"));
    EXPECT_EQ(Requests("revoke"), 2) << "the failed attempt and the one that went through";
    EXPECT_EQ(count("users"), "0");
    EXPECT_EQ(count("discord_tokens"), "0");
    EXPECT_EQ(count("user_sessions"), "0");

    // The page the browser is sent to shows the toast once.
    auto home = visitor_.Get(base_ + "/");
    EXPECT_THAT(home.body, HasSubstr("Account deleted"));
    EXPECT_THAT(home.body, HasSubstr(kLoggedOut));
    EXPECT_THAT(visitor_.Get(base_ + "/").body, Not(HasSubstr("Account deleted")));
    visitor_.jar = signedIn;
    EXPECT_THAT(visitor_.Get(base_ + "/").body, HasSubstr(kLoggedOut));
    EXPECT_EQ(visitor_.Get(base_ + "/account").status, 401);
}

TEST_F(SiteSignIn, NoLinkOfAPageLeadsToANotFound) {
    Register(base_ + "/", "", "ferris");
    std::set<std::string> seen, queue{"/"};
    while (!queue.empty()) {
        std::string path = *queue.begin();
        queue.erase(queue.begin());
        if (!seen.insert(path).second) continue;
        auto res = visitor_.Get(base_ + path);
        EXPECT_NE(res.status, 404) << path;
        const std::string mark = "href=\"";
        for (auto at = res.body.find(mark); at != std::string::npos; at = res.body.find(mark, at + 1)) {
            auto start = at + mark.size();
            std::string href = res.body.substr(start, res.body.find('"', start) - start);
            // Pages of this site; "/logout" and "/login" act rather than show.
            if (href.starts_with("/") && !href.starts_with("//") && href != "/logout" && href != "/login") {
                queue.insert(href);
            }
        }
    }
    for (const char* page : {"/profile", "/account", "/about"}) EXPECT_TRUE(seen.contains(page)) << page;
}

}  // namespace
}  // namespace e2e
