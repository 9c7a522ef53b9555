#include "pkg/oauth/config.hpp"

#include <memory>

#include "lib/env/env.hpp"

namespace oauth {

errors::Result<Config> ConfigFromEnv() {
    Config cfg;
    cfg.PrivateKey = env::String("OAUTH_PRIVATE_KEY", "");
    if (cfg.PrivateKey.empty()) return errors::Fail(errors::New("Envar not set: OAUTH_PRIVATE_KEY"));
    return cfg;
}

errors::Result<tolvane::Loaded> LoadConfig() { return tolvane::LoadShared(ConfigFromEnv); }

// VELMORA_PACKAGE_DIR is set for this file by its CMakeLists.txt: the source folder at build time.
ConfigIntegration::ConfigIntegration(std::string displayName, tolvane::ConfigFunc fn)
    : NamedIntegration(std::move(displayName), std::move(fn), VELMORA_PACKAGE_DIR) {}

}  // namespace oauth
