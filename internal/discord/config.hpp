#pragma once
// Discord client settings, read from the environment.

#include <any>
#include <string>

#include "lib/tolvane/integration.hpp"
#include "platform/errors/errors.hpp"

namespace discord {

// The scopes the site asks for unless DISCORD_SCOPES (blank-separated) says otherwise, as the authorisation
// link carries them (joined with "+"). Discord's consent screen lists each one:
//   identify             the visitor's id, name and avatar: all the site itself reads
//   email                the e-mail address of the Discord account
//   connections          the accounts linked to it (other platforms)
//   guilds               the servers the visitor is in
//   guilds.members.read  the visitor's member details (nickname, roles) in those servers
//   gdm.join             the right to add the visitor to group direct messages
inline constexpr const char* kOAuthScopes = "connections+email+guilds+gdm.join+guilds.members.read+identify";

struct Config {
    // ENV DISCORD_CLIENT_ID: OAuth2 client identifier of the Discord application (required)
    std::string ClientID;
    // ENV DISCORD_CLIENT_SECRET: OAuth2 client secret of the Discord application (required)
    std::string ClientSecret;
    // ENV DISCORD_SCOPES: Scopes asked for (default: connections email guilds gdm.join guilds.members.read identify)
    std::string OAuthScopes = kOAuthScopes;  // joined with "+"
    // ENV DISCORD_REDIRECT_PATH: Path of the OAuth callback below ZORVAUTH_TRUSTED_HOST (required)
    std::string RedirectPath;
    // ENV DISCORD_API_URL: Base address of the Discord API host, no trailing slash (default: https://discord.com)
    std::string APIURL = "https://discord.com";
    // ENV DISCORD_WEB_URL: Base address of Discord's authorisation page (default: https://discord.com)
    std::string WebURL = "https://discord.com";
};

errors::Result<Config> ConfigFromEnv();
// The "+"-joined scope list of a DISCORD_SCOPES value: scopes separated by blanks (or
// "+"), each of lower-case letters, digits, "." and "_", identify among them.
errors::Result<std::string> ParseScopes(std::string_view text);
// ConfigFromEnv as a settings function for the loader: the record as std::shared_ptr<Config>.
errors::Result<tolvane::Loaded> LoadConfig();

class ConfigIntegration : public tolvane::NamedIntegration {
  public:
    explicit ConfigIntegration(std::string displayName = "Discord", tolvane::ConfigFunc fn = LoadConfig);
};

}  // namespace discord
