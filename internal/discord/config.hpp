#pragma once
// Discord client settings, read from the environment.

#include <any>
#include <string>

#include "lib/tolvane/integration.hpp"
#include "platform/errors/errors.hpp"

namespace discord {

// The scopes the site asks for; not a setting.
inline constexpr const char* kOAuthScopes = "connections+email+guilds+gdm.join+guilds.members.read+identify";

struct Config {
    // ENV DISCORD_CLIENT_ID: OAuth2 client identifier of the Discord application (required)
    std::string ClientID;
    // ENV DISCORD_CLIENT_SECRET: OAuth2 client secret of the Discord application (required)
    std::string ClientSecret;
    // Fixed scope list joined with "+", see kOAuthScopes.
    std::string OAuthScopes = kOAuthScopes;
    // ENV DISCORD_REDIRECT_PATH: Path of the OAuth callback below ZORVAUTH_TRUSTED_HOST (required)
    std::string RedirectPath;
    // ENV DISCORD_API_URL: Base address of the Discord API host, no trailing slash (default: https://discord.com)
    std::string APIURL = "https://discord.com";
    // ENV DISCORD_WEB_URL: Base address of Discord's authorisation page (default: https://discord.com)
    std::string WebURL = "https://discord.com";
};

errors::Result<Config> ConfigFromEnv();
// ConfigFromEnv as a settings function for the loader: the record as std::shared_ptr<Config>.
errors::Result<tolvane::Loaded> LoadConfig();

class ConfigIntegration : public tolvane::NamedIntegration {
  public:
    explicit ConfigIntegration(std::string displayName = "Discord", tolvane::ConfigFunc fn = LoadConfig);
};

}  // namespace discord
