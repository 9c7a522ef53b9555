#include "internal/discord/config.hpp"

#include <memory>

#include "lib/env/env.hpp"

namespace discord {

errors::Result<Config> ConfigFromEnv() {
    Config cfg;
    cfg.ClientID = env::String("DISCORD_CLIENT_ID", "");
    cfg.ClientSecret = env::String("DISCORD_CLIENT_SECRET", "");
    cfg.OAuthScopes = kOAuthScopes;
    cfg.RedirectPath = env::String("DISCORD_REDIRECT_PATH", "");
    if (cfg.ClientID.empty()) return errors::Fail(errors::New("Envar not set: DISCORD_CLIENT_ID"));
    if (cfg.ClientSecret.empty()) return errors::Fail(errors::New("Envar not set: DISCORD_CLIENT_SECRET"));
    if (cfg.RedirectPath.empty()) return errors::Fail(errors::New("Envar not set: DISCORD_REDIRECT_PATH"));
    for (auto [name, field] : {std::pair{"DISCORD_API_URL", &cfg.APIURL}, std::pair{"DISCORD_WEB_URL", &cfg.WebURL}}) {
        auto url = env::HTTPURL(name, "https://discord.com");
        if (!url) return errors::Fail(url.error());
        *field = *url;
    }
    return cfg;
}

errors::Result<tolvane::Loaded> LoadConfig() { return tolvane::LoadShared(ConfigFromEnv); }

// VELMORA_PACKAGE_DIR is set for this file by its CMakeLists.txt: the source folder at build time.
ConfigIntegration::ConfigIntegration(std::string displayName, tolvane::ConfigFunc fn)
    : NamedIntegration(std::move(displayName), std::move(fn), VELMORA_PACKAGE_DIR) {}

}  // namespace discord
