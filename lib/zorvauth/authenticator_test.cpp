/*
 * Runs the authenticator end to end against the real database described by the DB_* environment.
 * Tests obtain cookies from Site::LoginCookies, send them with Site::Request, and judge the result
 * by status, body, Set-Cookie headers, log text and the number of rows in the revocation table.
 * The fixture tests share the setup of one started Site with one known user. The
 * AuthenticatorSetUp tests build their own Site, because they need a failing transaction opener, a
 * changed environment or a direct call to NewAuthenticator.
 */
#include "lib/zorvauth/authenticator.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "lib/zorvauth/fixture_test.hpp"

namespace {

using authtest::Cookies;
using authtest::Site;
using authtest::TestUser;

// The handler answers "<name> <fresh until>"; the clock may tick between the request
// and the reading around it, so the time is checked against that window.
MATCHER_P3(BodyOf, name, earliest, latest, "") {
    // The trailing space belongs to the prefix, so "alice" does not match a body that starts with
    // "alice2", and "anonymous" fails here without any number parsing.
    const std::string prefix = std::string(name) + " ";
    if (!arg.starts_with(prefix)) return false;
    // std::stoll throws when no number follows the name or when it overflows; either counts as a
    // mismatch instead of an exception escaping from the matcher.
    try {
        std::int64_t t = std::stoll(arg.substr(prefix.size()));
        return t >= earliest && t <= latest;
    } catch (...) {
        return false;
    }
}

// GoogleTest builds a new fixture object for each test, so each has its own Site and log. Checks
// that compare Revoked() with a fixed number rely on starting from zero.
class Authenticator : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test reaches the
        // still empty site pointer.
        ASSERT_FALSE(authtest::env("DB_HOST").empty()) << "run through scripts/test, which provides DB_*";
        site = std::make_unique<Site>(authtest::envConninfo());
        site->AddUser(1, "alice");
        site->Start(site->Settings());
    }
    std::unique_ptr<Site> site;
    // Id and name match the row added in SetUp. Tokens are accepted only for an id that has a row,
    // as the test with user 99 shows.
    const TestUser alice{1, "alice"};
};

TEST_F(Authenticator, RequestsWithoutCookiesStayAnonymous) {
    auto home = site->Request("GET", "/");
    EXPECT_EQ(home.status, 200);
    EXPECT_EQ(home.body, "anonymous");
    EXPECT_TRUE(home.header.Values("Set-Cookie").empty());
    EXPECT_NE(site->log->String().find("Failed to authenticate user"), std::string::npos);
    EXPECT_NE(site->log->String().find("No token strings provided"), std::string::npos);

    auto priv = site->Request("GET", "/private");
    EXPECT_EQ(priv.status, 401);
    EXPECT_EQ(priv.body, "error page 401 Please login to view this page");
    // An anonymous visit to a login-only page is the visitor's everyday event: a debug line.
    const std::string logged = site->log->String();
    // Only the first occurrence is examined; the ASSERT that follows keeps npos out of the slicing
    // below.
    const auto at = logged.find("Login required");
    ASSERT_NE(at, std::string::npos) << logged;
    // Cuts out the whole log line around the match. With newlines at 10 and 40 and the match at
    // 20, it takes 30 characters from 11, which includes the closing newline. If the match is on
    // the first line, rfind gives npos, and the unsigned wraparound makes the start 0 and the
    // length still right.
    const std::string line = logged.substr(logged.rfind('\n', at) + 1, logged.find('\n', at) - logged.rfind('\n', at));
    EXPECT_NE(line.find("DBG"), std::string::npos) << line;

    auto login = site->Request("GET", "/login");
    EXPECT_EQ(login.status, 200);
    EXPECT_EQ(login.body, "login page");
}

TEST_F(Authenticator, ValidAccessTokenIdentifiesTheUser) {
    Cookies c = site->LoginCookies(alice, true);

    const std::int64_t loggedIn = authtest::nowUnix();
    auto home = site->Request("GET", "/", c);
    EXPECT_THAT(home.body, BodyOf("alice", loggedIn + 300, authtest::nowUnix() + 300)) << "fresh for five minutes";
    // A valid access token is used as it is: no new pair is issued, so no cookies are set.
    EXPECT_TRUE(home.header.Values("Set-Cookie").empty());

    EXPECT_EQ(site->Request("GET", "/private", c).body, "private");
    auto login = site->Request("GET", "/login", c);
    EXPECT_EQ(login.status, 302);
    EXPECT_EQ(login.header.Get("Location"), "/profile");
    // Three requests with the same cookies leave no revoked row, so ordinary use does not consume
    // the tokens.
    EXPECT_EQ(site->Revoked(), 0);
}

