#include "pkg/oauth/config.hpp"

#include <memory>

#include "lib/env/env.hpp"

namespace oauth {

errors::Result<Config> ConfigFromEnv() {
    Config cfg;
    auto key = env::Secret("OAUTH_PRIVATE_KEY");
    if (!key) return errors::Fail(key.error());
    cfg.PrivateKey = *key;
    return cfg;
}

errors::Result<tolvane::Loaded> LoadConfig() { return tolvane::LoadShared(ConfigFromEnv); }

// VELMORA_PACKAGE_DIR is set for this file by its CMakeLists.txt: the source folder at build time.
ConfigIntegration::ConfigIntegration(std::string displayName, tolvane::ConfigFunc fn)
    : NamedIntegration(std::move(displayName), std::move(fn), VELMORA_PACKAGE_DIR) {}

}  // namespace oauth
