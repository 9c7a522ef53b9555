/*
 * Stores and reads users and their Discord tokens, and builds the SQL that creates and drops the
 * tables. Each query function first checks the caller's context, then runs one prepared statement
 * on the caller's transaction and wraps a failure with a label such as "tx.Select". Since nothing
 * here commits, several calls can form one unit of work that the caller commits or rolls back. The
 * signed-in user comes from a separate function, bound through BindCurrentUser and shared by the
 * whole process.
 */
#include "internal/db/models.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "internal/discord/types.hpp"
#include "internal/username/username.hpp"

namespace db {

namespace {

// Whole seconds, with the fraction dropped, to match the BIGINT time columns.
std::int64_t nowUnix() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The statements every request may run are prepared once per connection.
const pg::Statement& insertUser() {
    // The values bind by position: username, created_at, discord_id, then the comparison key. The
    // id is left to the column's default, and RETURNING brings it back without a second query.
    static const pg::Statement s(
        R"(INSERT INTO "users" AS "u" ("id", "username", "created_at", "discord_id", "username_key") )"
        R"(VALUES (DEFAULT, $1, $2, $3, $4) RETURNING "id")");
    return s;
}
const pg::Statement& selectUserByID() {
    // selectUser scans the columns of this query and the next one by position, so both have to
    // list id, username, created_at and discord_id in that order.
    static const pg::Statement s(
        R"(SELECT "u"."id", "u"."username", "u"."created_at", "u"."discord_id" FROM "users" AS "u" )"
        R"(WHERE (id = $1) LIMIT 1)");
    return s;
}
const pg::Statement& selectUserByDiscordID() {
    static const pg::Statement s(
        R"(SELECT "u"."id", "u"."username", "u"."created_at", "u"."discord_id" FROM "users" AS "u" )"
        R"(WHERE (discord_id = $1) LIMIT 1)");
    return s;
}
const pg::Statement& countUsername() {
    static const pg::Statement s(R"(SELECT count(*) FROM "users" AS "u" WHERE ("username_key" = $1))");
    return s;
}
const pg::Statement& upsertToken() {
    // EXCLUDED is the row that the insert proposed. Scope and token_type are missing from the SET
    // list, which is why a second store for the same Discord id leaves them as first written.
    static const pg::Statement s(
        R"(INSERT INTO "discord_tokens" AS "dt" ("discord_id", "access_token", "refresh_token", "expires_at", )"
        R"("scope", "token_type") VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (discord_id) DO UPDATE SET )"
        R"(access_token = EXCLUDED.access_token, refresh_token = EXCLUDED.refresh_token, )"
        R"(expires_at = EXCLUDED.expires_at)");
    return s;
}
const pg::Statement& selectToken() {
    static const pg::Statement s(
        R"(SELECT "dt"."discord_id", "dt"."access_token", "dt"."refresh_token", "dt"."expires_at", "dt"."scope", )"
        R"("dt"."token_type" FROM "discord_tokens" AS "dt" WHERE (discord_id = $1) LIMIT 1)");
    return s;
}
const pg::Statement& deleteToken() {
    static const pg::Statement s(R"(DELETE FROM "discord_tokens" AS "dt" WHERE (discord_id = $1))");
    return s;
}

// Fails with the context's error (under `label`) once the caller's context is over.
std::optional<errors::Error> ended(const context::Context& ctx, const char* label) {
    if (auto e = ctx.Err()) return errors::Wrap(*e, label);
    return std::nullopt;
}

// Separates three outcomes: a user, an empty optional when no row matched, and an error for
// everything else. Callers must test the result for failure before they look at the optional, or a
// broken query would pass for a missing user.
errors::Result<std::optional<User>> selectUser(const context::Context& ctx, pg::Tx& tx, const pg::Statement& stmt,
                                               pg::Arg key) {
    if (auto e = ended(ctx, "tx.Select")) return errors::Fail(*e);
    auto row = tx.QueryRow(stmt, {std::move(key)});
    if (!row) {
        if (pg::IsNoRows(row.error())) return std::optional<User>{};
        return errors::Fail(errors::Wrap(row.error(), "tx.Select"));
    }
    User u;
    if (auto st = row->Scan(u.ID, u.Username, u.CreatedAt, u.DiscordID); !st) {
        return errors::Fail(errors::Wrap(st.error(), "tx.Select"));
    }
    return std::optional<User>(std::move(u));
}

// A static inside a function is constructed on first use, so binding works even from another
// file's static initialisation. No lock guards it; bind before requests start reading.
CurrentUserFunc& currentUserFunc() {
    static CurrentUserFunc fn;
    return fn;
}

}  // namespace

// The stored name is the argument, not the name in the Discord record. A taken name or Discord id
// comes back as the wrapped database error, which pg::IsUniqueViolation still recognises.
// PostgreSQL then refuses further statements in the transaction until it is rolled back, at least
// to a savepoint.
errors::Result<User> CreateUser(const context::Context& ctx, pg::Tx& tx, const discord::User* discordUser,
                                const std::string& username) {
    if (!discordUser) return errors::Fail(errors::New("user cannot be nil"));
    User u{0, username, nowUnix(), discordUser->ID};
    if (auto e = ended(ctx, "tx.Insert")) return errors::Fail(*e);
    auto row = tx.QueryRow(insertUser(), {u.Username, u.CreatedAt, u.DiscordID, username::Key(u.Username)});
    if (!row) return errors::Fail(errors::Wrap(row.error(), "tx.Insert"));
    if (auto st = row->Scan(u.ID); !st) return errors::Fail(errors::Wrap(st.error(), "tx.Insert"));
    return u;
}

errors::Result<std::optional<User>> GetUserByID(const context::Context& ctx, pg::Tx& tx, std::int64_t id) {
    return selectUser(ctx, tx, selectUserByID(), id);
}

errors::Result<std::optional<User>> GetUserByDiscordID(const context::Context& ctx, pg::Tx& tx,
                                                       const std::string& discordID) {
    return selectUser(ctx, tx, selectUserByDiscordID(), discordID);
}

// Compares keys from username::Key, as CreateUser writes them, so "nelly" is taken once "Nelly"
// exists. The answer covers only what this transaction can see: another one may insert the name
// before CreateUser runs, so callers still have to handle a unique violation there.
errors::Result<bool> IsUsernameUnique(const context::Context& ctx, pg::Tx& tx, const std::string& username) {
    if (auto e = ended(ctx, "tx.Count")) return errors::Fail(*e);
    auto row = tx.QueryRow(countUsername(), {username::Key(username)});
    if (!row) return errors::Fail(errors::Wrap(row.error(), "tx.Count"));
    auto n = row->Int64(0);
    if (!n) return errors::Fail(errors::Wrap(n.error(), "tx.Count"));
    return *n == 0;
}

errors::Status User::UpdateDiscordToken(const context::Context& ctx, pg::Tx& tx, const discord::Token* token) const {
    if (!token) return errors::Fail(errors::New("token cannot be nil"));
    // Discord gives a lifetime in seconds, while the table holds a point in time: a token with
    // ExpiresIn 3600 stored at 1000 expires at 4600.
    DiscordToken dt{DiscordID,    token->AccessToken, token->RefreshToken, nowUnix() + token->ExpiresIn,
                    token->Scope, token->TokenType};
    if (auto e = ended(ctx, "tx.Insert")) return errors::Fail(*e);
    auto r =
        tx.Exec(upsertToken(), {dt.DiscordID, dt.AccessToken, dt.RefreshToken, dt.ExpiresAt, dt.Scope, dt.TokenType});
    if (!r) return errors::Fail(errors::Wrap(r.error(), "tx.Insert"));
    return {};
}

errors::Result<DiscordToken> User::GetDiscordToken(const context::Context& ctx, pg::Tx& tx) const {
    if (auto e = ended(ctx, "tx.Select")) return errors::Fail(*e);
    auto row = tx.QueryRow(selectToken(), {DiscordID});
    if (!row) return errors::Fail(errors::Wrap(row.error(), "tx.Select"));
    DiscordToken dt;
    if (auto st = row->Scan(dt.DiscordID, dt.AccessToken, dt.RefreshToken, dt.ExpiresAt, dt.Scope, dt.TokenType); !st) {
        return errors::Fail(errors::Wrap(st.error(), "tx.Select"));
    }
    return dt;
}

errors::Result<DiscordToken> User::DeleteDiscordTokens(const context::Context& ctx, pg::Tx& tx) const {
    // Reading first keeps the token's values for the caller, as the DELETE returns none. It also
    // makes a missing token an error before anything is deleted.
    auto dt = GetDiscordToken(ctx, tx);
    if (!dt) return errors::Fail(errors::Wrap(dt.error(), "user.GetDiscordToken"));
    if (auto e = ended(ctx, "tx.Delete")) return errors::Fail(*e);
    auto r = tx.Exec(deleteToken(), {DiscordID});
    if (!r) return errors::Fail(errors::Wrap(r.error(), "tx.Delete"));
    return dt;
}

discord::Token DiscordToken::Convert() const {
    // discord::Token takes its fields in another order than DiscordToken: the type comes second
    // and the scope last. Most are strings, so a swapped pair would still compile.
    return discord::Token{AccessToken, TokenType, ExpiresAt - nowUnix(), RefreshToken, Scope};
}

void BindCurrentUser(CurrentUserFunc fn) { currentUserFunc() = std::move(fn); }

std::optional<User> CurrentUser(const context::Context& ctx) {
    const auto& fn = currentUserFunc();
    if (!fn) return std::nullopt;
    return fn(ctx);
}

// New databases get their tables from these texts. CREATE TABLE IF NOT EXISTS leaves an existing
// table as it is, so editing a definition here does not change databases that already have it.
const std::vector<Model>& Models() {
    static const std::vector<Model> models = {
        {"users",
         R"("id" BIGSERIAL NOT NULL, "username" VARCHAR, "created_at" BIGINT, "discord_id" VARCHAR, )"
         R"("username_key" VARCHAR, PRIMARY KEY ("id"), UNIQUE ("username"), UNIQUE ("discord_id"))",
         // Names are unique as they read (username::Key, written by the site); the stored
         // name keeps the form it was typed in.
         R"("users_username_lookalike_key" ON "users" ("username_key"))"},
        {"discord_tokens",
         R"("discord_id" VARCHAR NOT NULL, "access_token" VARCHAR NOT NULL, "refresh_token" VARCHAR NOT NULL, )"
         R"("expires_at" BIGINT NOT NULL, "scope" VARCHAR NOT NULL, "token_type" VARCHAR NOT NULL, )"
         R"(PRIMARY KEY ("discord_id"))",
         ""},
        // One row per login (refresh-token lineage); the authenticator reads and writes it.
        {"user_sessions",
         R"("id" UUID NOT NULL, "user_id" BIGINT NOT NULL, )"
         R"("created_at" BIGINT NOT NULL, "last_seen_at" BIGINT NOT NULL, "user_agent" VARCHAR NOT NULL, )"
         R"("client_addr" VARCHAR NOT NULL, "revoked_at" BIGINT, "expires_at" BIGINT NOT NULL, )"
         R"("refresh_jti" UUID NOT NULL, "previous_jti" UUID, "rotated_at" BIGINT, PRIMARY KEY ("id"))",
         ""},
    };
    return models;
}

// Only the table name is quoted; the definition goes in as SQL text and must already carry its own
// quotes.
std::string CreateTableSQL(const Model& m, bool ifNotExists) {
    return fmt::format("CREATE TABLE {}{} ({})", ifNotExists ? "IF NOT EXISTS " : "", pg::QuoteIdentifier(m.Table),
                       m.Definition);
}

// An empty result means there is nothing to run, so callers should skip it. IF NOT EXISTS looks at
// the index name alone: an index of that name with another expression stays unchanged.
std::string CreateIndexSQL(const Model& m) {
    if (m.UniqueIndex.empty()) return "";
    return fmt::format("CREATE UNIQUE INDEX IF NOT EXISTS {}", m.UniqueIndex);
}

// CASCADE also drops objects that depend on the table, such as views and other tables' foreign key
// constraints, but not those other tables.
std::string DropTableSQL(const Model& m) {
    return fmt::format("DROP TABLE IF EXISTS {} CASCADE", pg::QuoteIdentifier(m.Table));
}

}  // namespace db
