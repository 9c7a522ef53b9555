// The site rides out a database restart: while PostgreSQL is away requests that need it
// get an error answer, and once it is back the same process serves again.

#include <gmock/gmock.h>

#include "tests/e2e/fixture_test.hpp"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kMaintenance = "The server is currently down for maintenance and should be back soon. =)";

class Outage : public Site {
  protected:
    // Puts the relay between the site and PostgreSQL; the site is not started yet.
    std::unique_ptr<pg::testing::Relay> Relayed() {
        auto relay = pg::testing::Relay::Start(env_["DB_HOST"], static_cast<std::uint16_t>(std::stoi(env_["DB_PORT"])));
        EXPECT_TRUE(relay.has_value()) << relay.error().Message();
        if (!relay) return nullptr;
        env_["DB_HOST"] = "127.0.0.1";
        env_["DB_PORT"] = std::to_string((*relay)->Port());
        return std::move(*relay);
    }

    // Polls `path` until it answers `status` (or gives up after kPatience); the last answer.
    http::ClientResponse Await(const std::string& path, int status,
                               const std::map<std::string, std::string>& headers = {}) {
        http::ClientResponse res;
        for (auto until = Clock::now() + kPatience; Clock::now() < until; std::this_thread::sleep_for(100ms)) {
            res = visitor_.Get(base_ + path, headers);
            if (res.status == status) break;
        }
        return res;
    }
};

