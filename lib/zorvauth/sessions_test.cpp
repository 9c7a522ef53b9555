/*
 * Checks the session lineage end to end: most tests log in against a test site backed by a real
 * database, send requests with chosen cookies, and then read the session row, the revocation table
 * or the log to see what was stored. A login creates the row, a refresh replaces the refresh token
 * it accepts, and a revocation makes the access and refresh tokens tied to it useless. Time is not
 * waited for. Tests that depend on it move last_seen_at or rotated_at into the past instead. The
 * user-agent summary is tested on its own, without a site.
 */
#include "lib/zorvauth/sessions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "lib/zorvauth/fixture_test.hpp"

namespace {

using authtest::Cookies;
using authtest::Site;
using authtest::TestUser;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(SummariseUserAgent, NamesBrowserAndSystem) {
    struct Case {
        const char* ua;
        const char* want;
    };
    // Several of these headers name more than one family, so the order in which they are
    // recognised matters. The Edge header also contains Chrome and Safari, the Android one
    // contains Linux, and the iPhone one contains "like Mac OS X". The last two cases have no
    // known system, and the summary then leaves out the "on" part.
    for (Case c : {
             Case{"Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0", "Firefox on Linux"},
             Case{"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                  "Chrome/120.0.0.0 Safari/537.36 Edg/120.0.0.0",
                  "Edge on Windows"},
             Case{"Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) "
                  "Chrome/120.0.0.0 Mobile Safari/537.36",
                  "Chrome on Android"},
             Case{"Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
                  "Version/17.2 Mobile/15E148 Safari/604.1",
                  "Safari on iOS"},
             Case{"Mozilla/5.0 (Macintosh; Intel Mac OS X 14_2) AppleWebKit/605.1.15 (KHTML, like Gecko) "
                  "Version/17.2 Safari/605.1.15",
                  "Safari on macOS"},
             Case{"curl/8.5.0", "curl"},
             Case{"", "Unknown browser"},
         }) {
        EXPECT_EQ(zorvauth::SummariseUserAgent(c.ua), c.want) << c.ua;
    }
}

// Gives each test a fresh site with one user and session support switched on.
class Sessions : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running, so no test goes on with a null
        // site.
        ASSERT_FALSE(authtest::env("DB_HOST").empty()) << "run through scripts/test, which provides DB_*";
        site = std::make_unique<Site>(authtest::envConninfo());
        site->AddUser(1, "alice");
        // Set before Start, as the site is expected to be running with sessions from its first
        // login.
        site->withSessions = true;
        site->Start(site->Settings());
    }

    // The site's /session page answers with the session ID the request was authenticated under, or
    // "none" when its token carries no session.
    std::string sessionOf(const Cookies& c) { return site->Request("GET", "/session", c).body; }

    // The pair a response sets.
    static Cookies renewed(const http::ClientResponse& res) {
        auto set = authtest::setCookies(res);
        return Cookies{authtest::cookieValue(set["access"]), authtest::cookieValue(set["refresh"])};
    }

    // Gives "" for a missing claim, so that a test can assert that a token has no sid. It suits
    // string claims such as sid and jti.
    static std::string claim(const std::string& token, const char* name) {
        auto claims = Site::Claims(token);
        return claims.contains(name) ? std::string(claims.at(name).as_string()) : "";
    }

    // Runs `fn` in a transaction of the site's and commits it.
    template <class F>
    void inTx(F fn) {
        auto tx = site->pool->Begin(context::Background());
        ASSERT_TRUE(tx) << tx.error().Message();
        jwt::PGTransaction ptx(std::move(*tx));
        // A failed ASSERT inside `fn` returns from `fn` alone, so the commit below still runs and
        // so does the rest of the calling test.
        fn(ptx);
        ASSERT_TRUE(ptx.Commit());
    }

    std::unique_ptr<Site> site;
    // Matches the row that SetUp adds; the ID is also what the tests compare user_id with.
    const TestUser alice{1, "alice"};
    static constexpr const char* kFirefox = "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0";
};

