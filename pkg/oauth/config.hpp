#pragma once
// OAuth state settings, read from the environment.

#include <any>
#include <string>

#include "lib/tolvane/integration.hpp"
#include "platform/errors/errors.hpp"

namespace oauth {

struct Config {
    // ENV OAUTH_PRIVATE_KEY: Key that signs the OAuth state, 32 bytes or more: openssl rand -base64 48 (required)
    std::string PrivateKey;
};

errors::Result<Config> ConfigFromEnv();
// ConfigFromEnv as a settings function for the loader: the record as std::shared_ptr<Config>.
errors::Result<tolvane::Loaded> LoadConfig();

class ConfigIntegration : public tolvane::NamedIntegration {
  public:
    explicit ConfigIntegration(std::string displayName = "OAuth", tolvane::ConfigFunc fn = LoadConfig);
};

}  // namespace oauth
