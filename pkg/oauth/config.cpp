/*
 * Builds a Config from environment variables, stopping at the first failure: the key, then the
 * numbers in table order. LoadConfig passes that function to the shared loader, and
 * ConfigIntegration uses LoadConfig unless given another.
 */
#include "pkg/oauth/config.hpp"

#include <memory>

#include "lib/env/env.hpp"

namespace oauth {

errors::Result<Config> ConfigFromEnv() {
    Config cfg;
    auto key = env::Secret("OAUTH_PRIVATE_KEY");
    if (!key) return errors::Fail(key.error());
    cfg.PrivateKey = *key;
    struct Ranged {
        const char* name;
        std::int64_t* field;
        std::int64_t max;
    };
    for (const Ranged& v :
         {Ranged{"OAUTH_SIGNIN_RATE", &cfg.SignInRate, 6000}, Ranged{"OAUTH_SIGNIN_BURST", &cfg.SignInBurst, 10000},
          Ranged{"OAUTH_EXCHANGE_RATE", &cfg.ExchangeRate, 1000}}) {
        // The field still holds its initializer, such as 10 for SignInRate, when passed in.
        auto n = env::IntInRange(v.name, *v.field, 1, v.max);
        if (!n) return errors::Fail(n.error());
        *v.field = *n;
    }
    return cfg;
}

errors::Result<tolvane::Loaded> LoadConfig() { return tolvane::LoadShared(ConfigFromEnv); }

// VELMORA_PACKAGE_DIR is set for this file by its CMakeLists.txt: the source folder at build time.
ConfigIntegration::ConfigIntegration(std::string displayName, tolvane::ConfigFunc fn)
    : NamedIntegration(std::move(displayName), std::move(fn), VELMORA_PACKAGE_DIR) {}

}  // namespace oauth
