// The site rides out a database restart: while PostgreSQL is away requests get an
// error answer, and once it is back the same process serves again.

#include <gmock/gmock.h>

#include "tests/e2e/fixture_test.hpp"

namespace e2e {
namespace {

using ::testing::HasSubstr;

class Outage : public Site {};

TEST_F(Outage, ServesAgainAfterTheDatabaseComesBack) {
    // The relay plays the database server: stopping it drops every connection and
    // refuses new ones, as a stopped server does.
    auto relay = pg::testing::Relay::Start(pgs_.Host, static_cast<std::uint16_t>(std::stoi(pgs_.Port)));
    ASSERT_TRUE(relay.has_value()) << relay.error().Message();
    env_["DB_HOST"] = "127.0.0.1";
    env_["DB_PORT"] = std::to_string((*relay)->Port());
    StartVelmora();
    ASSERT_EQ(visitor_.Get(base_ + "/").status, 200);

    (*relay)->Stop();
    // A request that finds an idle connection learns of the outage only at its first
    // statement and is served anonymously; once the pool has to connect, the answer is 503.
    bool refused = false;
    for (int i = 0; i < 10 && !refused; ++i) {
        auto res = visitor_.Get(base_ + "/");
        EXPECT_TRUE(res.status == 200 || res.status == 503) << "request " << i << ": " << res.status;
        refused = res.status == 503;
    }
    EXPECT_TRUE(refused) << "no request noticed the outage";
    EXPECT_EQ(visitor_.Get(base_ + "/test").status, 503);
    // Files that skip authentication need no database.
    EXPECT_EQ(visitor_.Get(base_ + "/static/css/output.css").status, 200);
    EXPECT_FALSE(velmora_.Exited()) << Log();

    ASSERT_TRUE((*relay)->Resume());
    int status = 0;
    // A connection broken by the outage may cost one more failed request; a few tries, then give up.
    for (int i = 0; i < 50 && status != 200; ++i) {
        status = visitor_.Get(base_ + "/").status;
        if (status != 200) std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(status, 200) << Log();
    EXPECT_THAT(Log(), HasSubstr("Unable to start transaction"));
    EXPECT_THAT(visitor_.Get(base_ + "/test").body, HasSubstr("<!doctype html>"));
    EXPECT_FALSE(velmora_.Exited());
    EXPECT_EQ(StopVelmora(), 0) << Log();
}

}  // namespace
}  // namespace e2e
