#pragma once
// A small Discord REST client session authorised with a user's bearer token.

#include <chrono>
#include <string>

#include "internal/discord/types.hpp"
#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"
#include "platform/http/client.hpp"

namespace discord {

class OAuthSession {
  public:
    // `apiURL` is Discord's API host ("https://discord.com"); `authorization` the full header value.
    OAuthSession(std::string apiURL, std::string authorization,
                 std::chrono::steady_clock::duration timeout = std::chrono::seconds(30));

    // The user the token belongs to (GET /api/v9/users/@me). A 429 is waited out once,
    // for at most 30 seconds.
    errors::Result<User> GetUser(const context::Context& ctx = context::Background()) const;

    const std::string& Authorization() const { return authorization_; }

  private:
    std::string apiURL_;
    std::string authorization_;
    http::Client client_;
};

// Reads Discord's user object; "id" and "username" are required.
errors::Result<User> ParseUser(std::string_view body);
// Reads Discord's token answer; missing members stay empty or zero.
errors::Result<Token> ParseToken(std::string_view body);

}  // namespace discord
