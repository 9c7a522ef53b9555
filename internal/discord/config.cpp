/*
 * Reads the Discord client settings from environment variables and checks them. ConfigFromEnv
 * fills a Config, passes the scope text through ParseScopes and stops at the first value it
 * rejects, so a caller gets either a complete record or one error. LoadConfig hands that function
 * to tolvane::LoadShared, and ConfigIntegration gives a settings function and the build-time
 * source folder to its base class.
 */
#include "internal/discord/config.hpp"

#include <fmt/format.h>

#include <memory>

#include "lib/env/env.hpp"

namespace discord {

errors::Result<Config> ConfigFromEnv() {
    Config cfg;
    cfg.ClientID = env::String("DISCORD_CLIENT_ID", "");
    cfg.ClientSecret = env::String("DISCORD_CLIENT_SECRET", "");
    // The default is already joined with "+", which ParseScopes also takes as a separator, so
    // default and custom lists pass the same check.
    auto scopes = ParseScopes(env::String("DISCORD_SCOPES", kOAuthScopes));
    if (!scopes) return errors::Fail(scopes.error());
    cfg.OAuthScopes = *scopes;
    cfg.RedirectPath = env::String("DISCORD_REDIRECT_PATH", "");
    if (cfg.ClientID.empty()) return errors::Fail(errors::New("Envar not set: DISCORD_CLIENT_ID"));
    if (cfg.ClientSecret.empty()) return errors::Fail(errors::New("Envar not set: DISCORD_CLIENT_SECRET"));
    if (cfg.RedirectPath.empty()) return errors::Fail(errors::New("Envar not set: DISCORD_REDIRECT_PATH"));
    // Each pointer leads to a field of cfg, so one loop body checks both addresses and stores
    // them.
    for (auto [name, field] : {std::pair{"DISCORD_API_URL", &cfg.APIURL}, std::pair{"DISCORD_WEB_URL", &cfg.WebURL}}) {
        auto url = env::HTTPURL(name, "https://discord.com");
        if (!url) return errors::Fail(url.error());
        *field = *url;
    }
    return cfg;
}

errors::Result<std::string> ParseScopes(std::string_view text) {
    std::string joined;
    bool identify = false;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ' || text[i] == '\t' || text[i] == '+' || text[i] == ',') {
            ++i;
            continue;
        }
        std::size_t end = text.find_first_of(" \t+,", i);
        std::string_view scope = text.substr(i, end == std::string_view::npos ? text.size() - i : end - i);
        // Stops on the separator, which the skip branch consumes next: for "identify,email" i
        // becomes 8, the comma.
        i += scope.size();
        for (char c : scope) {
            if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_')) {
                return errors::Fail(errors::New(fmt::format("Invalid DISCORD_SCOPES: \"{}\" is not a scope", scope)));
            }
        }
        identify = identify || scope == "identify";
        if (!joined.empty()) joined += '+';
        joined += scope;
    }
    // An empty or separators-only text ends here too, as no scope was seen.
    if (!identify) {
        return errors::Fail(errors::New("Invalid DISCORD_SCOPES: identify is needed to know who signs in"));
    }
    return joined;
}

errors::Result<tolvane::Loaded> LoadConfig() { return tolvane::LoadShared(ConfigFromEnv); }

// VELMORA_PACKAGE_DIR is set for this file by its CMakeLists.txt: the source folder at build time.
ConfigIntegration::ConfigIntegration(std::string displayName, tolvane::ConfigFunc fn)
    : NamedIntegration(std::move(displayName), std::move(fn), VELMORA_PACKAGE_DIR) {}

}  // namespace discord