TEST_F(Authenticator, ExpiredAccessIsRenewedFromTheRefreshToken) {
    struct Case {
        const char* name;
        bool rememberMe;
        bool expiredAccess;  // else no access cookie at all
    };
    // The two cases also cover both lifetimes: with rememberMe the renewed cookies carry Expires
    // and the token's TTL is "exp"; without it there is no Expires and the TTL is "session". The
    // renewal has to carry this choice over from the old refresh token.
    for (Case c : {Case{"expired access", true, true}, Case{"refresh cookie only", false, false}}) {
        Cookies login = site->LoginCookies(alice, c.rememberMe);
        Cookies sent{c.expiredAccess ? site->ExpiredAccess(1) : "", login.refresh};
        // The second case starts with the row the first one left behind, so the check below
        // compares with this count and not with a fixed number.
        std::int64_t before = site->Revoked();

        const std::int64_t sentAt = authtest::nowUnix();
        auto res = site->Request("GET", "/", sent);
        // The window has no 300 seconds added, unlike after a login: a renewed token's freshness
        // ends at the moment it is issued. The visitor is identified but does not count as
        // recently logged in.
        EXPECT_THAT(res.body, BodyOf("alice", sentAt, authtest::nowUnix())) << c.name << ": not fresh";
        auto set = authtest::setCookies(res);
        ASSERT_EQ(set.size(), 2u) << c.name;
        for (const auto& [name, value] : set) {
            EXPECT_EQ(value.find("Expires=") != std::string::npos, c.rememberMe) << c.name << " " << value;
            EXPECT_NE(value.find("HttpOnly; SameSite=Lax"), std::string::npos) << value;
        }
        Cookies renewed{authtest::cookieValue(set["access"]), authtest::cookieValue(set["refresh"])};
        auto at = site->ValidateAccess(renewed.access);
        ASSERT_TRUE(at) << at.error().Message();
        EXPECT_EQ(at->Fresh, at->IAT);
        EXPECT_EQ(at->TTL, c.rememberMe ? "exp" : "session");

        // The presented refresh token is now revoked, and only it.
        std::string oldJTI(Site::Claims(login.refresh).at("jti").as_string());
        EXPECT_EQ(site->Revoked(), before + 1);
        EXPECT_EQ(site->Revoked(fmt::format("jti = '{}' AND sub = 1", oldJTI)), 1);

        // Presented again it leaves the request anonymous; the new pair works.
        auto replay = site->Request("GET", "/", Cookies{"", login.refresh});
        EXPECT_EQ(replay.body, "anonymous") << c.name;
        EXPECT_TRUE(replay.header.Values("Set-Cookie").empty());
        EXPECT_NE(site->log->String().find("auth.tokenGenerator.ValidateRefresh: Token has been revoked"),
                  std::string::npos);
        EXPECT_EQ(site->Request("GET", "/private", renewed).body, "private");
    }
}

// A refresh token can be spent once, even when several requests present it at the same moment. The
// losers still get status 200, but as anonymous visitors.
TEST_F(Authenticator, ConcurrentRefreshesOfOneTokenLetOneWin) {
    constexpr int kRequests = 4;
    for (int round = 0; round < 5; ++round) {
        Cookies sent{"", site->LoginCookies(alice, true).refresh};
        // Sized before the threads start, so each thread writes only its own element and no lock
        // is needed; the results are read after the joins.
        std::vector<http::ClientResponse> results(kRequests);
        // Holds every thread until all four have arrived, so the requests overlap as much as
        // possible. The count must equal the number of threads, or arrive_and_wait would never
        // return.
        std::barrier start(kRequests);
        std::vector<std::thread> threads;
        for (int i = 0; i < kRequests; ++i) {
            // The index is captured by value because the loop changes it while threads run;
            // everything else is captured by reference and outlives the joins.
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                results[i] = site->Request("GET", "/", sent);
            });
        }
        for (auto& t : threads) t.join();
        int identified = 0;
        for (const auto& r : results) {
            EXPECT_EQ(r.status, 200);
            if (r.body != "anonymous") ++identified;
        }
        EXPECT_EQ(identified, 1) << "round " << round;
    }
}

