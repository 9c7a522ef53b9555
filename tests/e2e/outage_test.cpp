// The site rides out a database restart: while PostgreSQL is away requests that need it
// get an error answer, and once it is back the same process serves again.

#include <gmock/gmock.h>

#include "lib/jwt/jwt.hpp"
#include "tests/e2e/fixture_test.hpp"

namespace e2e {
namespace {

using ::testing::HasSubstr;

class Outage : public Site {};

TEST_F(Outage, ServesAgainAfterTheDatabaseComesBack) {
    // The relay plays the database server: stopping it drops every connection and
    // refuses new ones, as a stopped server does.
    auto relay = pg::testing::Relay::Start(env_["DB_HOST"], static_cast<std::uint16_t>(std::stoi(env_["DB_PORT"])));
    ASSERT_TRUE(relay.has_value()) << relay.error().Message();
    env_["DB_HOST"] = "127.0.0.1";
    env_["DB_PORT"] = std::to_string((*relay)->Port());
    StartVelmora();
    // A token signed as the site signs: checking it takes the database.
    auto gen = jwt::CreateGenerator(jwt::GeneratorConfig{.AccessExpireAfter = 5,
                                                         .RefreshExpireAfter = 60,
                                                         .FreshExpireAfter = 5,
                                                         .TrustedHost = base_,
                                                         .SecretKey = env_["ZORVAUTH_SECRET_KEY"],
                                                         .DB = nullptr,
                                                         .DBType = {"postgres", "15"},
                                                         .TableConfig = {}},
                                    {});
    ASSERT_TRUE(gen) << gen.error().Message();
    auto access = (*gen)->NewAccess(1, false, false);
    ASSERT_TRUE(access) << access.error().Message();
    const std::map<std::string, std::string> token{{"Cookie", "access=" + access->Token}};
    ASSERT_EQ(visitor_.Get(base_ + "/").status, 200);
    ASSERT_EQ(visitor_.Get(base_ + "/", token).status, 200);

    (*relay)->Stop();
    // A request with no token sends no statement and is served without the database;
    // one whose token has to be checked gets 503.
    EXPECT_EQ(visitor_.Get(base_ + "/").status, 200);
    EXPECT_EQ(visitor_.Get(base_ + "/test").status, 200);
    EXPECT_EQ(visitor_.Get(base_ + "/", token).status, 503);
    EXPECT_EQ(visitor_.Get(base_ + "/test", token).status, 503);
    // Files that skip authentication need no database.
    EXPECT_EQ(visitor_.Get(base_ + "/static/css/output.css").status, 200);
    EXPECT_FALSE(velmora_.Exited()) << Log();

    ASSERT_TRUE((*relay)->Resume());
    int status = 0;
    // A connection broken by the outage may cost one more failed request; a few tries, then give up.
    for (int i = 0; i < 50 && status != 200; ++i) {
        status = visitor_.Get(base_ + "/", token).status;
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
