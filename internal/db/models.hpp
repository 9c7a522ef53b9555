#pragma once
// The site's stored records, users and their Discord tokens, and the queries on
// them. Every operation runs inside the caller's transaction and never commits.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"
#include "platform/pg/pg.hpp"

namespace discord {
struct Token;
struct User;
}  // namespace discord

namespace db {

// A Discord OAuth token as stored, table "discord_tokens" (alias "dt").
struct DiscordToken {
    std::string DiscordID;       // "discord_id", primary key
    std::string AccessToken;     // "access_token"
    std::string RefreshToken;    // "refresh_token"
    std::int64_t ExpiresAt = 0;  // "expires_at", Unix seconds
    std::string Scope;           // "scope"
    std::string TokenType;       // "token_type"

    // The token as Discord's record, ExpiresIn counted from now (zero or negative once expired).
    discord::Token Convert() const;
};

// A registered user, table "users" (alias "u").
struct User {
    std::int64_t ID = 0;         // "id", from the table's sequence
    std::string Username;        // "username", unique, as typed
    std::int64_t CreatedAt = 0;  // "created_at", Unix seconds
    std::string DiscordID;       // "discord_id", unique

    std::int64_t GetID() const { return ID; }

    // Stores the token for this user's Discord id; an existing row gets the new access
    // token, refresh token and expiry and keeps its scope and token type.
    errors::Status UpdateDiscordToken(const context::Context& ctx, pg::Tx& tx, const discord::Token* token) const;
    // The stored token; finding none is an error (with pg::NoRows along its chain).
    errors::Result<DiscordToken> GetDiscordToken(const context::Context& ctx, pg::Tx& tx) const;
    // Deletes the stored token and returns it, so that it can be revoked at Discord.
    errors::Result<DiscordToken> DeleteDiscordTokens(const context::Context& ctx, pg::Tx& tx) const;

    bool operator==(const User&) const = default;
};

// Inserts a user named `username` (unchanged) for the Discord user; the returned
// record carries the id the sequence produced.
errors::Result<User> CreateUser(const context::Context& ctx, pg::Tx& tx, const discord::User* discordUser,
                                const std::string& username);
// The user with that id; nothing (and no error) when there is none.
errors::Result<std::optional<User>> GetUserByID(const context::Context& ctx, pg::Tx& tx, std::int64_t id);
// The user with that Discord id; nothing (and no error) when there is none.
errors::Result<std::optional<User>> GetUserByDiscordID(const context::Context& ctx, pg::Tx& tx,
                                                       const std::string& discordID);
// True when no user has exactly that name (case and blanks count).
errors::Result<bool> IsUsernameUnique(const context::Context& ctx, pg::Tx& tx, const std::string& username);

// The signed-in user of a request: bound once at start-up (to the authenticator's
// current-model lookup), read by pages and handlers. Until bound it gives nothing.
using CurrentUserFunc = std::function<std::optional<User>(const context::Context&)>;
void BindCurrentUser(CurrentUserFunc fn);
std::optional<User> CurrentUser(const context::Context& ctx);

// The tables of the models, in the order they are created: "users", then "discord_tokens".
struct Model {
    std::string_view Table;
    std::string_view Definition;     // column list and constraints
    std::string_view UniqueIndex{};  // "name (expression)" of a unique index beside the constraints, or empty
};
const std::vector<Model>& Models();
std::string CreateTableSQL(const Model& m, bool ifNotExists);
// "CREATE UNIQUE INDEX IF NOT EXISTS ..." for the model's index, or "" when it has none.
std::string CreateIndexSQL(const Model& m);
std::string DropTableSQL(const Model& m);  // IF EXISTS, CASCADE

}  // namespace db