TEST_F(Authenticator, LogoutRevokesBothTokensAndDeletesTheirCookies) {
    Cookies c = site->LoginCookies(alice, true);
    auto res = site->Request("POST", "/logout", c);
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.body, "bye");
    auto set = authtest::setCookies(res);
    // An empty value with a past Expires and Max-Age=0 is how a browser is told to drop a cookie.
    EXPECT_EQ(set["access"], "access=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; HttpOnly");
    EXPECT_EQ(set["refresh"], "refresh=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; HttpOnly");
    // One row for the access token and one for the refresh token.
    EXPECT_EQ(site->Revoked(), 2);

    // The same cookies sent again no longer identify anyone, so the deletion does not depend on
    // the browser obeying it.
    EXPECT_EQ(site->Request("GET", "/", c).body, "anonymous");
    EXPECT_EQ(site->Request("POST", "/logout", c).status, 401);
}

TEST_F(Authenticator, LogoutNeedsTheAccessTokenOnly) {
    // Only the refresh cookie: the middleware renews the pair (revoking the old
    // refresh token), but Logout itself finds no access token and revokes nothing.
    Cookies c = site->LoginCookies(alice, false);
    auto res = site->Request("POST", "/logout", Cookies{"", c.refresh});
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body,
              "Logout failed: auth.getTokens: tokenGenerator.ValidateAccess: Access token string not provided\n");
    // The single row is the old refresh token, revoked by the renewal before Logout ran.
    EXPECT_EQ(site->Revoked(), 1);

    // A refresh token that does not validate does not keep the visit open: the access
    // token goes, and both cookies.
    Cookies fresh = site->LoginCookies(alice, false);
    res = site->Request("POST", "/logout", Cookies{fresh.access, "garbage"});
    EXPECT_EQ(res.status, 200) << res.body;
    // One row from the first half plus the access token revoked here; the garbage string adds
    // none.
    EXPECT_EQ(site->Revoked(), 2);
    EXPECT_EQ(site->Request("GET", "/", Cookies{fresh.access, ""}).body, "anonymous");
}

// The tokens are genuine but their user 99 has no row. The first request takes the access path and
// the second the renewal path.
TEST_F(Authenticator, TokensOfAMissingUserAreNotAccepted) {
    Cookies c = site->LoginCookies(TestUser{99, "ghost"}, true);
    EXPECT_EQ(site->Request("GET", "/", c).body, "anonymous");
    EXPECT_EQ(site->Request("GET", "/", Cookies{"", c.refresh}).body, "anonymous");
    EXPECT_NE(site->log->String().find("no user matching JWT in database"), std::string::npos);
    EXPECT_NE(site->log->String().find("auth.refreshAuthTokens: no user matching JWT in database"), std::string::npos);
    // A renewal that fails for want of a user leaves the presented refresh token unrevoked.
    EXPECT_EQ(site->Revoked(), 0);
}

TEST_F(Authenticator, IgnoredPathsOpenNoTransaction) {
    // The site counts the transactions it opens, which shows that an ignored path is skipped
    // before any database work, not just answered anonymously.
    int before = site->opened;
    Cookies c = site->LoginCookies(alice, true);
    EXPECT_EQ(site->Request("GET", "/static/skip", c).body, "anonymous");
    // The query string plays no part in the match: only the path is compared with the list.
    EXPECT_EQ(site->Request("GET", "/static/skip?v=1", c).body, "anonymous");
    EXPECT_EQ(site->opened, before);
    EXPECT_NE(site->Request("GET", "/static/other", c).body, "anonymous");
    EXPECT_EQ(site->opened, before + 1);

    // An invalid list is refused whole and the old one stays.
    auto st = site->auth->IgnorePaths({"/a", "/static/x?v=1"});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "Invalid path: '/static/x?v=1'");
    // A full URL, a host-relative URL and a path with a fragment are each refused; entries have to
    // be plain paths.
    for (const char* bad : {"http://h/x", "//host/x", "/x#f"}) EXPECT_FALSE(site->auth->IgnorePaths({bad})) << bad;
    EXPECT_EQ(site->Request("GET", "/static/skip", c).body, "anonymous");
    EXPECT_EQ(site->opened, before + 1);
}

TEST_F(Authenticator, CurrentModelWithoutAValue) {
    EXPECT_FALSE(site->auth->CurrentModel(context::Background()));
    // The key is right but the value is an int, so the lookup must report no model instead of
    // misreading it.
    auto other = context::WithValue(context::Background(), zorvauth::AuthenticatedModelKey(), 42);
    EXPECT_FALSE(site->auth->CurrentModel(other));
    // Loader returns a function that finds the user in a context under the same key, so a
    // hand-made context is enough here.
    auto loader = site->auth->Loader();
    auto with = context::WithValue(context::Background(), zorvauth::AuthenticatedModelKey(),
                                   zorvauth::AuthenticatedModel<TestUser>{alice, 0, std::nullopt});
    ASSERT_TRUE(loader(with));
    EXPECT_EQ(loader(with)->Name, "alice");
    EXPECT_EQ(zorvauth::AuthenticatedModelKey().String(), "zorvauth context key authenticated-model");
}