// Follows one login through the places that must agree on it: both tokens, the request's own view,
// the table row and the session list.
TEST_F(Sessions, LoginRecordsASessionThatTheTokensCarry) {
    Cookies c = site->LoginCookies(alice, true, kFirefox);
    std::string sid = claim(c.access, "sid");
    ASSERT_FALSE(sid.empty());
    EXPECT_EQ(claim(c.refresh, "sid"), sid);
    EXPECT_EQ(sessionOf(c), sid);
    EXPECT_EQ(site->SessionValue(sid, "user_id"), "1");
    EXPECT_EQ(site->SessionValue(sid, "user_agent"), "Firefox on Linux");
    EXPECT_EQ(site->SessionValue(sid, "client_addr"), "192.0.2.7");
    // The row names the one refresh token that the lineage currently accepts, which after a login
    // is the token just issued.
    EXPECT_EQ(site->SessionValue(sid, "refresh_jti"), claim(c.refresh, "jti"));

    inTx([&](jwt::PGTransaction& tx) {
        auto list = site->auth->ListSessions(tx, 1);
        ASSERT_TRUE(list) << list.error().Message();
        ASSERT_EQ(list->size(), 1u);
        EXPECT_EQ(jwt::ToString((*list)[0].ID), sid);
        EXPECT_EQ((*list)[0].UserAgent, "Firefox on Linux");
    });
}

TEST_F(Sessions, RevokedSessionsStopAtTheirNextRequest) {
    // Three logins of one user make three separate sessions: a is kept, b is revoked by its ID,
    // and c is left for RevokeOtherSessions to find.
    Cookies a = site->LoginCookies(alice, true), b = site->LoginCookies(alice, true),
            c = site->LoginCookies(alice, true);
    std::string sa = sessionOf(a), sb = sessionOf(b);
    ASSERT_NE(sa, sb);

    inTx([&](jwt::PGTransaction& tx) {
        auto done = site->auth->RevokeSession(tx, 1, *jwt::ParseUUID(sb));
        ASSERT_TRUE(done && *done);
        // A session of another user is reported as false rather than as an error, and a's request
        // below shows that it was left active.
        auto other = site->auth->RevokeSession(tx, 2, *jwt::ParseUUID(sa));  // not this user's
        ASSERT_TRUE(other);
        EXPECT_FALSE(*other);
    });
    // The access token has not expired, so this passes only if the session's state is looked up on
    // the request and not just the token's own claims.
    EXPECT_EQ(site->Request("GET", "/", b).body, "anonymous") << "access token of a revoked session";
    EXPECT_EQ(site->Request("GET", "/", Cookies{"", b.refresh}).body, "anonymous") << "its refresh token";
    EXPECT_THAT(site->Request("GET", "/", a).body, StartsWith("alice "));

    inTx([&](jwt::PGTransaction& tx) {
        auto n = site->auth->RevokeOtherSessions(tx, 1, *jwt::ParseUUID(sa));
        ASSERT_TRUE(n) << n.error().Message();
        EXPECT_EQ(*n, 1);  // c; b was revoked already
        auto list = site->auth->ListSessions(tx, 1);
        ASSERT_TRUE(list && list->size() == 1u);
        EXPECT_EQ(jwt::ToString((*list)[0].ID), sa);
    });
    EXPECT_EQ(site->Request("GET", "/", c).body, "anonymous");
    EXPECT_THAT(site->Request("GET", "/", a).body, StartsWith("alice "));

    // Logout ends the session too, not only its two tokens.
    auto out = site->Request("POST", "/logout", a);
    ASSERT_EQ(out.status, 200) << out.body;
    // SessionValue reads as "" while revoked_at is NULL, so a non-empty value means that the
    // session was ended.
    EXPECT_NE(site->SessionValue(sa, "revoked_at"), "");
}

