#pragma once
// Discord records the site keeps: the OAuth token of a login and the user it belongs to.

#include <cstdint>
#include <string>

namespace discord {

// Discord's token answer; members missing from it stay empty or zero.
struct Token {
    std::string AccessToken;     // "access_token"
    std::string TokenType;       // "token_type"
    std::int64_t ExpiresIn = 0;  // "expires_in", seconds
    std::string RefreshToken;    // "refresh_token"
    std::string Scope;           // "scope"
};

// Discord's user object, as far as the site reads it.
struct User {
    std::string ID;             // "id", a snowflake written as digits
    std::string Username;       // "username"
    std::string GlobalName;     // "global_name", empty when null
    std::string Discriminator;  // "discriminator"
    std::string Avatar;         // "avatar" hash, empty when null
    std::string Email;          // "email", with the email scope only
    bool Verified = false;      // "verified"
};

// Payload of a failed code exchange that Discord answered with an OAuth error object
// ("invalid_grant" for a code that is unknown, used or expired, or a wrong verifier).
struct OAuthError {
    std::string Code;  // "error"
};

}  // namespace discord