// A transaction of another type than the authenticator's.
class OtherTx : public jwt::DBTransaction {
  public:
    // Commit, Exec and Rollback report success, so the refusal in the mismatch case comes from the
    // transaction's type and not from a failed statement.
    errors::Status Commit() override { return {}; }
    errors::Result<std::int64_t> Exec(std::string_view, const jwt::Args&) override { return 0; }
    errors::Result<std::unique_ptr<jwt::Rows>> Query(std::string_view, const jwt::Args&) override {
        return errors::Fail(errors::New("unused"));
    }
    errors::Status Rollback() override { return {}; }
};

TEST(AuthenticatorSetUp, TransactionFailuresStopTheRequest) {
    ASSERT_FALSE(authtest::env("DB_HOST").empty());
    struct Case {
        const char* name;
        jwt::BeginTX opener;
        int status;
        const char* logged;
        const char* body;  // the handler is never reached
    };
    const Case cases[] = {
        {"mismatch",
         [](const context::Context&) -> errors::Result<std::shared_ptr<jwt::DBTransaction>> {
             // This opener succeeds, so the error only shows when the transaction's type is
             // checked: status 500 with an empty body. The refused opener below yields a 503 with
             // the error page.
             return std::make_shared<OtherTx>();
         },
         500, "Transaction type mismatch", ""},
        {"refused",
         [](const context::Context&) -> errors::Result<std::shared_ptr<jwt::DBTransaction>> {
             return errors::Fail(errors::New("pool closed"));
         },
         503, "Unable to start transaction", "error page 503 Unable to start transaction"},
    };
    for (const Case& c : cases) {
        // A new Site per case gives each its own log, so a message from the first case cannot
        // satisfy the search in the second.
        Site site(authtest::envConninfo());
        // The server's readiness probe passes the middleware too: the opener
        // turns bad once the server is up.
        std::atomic<bool> bad = false;
        auto good = jwt::PGBeginTX(site.pool);
        site.Start(site.Settings(), [&](const context::Context& ctx) { return bad ? c.opener(ctx) : good(ctx); });
        bad = true;
        auto res = site.Request("GET", "/");
        EXPECT_EQ(res.status, c.status) << c.name;
        EXPECT_EQ(res.body, c.body) << c.name;
        EXPECT_NE(site.log->String().find(c.logged), std::string::npos) << site.log->String();
    }
}

