#pragma once
// The settings of a velmora a test runs, pointed at this test process's scratch
// database: as the environment of the binary, and as the database record of the code
// run in-process.

#include <cstdint>
#include <map>
#include <string>

#include "internal/db/config.hpp"
#include "platform/errors/errors.hpp"

namespace velmora::testing {

using Environment = std::map<std::string, std::string>;

// The client the site is registered as at the stand-in Discord.
inline constexpr const char* kDiscordClientID = "test-client";
inline constexpr const char* kDiscordClientSecret = "test-client-secret";

struct SiteOptions {
    // Where visitors reach the site (ZORVAUTH_TRUSTED_HOST); http://127.0.0.1 and the port when empty.
    std::string Origin;
    // The port it listens on (ZORV_PORT); left out when 0.
    std::uint16_t Port = 0;
    // LOG_LEVEL, with NO_COLOR, for a test that reads the log; both left out when empty.
    std::string LogLevel;
};

// DB_* of the test PostgreSQL (scripts/test's) naming this process's scratch database,
// a value for each other required setting, and what `opts` asks for. Fails when there
// is no test PostgreSQL.
errors::Result<Environment> SiteEnvironment(const SiteOptions& opts = {});

// Sends the site's Discord requests and visitors to the stand-in at `url`.
void UseDiscord(Environment& env, const std::string& url);

// The database settings of the scratch database.
errors::Result<db::Config> ScratchDBConfig();

}  // namespace velmora::testing
