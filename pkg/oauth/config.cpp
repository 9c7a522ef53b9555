#include "pkg/oauth/config.hpp"

#include <memory>

#include "lib/env/env.hpp"

namespace oauth {

namespace {
std::string packageDir() {
#ifdef VELMORA_PACKAGE_DIR
    return VELMORA_PACKAGE_DIR;
#else
    return tolvane::DirOf(__FILE__);
#endif
}
}  // namespace

errors::Result<Config> ConfigFromEnv() {
    Config cfg;
    cfg.PrivateKey = env::String("OAUTH_PRIVATE_KEY", "");
    if (cfg.PrivateKey.empty()) return errors::Fail(errors::New("Envar not set: OAUTH_PRIVATE_KEY"));
    return cfg;
}

errors::Result<std::any> LoadConfig() {
    auto cfg = ConfigFromEnv();
    if (!cfg) return errors::Fail(cfg.error());
    return std::any(std::make_shared<Config>(std::move(*cfg)));
}

ConfigIntegration::ConfigIntegration(std::string displayName, tolvane::ConfigFunc fn)
    : NamedIntegration(std::move(displayName), std::move(fn), packageDir()) {}

}  // namespace oauth
