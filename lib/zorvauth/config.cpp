/*
 * Builds the authenticator's settings from environment variables. ConfigFromEnv reads them in turn
 * and stops at the first that is missing or out of range, so a caller gets either a complete
 * Config or one error. ConfigIntegration passes that function on as its loader.
 */
#include "lib/zorvauth/config.hpp"

#include <memory>

#include "lib/env/env.hpp"

namespace zorvauth {

errors::Result<Config> ConfigFromEnv() {
    Config cfg;
    cfg.SSL = env::Bool("ZORVAUTH_SSL", false);
    cfg.TrustedHost = env::String("ZORVAUTH_TRUSTED_HOST", "");
    // The later test rejects an empty host too; this one runs first so that the message names SSL
    // as the cause.
    if (cfg.SSL && cfg.TrustedHost.empty()) {
        return errors::Fail(errors::New("SSL is enabled but no ZORVAUTH_TRUSTED_HOST is set"));
    }
    cfg.LandingPage = env::String("ZORVAUTH_LANDING_PAGE", "/profile");
    cfg.DatabaseType = env::String("ZORVAUTH_DATABASE_TYPE", "postgres");
    cfg.DatabaseVersion = env::String("ZORVAUTH_DATABASE_VERSION", "15");
    cfg.JWTTableName = env::String("ZORVAUTH_JWT_TABLE_NAME", "jwtblacklist");
    // Serving needs the site's address (the Discord client builds its redirect from it).
    if (cfg.TrustedHost.empty()) return errors::Fail(errors::New("Envar not set: ZORVAUTH_TRUSTED_HOST"));
    // Called only to validate: the parsed URL is dropped and cfg keeps the text read above.
    if (auto u = env::HTTPURL("ZORVAUTH_TRUSTED_HOST", ""); !u) return errors::Fail(u.error());
    auto key = env::Secret("ZORVAUTH_SECRET_KEY");
    if (!key) return errors::Fail(key.error());
    cfg.SecretKey = *key;
    // The tuples share one list, so all three must deduce the same type: each default stays a
    // plain int and each bound an int64.
    for (auto [name, def, max, field] :
         {std::tuple{"ZORVAUTH_ACCESS_TOKEN_EXPIRY", 5, kMaxAccessMinutes, &cfg.AccessTokenExpiry},
          std::tuple{"ZORVAUTH_REFRESH_TOKEN_EXPIRY", 1440, kMaxRefreshMinutes, &cfg.RefreshTokenExpiry},
          std::tuple{"ZORVAUTH_TOKEN_FRESH_TIME", 5, kMaxAccessMinutes, &cfg.TokenFreshTime}}) {
        auto v = env::IntInRange(name, def, 0, max);
        if (!v) return errors::Fail(v.error());
        *field = *v;
    }
    return cfg;
}

// VELMORA_PACKAGE_DIR is set for this file by its CMakeLists.txt: the source folder at build time.
ConfigIntegration::ConfigIntegration()
    : NamedIntegration(
          "ZORVAuth", [] { return tolvane::LoadShared(ConfigFromEnv); }, VELMORA_PACKAGE_DIR) {}

}  // namespace zorvauth