TEST(AuthenticatorSetUp, ChecksAndDefaults) {
    ASSERT_FALSE(authtest::env("DB_HOST").empty());
    Site site(authtest::envConninfo());
    zorv::Config zc;
    auto server = *zorv::NewServer(&zc);
    trelk::Config lc;
    auto logger = *trelk::NewLogger(&lc, std::make_shared<trelk::MemoryWriter>());
    auto db = jwt::PGDB(site.pool);
    auto opener = jwt::PGBeginTX(site.pool);
    auto load = site.Loader();
    auto page = Site::ErrorPage();
    zorvauth::Config good = site.Settings();

    using Load = zorvauth::LoadFunc<TestUser, jwt::PGTransaction>;
    // Returns the error message, or an empty string on success, so each check below is a single
    // string comparison.
    auto make = [&](zorvauth::Config* cfg, Load l, std::shared_ptr<zorv::Server> s, jwt::BeginTX b,
                    std::shared_ptr<trelk::Logger> lg, zorv::ErrorPageFunc p, std::shared_ptr<jwt::DB> d) {
        auto a = zorvauth::NewAuthenticator<TestUser, jwt::PGTransaction>(cfg, l, s, b, lg, p, d);
        return a ? std::string() : a.error().Message();
    };
    zorvauth::Config noKey = good;
    noKey.SecretKey = "";
    zorvauth::Config c = good;
    // Every later argument is missing too: the first check decides.
    EXPECT_EQ(make(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              "No function to load model supplied");
    // Each call supplies one argument more than the one before, and the message names the next
    // missing one. This pins the order of the checks: loader, server, opener, logger, page,
    // config, key, database.
    EXPECT_EQ(make(nullptr, load, nullptr, nullptr, nullptr, nullptr, nullptr), "No zorv.Server provided");
    EXPECT_EQ(make(nullptr, load, server, nullptr, nullptr, nullptr, nullptr), "No beginTx function provided");
    EXPECT_EQ(make(nullptr, load, server, opener, nullptr, nullptr, nullptr), "No logger provided");
    EXPECT_EQ(make(nullptr, load, server, opener, logger, nullptr, nullptr), "No ErrorPage provided");
    EXPECT_EQ(make(nullptr, load, server, opener, logger, page, nullptr), "Config is required");
    // The database is missing here as well, so this shows that the key is checked before it.
    EXPECT_EQ(make(&noKey, load, server, opener, logger, page, nullptr), "SecretKey is required");
    EXPECT_EQ(make(&c, load, server, opener, logger, page, nullptr), "No Database provided");

    // Defaults are written back; SSL needs a trusted host.
    zorvauth::Config zero;
    zero.SecretKey = "k";
    zero.SSL = true;
    // Zero numbers and empty strings count as unset and are replaced by the defaults checked
    // below. A negative number is not: it reaches the generator, which rejects it.
    zero.AccessTokenExpiry = zero.RefreshTokenExpiry = zero.TokenFreshTime = 0;
    zero.LandingPage = zero.DatabaseType = zero.DatabaseVersion = "";
    // Uses the site's own table name so that site.Revoked() can look into the table created here;
    // this Site is never started.
    zero.JWTTableName = site.revoked;
    auto a = zorvauth::NewAuthenticator<TestUser, jwt::PGTransaction>(&zero, load, server, opener, logger, page, db);
    ASSERT_TRUE(a) << a.error().Message();
    // Without a trusted host SSL is switched off, in the caller's config as well as in the
    // authenticator, and the host becomes "localhost".
    EXPECT_FALSE(zero.SSL);
    EXPECT_FALSE((*a)->SSL);
    EXPECT_EQ(zero.TrustedHost, "localhost");
    EXPECT_EQ(zero.AccessTokenExpiry, 5);
    EXPECT_EQ(zero.RefreshTokenExpiry, 1440);
    EXPECT_EQ(zero.TokenFreshTime, 5);
    EXPECT_EQ(zero.LandingPage, "/profile");
    EXPECT_EQ((*a)->LandingPage, "/profile");
    EXPECT_EQ(zero.DatabaseType, "postgres");
    EXPECT_EQ(zero.DatabaseVersion, "15");
    auto issued = (*a)->TokenGenerator().NewAccess(1, true, false);
    // Takes the middle of the token's three dot-separated parts. For "aa.bbb.c" the dots are at 2
    // and 6, so it reads 6 - 2 - 1 = 3 characters from 3, "bbb".
    auto claims = boost::json::parse(*encoding::Base64URLDecode(
        issued->Token.substr(issued->Token.find('.') + 1, issued->Token.rfind('.') - issued->Token.find('.') - 1)));
    // The defaulted trusted host ends up as the issuer of the tokens.
    EXPECT_EQ(claims.at("iss"), "localhost");
    EXPECT_EQ(site.Revoked(), 0) << "the revocation table was created";

    zorvauth::Config ssl = good;
    ssl.TrustedHost = "site.example";
    ssl.SSL = true;
    EXPECT_EQ(make(&ssl, load, server, opener, logger, page, db), "");
    EXPECT_TRUE(ssl.SSL);

    zorvauth::Config negative = good;
    negative.AccessTokenExpiry = -1;
    EXPECT_EQ(make(&negative, load, server, opener, logger, page, db),
              "jwt.CreateGenerator: accessExpireAfter must be greater than 0");

    // A database that does not answer.
    auto dead = pg::Pool::Open(authtest::conninfo(std::to_string(authtest::FreePort()), "x"));
    ASSERT_TRUE(dead);
    std::string msg = make(&c, load, server, opener, logger, page, jwt::PGDB(*dead));
    // rfind with position 0 tests for a prefix, since the rest of the message depends on the
    // connection error.
    EXPECT_EQ(msg.rfind("database connection test failed: ", 0), 0u) << msg;
}

TEST(AuthenticatorSetUp, TestRunSkipsTheRevocationTable) {
    ASSERT_FALSE(authtest::env("DB_HOST").empty());
    Site site(authtest::envConninfo());
    // The variable is set only around Start and removed at once, because it belongs to the whole
    // process and would otherwise leave later tests without their table.
    setenv(zorvauth::kTestRunVariable, "1", 1);
    site.Start(site.Settings());
    unsetenv(zorvauth::kTestRunVariable);
    auto row = site.pool->QueryRow(
        context::Background(), "SELECT count(*) FROM information_schema.tables WHERE table_name = $1", {site.revoked});
    EXPECT_EQ(*row->Int64(0), 0);
    // Without the table a presented token cannot be checked, so it is not accepted.
    EXPECT_EQ(site.Request("GET", "/", site.LoginCookies(TestUser{1, "a"}, true)).body, "anonymous");
}

}  // namespace
