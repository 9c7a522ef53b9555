#pragma once
// OAuth state settings, read from the environment.

#include <any>
#include <cstdint>
#include <string>

#include "lib/tolvane/integration.hpp"
#include "platform/errors/errors.hpp"

namespace oauth {

// Sign-ins are limited per client address (as the redirect tracking reads it), on /login
// and /auth/callback each, by a token bucket in the session store, so the limits hold
// across instances with DB_STORE=postgres; past them a visit answers 429. Past the site's
// exchange rate a callback answers 503 and Discord is not called.
struct Config {
    // ENV OAUTH_PRIVATE_KEY: Key that signs the OAuth state, 32 bytes or more: openssl rand -base64 48 (required)
    std::string PrivateKey;
    // ENV OAUTH_SIGNIN_RATE: Sign-in visits a client address may make a minute, 1 to 6000 (default: 10)
    std::int64_t SignInRate = 10;
    // ENV OAUTH_SIGNIN_BURST: Sign-in visits a client address may make at once, 1 to 10000 (default: 20)
    std::int64_t SignInBurst = 20;
    // ENV OAUTH_EXCHANGE_RATE: Code exchanges a second the site makes at Discord, 1 to 1000 (default: 10)
    std::int64_t ExchangeRate = 10;
};

errors::Result<Config> ConfigFromEnv();
// ConfigFromEnv as a settings function for the loader: the record as std::shared_ptr<Config>.
errors::Result<tolvane::Loaded> LoadConfig();

class ConfigIntegration : public tolvane::NamedIntegration {
  public:
    explicit ConfigIntegration(std::string displayName = "OAuth", tolvane::ConfigFunc fn = LoadConfig);
};

}  // namespace oauth