TEST_F(Sessions, LastSeenIsWrittenAtMostOnceAMinute) {
    Cookies c = site->LoginCookies(alice, true);
    std::string sid = sessionOf(c);
    const std::int64_t t = authtest::nowUnix();
    // Thirty seconds old is inside the one-minute limit, so three requests in a row must leave the
    // value exactly as set.
    site->SetSession(sid, fmt::format("last_seen_at = {}", t - 30));
    for (int i = 0; i < 3; ++i) ASSERT_THAT(site->Request("GET", "/", c).body, StartsWith("alice "));
    EXPECT_EQ(site->SessionValue(sid, "last_seen_at"), std::to_string(t - 30)) << "written within the minute";

    site->SetSession(sid, fmt::format("last_seen_at = {}", t - 61));
    ASSERT_THAT(site->Request("GET", "/", c).body, StartsWith("alice "));
    // Sixty-one seconds is past the limit, so one request updates the row. The check is "at least
    // t" because the clock may have moved on since t was read.
    EXPECT_GE(std::stoll(site->SessionValue(sid, "last_seen_at")), t);
}

TEST_F(Sessions, RefreshRotatesAndReuseEndsTheSession) {
    Cookies login = site->LoginCookies(alice, true);
    std::string sid = sessionOf(login);
    // An expired access token forces the request onto the refresh path while the refresh token is
    // still good.
    Cookies first{site->ExpiredAccess(1), login.refresh};

    auto res = site->Request("GET", "/", first);
    ASSERT_THAT(res.body, StartsWith("alice "));
    Cookies next = renewed(res);
    ASSERT_FALSE(next.refresh.empty());
    EXPECT_EQ(claim(next.refresh, "sid"), sid) << "the refresh stays in its session";
    EXPECT_EQ(site->SessionValue(sid, "refresh_jti"), claim(next.refresh, "jti"));
    // The spent token's jti is entered in the revocation table once, in addition to being replaced
    // in the session row.
    EXPECT_EQ(site->Revoked(fmt::format("jti = '{}'", claim(login.refresh, "jti"))), 1);

    // Within the grace window the spent token gets the very pair its first use got.
    auto again = site->Request("GET", "/", first);
    ASSERT_THAT(again.body, StartsWith("alice "));
    EXPECT_EQ(renewed(again).access, next.access);
    EXPECT_EQ(renewed(again).refresh, next.refresh);

    // After the window it is a replay: the whole lineage ends, the new pair included.
    site->SetSession(sid, fmt::format("rotated_at = {}", authtest::nowUnix() - 11));
    auto replay = site->Request("GET", "/", first);
    EXPECT_EQ(replay.body, "anonymous");
    EXPECT_TRUE(authtest::setCookies(replay).empty());
    EXPECT_NE(site->SessionValue(sid, "revoked_at"), "") << "the revocation was committed";
    // The pair issued by the rotation was never misused itself, but it shares the revoked row, so
    // both its access token and its refresh token are refused.
    EXPECT_EQ(site->Request("GET", "/", next).body, "anonymous");
    EXPECT_EQ(site->Request("GET", "/", Cookies{"", next.refresh}).body, "anonymous");
    EXPECT_NE(site->log->String().find("Refresh token reused"), std::string::npos);
}

// A transaction whose commit fails while `fail` is set, after rolling back.
class LosingCommit : public jwt::PGTransaction {
  public:
    // Keeps a reference to the flag, not its value, so a test can let some commits through and
    // make later ones fail with the same transaction factory.
    LosingCommit(pg::Tx tx, const std::atomic<bool>& fail) : PGTransaction(std::move(tx)), fail_(fail) {}
    errors::Status Commit() override {
        if (!fail_) return PGTransaction::Commit();
        (void)Rollback();  // the commit is what fails here
        return errors::Fail(errors::New("connection lost at commit"));
    }

  private:
    const std::atomic<bool>& fail_;
};

