/*
 * Builds the site's settings from one source, the test server's settings and the scratch
 * database's name, in two forms: environment variables for a separate process and a db::Config for
 * code in the test's own. Both pass on a failure to get either. UseDiscord is applied afterwards
 * to an environment already built.
 */
#include "tests/support/site_env.hpp"

#include <charconv>

#include "platform/pg/testing.hpp"

namespace velmora::testing {

namespace {

struct Scratch {
    pg::testing::Settings server;
    std::string name;
};

errors::Result<Scratch> scratch() {
    auto s = pg::testing::SettingsFromEnv();
    if (!s) return errors::Fail(s.error());
    auto name = pg::testing::ScratchDatabase();
    if (!name) return errors::Fail(name.error());
    return Scratch{*s, *name};
}

}  // namespace

errors::Result<Environment> SiteEnvironment(const SiteOptions& opts) {
    auto db = scratch();
    if (!db) return errors::Fail(db.error());
    Environment env = {
        {"DB_HOST", db->server.Host},
        {"DB_PORT", db->server.Port},
        {"DB_USER", db->server.User},
        {"DB_PASSWORD", db->server.Password},
        {"DB_NAME", db->name},
        {"DB_SSL", db->server.SSL},
        {"ZORVAUTH_SECRET_KEY", "test-secret-key-test-secret-key-test"},
        {"DISCORD_CLIENT_ID", kDiscordClientID},
        {"DISCORD_CLIENT_SECRET", kDiscordClientSecret},
        {"DISCORD_REDIRECT_PATH", "auth/callback"},
        {"OAUTH_PRIVATE_KEY", "test-oauth-key-test-oauth-key-test-oauth"},
    };
    env.emplace("ZORVAUTH_TRUSTED_HOST", !opts.Origin.empty()
                                             ? opts.Origin
                                             : "http://127.0.0.1:" + std::to_string(opts.Port ? opts.Port : 3000));
    if (opts.Port != 0) env.emplace("ZORV_PORT", std::to_string(opts.Port));
    if (!opts.LogLevel.empty()) {
        env.emplace("LOG_LEVEL", opts.LogLevel);
        env.emplace("NO_COLOR", "1");
    }
    return env;
}

// Assigns rather than emplaces, so a later call replaces an earlier address; SiteEnvironment sets
// neither variable.
void UseDiscord(Environment& env, const std::string& url) {
    env["DISCORD_API_URL"] = url;
    env["DISCORD_WEB_URL"] = url;
}

errors::Result<db::Config> ScratchDBConfig() {
    auto db = scratch();
    if (!db) return errors::Fail(db.error());
    db::Config cfg;
    cfg.Host = db->server.Host;
    const auto& port = db->server.Port;
    // The port arrives as text: an empty one, one not starting with a number or one too large for
    // cfg.Port fails here, before any connection is tried.
    if (std::from_chars(port.data(), port.data() + port.size(), cfg.Port).ec != std::errc{}) {
        return errors::Fail(errors::New("DB_PORT is not a port: " + port));
    }
    cfg.User = db->server.User;
    cfg.Password = db->server.Password;
    cfg.DB = db->name;
    cfg.SSL = db->server.SSL;
    return cfg;
}

}  // namespace velmora::testing
