#pragma once
// Authenticator settings, read from the environment.

#include <cstdint>
#include <string>

#include "lib/tolvane/integration.hpp"
#include "platform/errors/errors.hpp"

namespace zorvauth {

// Token lifetimes in minutes: a year for access tokens and freshness, ten years for
// refresh tokens, so that every expiry instant stays far inside the clock's range.
inline constexpr std::int64_t kMaxAccessMinutes = 525600;
inline constexpr std::int64_t kMaxRefreshMinutes = 5256000;

struct Config {
    // ENV ZORVAUTH_SSL: Mark the auth cookies secure; needs ZORVAUTH_TRUSTED_HOST (default: false)
    bool SSL = false;
    // ENV ZORVAUTH_TRUSTED_HOST: Site's base address, http(s)://host[:port]: token issuer, OAuth redirect (required)
    std::string TrustedHost;
    // ENV ZORVAUTH_SECRET_KEY: Key that signs the tokens, 32 bytes or more: openssl rand -base64 48 (required)
    std::string SecretKey;
    // ENV ZORVAUTH_ACCESS_TOKEN_EXPIRY: Minutes an access token lives, 0 to 525600, 0 for the default (default: 5)
    std::int64_t AccessTokenExpiry = 5;
    // ENV ZORVAUTH_REFRESH_TOKEN_EXPIRY: Minutes a refresh token lives, 0 to 5256000, 0 for the default (default: 1440)
    std::int64_t RefreshTokenExpiry = 1440;
    // ENV ZORVAUTH_TOKEN_FRESH_TIME: Minutes a login counts as fresh, 0 to 525600, 0 for the default (default: 5)
    std::int64_t TokenFreshTime = 5;
    // ENV ZORVAUTH_LANDING_PAGE: Where logged-in users go from pages meant for logged-out ones (default: /profile)
    std::string LandingPage = "/profile";
    // ENV ZORVAUTH_DATABASE_TYPE: Kind of database that holds the token revocation table (default: postgres)
    std::string DatabaseType = "postgres";
    // ENV ZORVAUTH_DATABASE_VERSION: Version of that database (default: 15)
    std::string DatabaseVersion = "15";
    // ENV ZORVAUTH_JWT_TABLE_NAME: Name of the token revocation table (default: jwtblacklist)
    std::string JWTTableName = "jwtblacklist";
};

errors::Result<Config> ConfigFromEnv();

// Files the settings under "zorvauth", headed "ZORVAuth" in the documentation.
class ConfigIntegration : public tolvane::NamedIntegration {
  public:
    ConfigIntegration();
};

}  // namespace zorvauth