// Shows what remains when the revocation of a replayed token cannot be stored: the request is
// still refused, and the log tells the operator that the session was not ended.
TEST(SessionFaults, RevocationOfAReusedTokenThatIsNotCommittedIsLogged) {
    ASSERT_FALSE(authtest::env("DB_HOST").empty());
    Site site(authtest::envConninfo());
    site.AddUser(1, "alice");
    site.withSessions = true;
    std::atomic<bool> fail = false;
    // The second argument supplies the site's transactions, so the commits made while serving
    // requests go through LosingCommit.
    site.Start(site.Settings(),
               [&](const context::Context& ctx) -> errors::Result<std::shared_ptr<jwt::DBTransaction>> {
                   return std::make_shared<LosingCommit>(site.pool->BeginLazy(ctx), fail);
               });
    Cookies login = site.LoginCookies(TestUser{1, "alice"}, true);
    std::string sid = site.Request("GET", "/session", login).body;
    Cookies first{site.ExpiredAccess(1), login.refresh};
    ASSERT_THAT(site.Request("GET", "/", first).body, StartsWith("alice "));

    site.SetSession(sid, fmt::format("rotated_at = {}", authtest::nowUnix() - 11));
    // Switched on only now, because the login and the first rotation above have to be committed
    // for the replay to be recognised.
    fail = true;
    EXPECT_EQ(site.Request("GET", "/", first).body, "anonymous");
    fail = false;
    // The rollback undid the revocation, so the row still looks active although the request was
    // turned away.
    EXPECT_EQ(site.SessionValue(sid, "revoked_at"), "");
    EXPECT_THAT(site.log->String(), HasSubstr(R"(error="connection lost at commit")"));
    EXPECT_THAT(site.log->String(), HasSubstr("Failed to revoke the session of a reused refresh token"));
}

// Several tabs may send the same expired pair at once. One of them rotates the token, and the
// others must get that same new pair instead of being taken for replays.
TEST_F(Sessions, ConcurrentRefreshesAllStaySignedIn) {
    Cookies login = site->LoginCookies(alice, false);
    Cookies sent{site->ExpiredAccess(1), login.refresh};
    constexpr int kTabs = 4;
    std::vector<http::ClientResponse> got(kTabs);
    // Holds the threads until all four have arrived, so that their requests overlap as far as
    // possible.
    std::barrier start(kTabs);
    std::vector<std::thread> tabs;
    for (int i = 0; i < kTabs; ++i) {
        tabs.emplace_back([&, i] {
            start.arrive_and_wait();
            // Each thread writes only its own element and the results are read after the joins, so
            // the vector needs no lock.
            got[i] = site->Request("GET", "/", sent);
        });
    }
    for (auto& t : tabs) t.join();
    for (int i = 0; i < kTabs; ++i) {
        EXPECT_THAT(got[i].body, StartsWith("alice ")) << "tab " << i;
        // Equal refresh tokens show that there was a single rotation. Had each tab rotated in
        // turn, the pairs would differ and only the last would be current.
        EXPECT_EQ(renewed(got[i]).refresh, renewed(got[0]).refresh) << "tab " << i;
    }
    EXPECT_THAT(site->Request("GET", "/", renewed(got[0])).body, StartsWith("alice "));
}

TEST_F(Sessions, TokensFromBeforeSessionsBecomeASessionOfTheirOwn) {
    const auto& gen = site->auth->TokenGenerator();
    // Made straight from the generator without a session, as tokens issued before sessions existed
    // would be.
    Cookies old{gen.NewAccess(1, true, true)->Token, gen.NewRefresh(1, true)->Token};
    ASSERT_EQ(claim(old.access, "sid"), "");
    EXPECT_THAT(site->Request("GET", "/", old).body, StartsWith("alice "));
    EXPECT_EQ(sessionOf(old), "none");

    // The first refresh is where such a login gains a row; until then its access token works
    // without one.
    auto res = site->Request("GET", "/", Cookies{site->ExpiredAccess(1), old.refresh});
    ASSERT_THAT(res.body, StartsWith("alice "));
    Cookies next = renewed(res);
    std::string sid = claim(next.access, "sid");
    EXPECT_EQ(sessionOf(next), sid);
    EXPECT_EQ(site->SessionValue(sid, "user_id"), "1");
    // Unlike a token within a lineage, this one gets no grace window: its second use is refused at
    // once, even straight after the first.
    EXPECT_EQ(site->Request("GET", "/", Cookies{site->ExpiredAccess(1), old.refresh}).body, "anonymous")
        << "the old refresh token is revoked as before";
}

}  // namespace