TEST_F(Outage, ServesAgainAfterTheDatabaseComesBack) {
    // The relay plays the database server: stopping it drops every connection and
    // refuses new ones, as a stopped server does.
    auto relay = Relayed();
    ASSERT_NE(relay, nullptr);
    StartVelmora();
    // A token signed as the site signs: checking it takes the database.
    const std::map<std::string, std::string> token{{"Cookie", "access=" + AccessToken(1)}};
    ASSERT_EQ(visitor_.Get(base_ + "/").status, 200);
    ASSERT_EQ(visitor_.Get(base_ + "/", token).status, 200);

    relay->Stop();
    // A request with no token sends no statement and is served without the database;
    // one whose token has to be checked gets 503.
    EXPECT_EQ(visitor_.Get(base_ + "/").status, 200);
    EXPECT_EQ(visitor_.Get(base_ + "/test").status, 200);
    EXPECT_EQ(visitor_.Get(base_ + "/", token).status, 503);
    EXPECT_EQ(visitor_.Get(base_ + "/test", token).status, 503);
    // Files that skip authentication need no database.
    EXPECT_EQ(visitor_.Get(base_ + "/static/css/output.css").status, 200);
    EXPECT_FALSE(velmora_.Exited()) << Log();

    ASSERT_TRUE(relay->Resume());
    int status = 0;
    // A connection broken by the outage may cost one more failed request; a few tries, then give up.
    for (int i = 0; i < 50 && status != 200; ++i) {
        status = visitor_.Get(base_ + "/", token).status;
        if (status != 200) std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(status, 200) << Log();
    EXPECT_TRUE(velmora_.WaitFor("Unable to start transaction", kPatience)) << Log();
    EXPECT_THAT(visitor_.Get(base_ + "/test").body, HasSubstr("<!doctype html>"));
    EXPECT_FALSE(velmora_.Exited());
    EXPECT_EQ(StopVelmora(), 0) << Log();
}

// While the database is away the site says so: a signed-in page gets the maintenance page,
// an HTMX request the error modal, readiness turns 503 with the reason, and the answer,
// the page's reference and the log entry share one request id.
TEST_F(Outage, TheSiteSaysItIsDownAndReadinessFollowsTheDatabase) {
    auto relay = Relayed();
    ASSERT_NE(relay, nullptr);
    env_["DB_STORE"] = "postgres";
    MigrateUp();
    StartVelmora();
    const std::map<std::string, std::string> token{{"Cookie", "access=" + AccessToken(1)}};
    auto ready = visitor_.Get(base_ + "/readyz");
    EXPECT_EQ(ready.status, 200) << ready.body;
    EXPECT_EQ(visitor_.Get(base_ + "/healthz").status, 200);

    relay->Stop();
    auto page = visitor_.Get(base_ + "/", {{"Cookie", "access=" + AccessToken(1)}, {"X-Request-Id", "probe-42.a"}});
    EXPECT_EQ(page.status, 503);
    EXPECT_EQ(page.header.Get("X-Request-Id"), "probe-42.a");
    EXPECT_THAT(page.body, HasSubstr(kMaintenance));
    EXPECT_THAT(page.body, HasSubstr("ref probe-42.a"));
    EXPECT_THAT(page.body, Not(HasSubstr("pg:"))) << "the cause stays in the log";
    ASSERT_TRUE(velmora_.WaitFor("request_id=probe-42.a", kPatience)) << Log();

    auto htmx = visitor_.Get(base_ + "/test", {{"Cookie", "access=" + AccessToken(1)}, {"HX-Request", "true"}});
    EXPECT_EQ(htmx.status, 503);
    EXPECT_EQ(htmx.body, "");
    const std::string id = htmx.header.Get("X-Request-Id");
    EXPECT_EQ(id.size(), 32u) << "a new id for a request that brought none";
    EXPECT_EQ(htmx.header.Get("HX-Trigger"),
              std::string(R"({"showErrorModal":{"code":503,"title":"Service Unavailable","message":")") + kMaintenance +
                  R"(","details":"ref )" + id + R"("}})");

    // An id that is not of a sane form is replaced, not echoed.
    auto odd = visitor_.Get(base_ + "/healthz", {{"X-Request-Id", "a b<script>"}});
    EXPECT_EQ(odd.header.Get("X-Request-Id").size(), 32u);

    ready = Await("/readyz", 503);
    EXPECT_EQ(ready.status, 503);
    EXPECT_THAT(ready.body, HasSubstr("not ready: database")) << ready.body;
    EXPECT_EQ(visitor_.Get(base_ + "/healthz").status, 200) << "liveness is not the database's";

    // The shared session store is the database too: the sign-in pages say the same.
    auto login = visitor_.Get(base_ + "/login");
    EXPECT_EQ(login.status, 503) << login.body;
    EXPECT_THAT(login.body, HasSubstr(kMaintenance));

    ASSERT_TRUE(relay->Resume());
    EXPECT_EQ(Await("/readyz", 200).status, 200);
    EXPECT_EQ(Await("/", 200, token).status, 200);
    EXPECT_EQ(StopVelmora(), 0) << Log();
}

// A database that does not answer within the request's deadline (here a lock on the users)
// is not a reason to treat a signed-in visitor as anonymous; a bad token still is.
TEST_F(Outage, AStallPastTheDeadlineAnswers503WhileABadTokenStaysAnonymous) {
    StartVelmora();
    auto pool = pg::testing::ScratchPool();
    ASSERT_TRUE(pool) << pool.error().Message();
    auto added = (*pool)->Exec(context::Background(),
                               "INSERT INTO users (id, username, created_at, discord_id) "
                               "VALUES (7001, 'stalled', 0, '7001') ON CONFLICT DO NOTHING");
    ASSERT_TRUE(added) << added.error().Message();
    const std::map<std::string, std::string> signedIn{{"Cookie", "access=" + AccessToken(7001)}};
    ASSERT_THAT(visitor_.Get(base_ + "/", signedIn).body, HasSubstr("stalled"));

    auto lock = (*pool)->Begin(context::Background());
    ASSERT_TRUE(lock) << lock.error().Message();
    ASSERT_TRUE(lock->Exec("LOCK TABLE users IN ACCESS EXCLUSIVE MODE")) << "lock";
    auto stalled = visitor_.Get(base_ + "/", signedIn);
    EXPECT_EQ(stalled.status, 503) << stalled.body;
    EXPECT_THAT(stalled.body, HasSubstr(kMaintenance));
    EXPECT_THAT(stalled.header.Values("Set-Cookie"), ::testing::IsEmpty()) << "the cookies are the visitor's still";
    auto bad = visitor_.Get(base_ + "/", {{"Cookie", "access=not.a.token"}});
    EXPECT_EQ(bad.status, 200) << bad.body;
    auto profile = visitor_.Get(base_ + "/profile", {{"Cookie", "access=not.a.token"}});
    EXPECT_EQ(profile.status, 401);
    ASSERT_TRUE(lock->Rollback());

    EXPECT_THAT(visitor_.Get(base_ + "/", signedIn).body, HasSubstr("stalled"));
    EXPECT_TRUE(velmora_.WaitFor("deadline", kPatience)) << Log();
    EXPECT_EQ(StopVelmora(), 0) << Log();
}

// A database that stalls (connections open, nothing answered) turns readiness 503 within the
// check's own short deadline, well before a request's 10 s, and 200 once it answers again.
TEST_F(Outage, ReadinessFailsWhileTheDatabaseStallsAndRecovers) {
    auto relay = Relayed();
    ASSERT_NE(relay, nullptr);
    StartVelmora();
    ASSERT_EQ(visitor_.Get(base_ + "/readyz").status, 200) << Log();
    relay->Stall();
    // The answer kept for a second may still be the last good one; the next check times out.
    http::ClientResponse ready;
    for (auto until = Clock::now() + kPatience; Clock::now() < until; std::this_thread::sleep_for(200ms)) {
        const auto asked = Clock::now();
        ready = visitor_.Get(base_ + "/readyz");
        if (ready.status != 200) {
            EXPECT_LT(Clock::now() - asked, 8s) << "the check outlived its deadline";
            break;
        }
    }
    EXPECT_EQ(ready.status, 503) << Log();
    EXPECT_THAT(ready.body, HasSubstr("not ready: database")) << ready.body;
    EXPECT_EQ(visitor_.Get(base_ + "/healthz").status, 200);

    ASSERT_TRUE(relay->Resume());
    EXPECT_EQ(Await("/readyz", 200).status, 200) << Log();
    EXPECT_EQ(StopVelmora(), 0) << Log();
}

// An instance started while PostgreSQL is away comes up anyway: it answers liveness, says it
// is not ready and why, and serves once the database answers.
TEST_F(Outage, ServingStartsBeforeTheDatabaseAndWaitsForIt) {
    auto relay = Relayed();
    ASSERT_NE(relay, nullptr);
    relay->Stop();
    StartVelmoraLive();
    auto ready = visitor_.Get(base_ + "/readyz");
    EXPECT_EQ(ready.status, 503);
    EXPECT_EQ(ready.body, "not ready: waiting for the database\n");
    EXPECT_EQ(visitor_.Get(base_ + "/healthz").status, 200);
    EXPECT_EQ(visitor_.Get(base_ + "/").status, 503);
    ASSERT_TRUE(velmora_.WaitFor("cannot connect to PostgreSQL at 127.0.0.1:" + env_["DB_PORT"], kPatience)) << Log();

    ASSERT_TRUE(relay->Resume());
    ASSERT_TRUE(velmora_.WaitFor("The database answers", kPatience)) << Log();
    // The stand-in lets go of the address and the site takes it: asked before that, a
    // request would find nobody listening for a moment.
    auto listening = [&] {
        std::string log = Log();
        auto first = log.find("Listening for requests");
        return first != std::string::npos && log.find("Listening for requests", first + 1) != std::string::npos;
    };
    for (auto until = Clock::now() + kPatience; !listening() && Clock::now() < until;)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(listening()) << Log();
    EXPECT_EQ(visitor_.Get(base_ + "/readyz").status, 200) << Log();
    EXPECT_EQ(visitor_.Get(base_ + "/").status, 200);
    EXPECT_FALSE(velmora_.Exited());
    EXPECT_EQ(StopVelmora(), 0) << Log();
}

}  // namespace
}  // namespace e2e
