// The first schema: users and their Discord tokens.

#include "cmd/velmora/migrations/registry.hpp"

namespace {

// Creates the two base tables and drops them again, each statement passing through one helper that
// turns a failed Exec into an errors::Status. The first failure is returned at once, so later
// statements don't run. Both steps reach the registry through a static initialiser, with no call
// from elsewhere.
errors::Status exec(pg::Tx& tx, const char* sql) {
    auto r = tx.Exec(sql);
    if (!r) return errors::Fail(r.error());
    return {};
}

errors::Status up(const context::Context& /*ctx*/, pg::Tx& tx) {
    if (auto st = exec(tx, R"(CREATE TABLE IF NOT EXISTS "users" ()"
                           R"("id" BIGSERIAL NOT NULL, "username" VARCHAR, "created_at" BIGINT, "discord_id" VARCHAR, )"
                           R"(PRIMARY KEY ("id"), UNIQUE ("username"), UNIQUE ("discord_id")))");
        !st) {
        return st;
    }
    return exec(tx, R"(CREATE TABLE IF NOT EXISTS "discord_tokens" ()"
                    R"("discord_id" VARCHAR NOT NULL, "access_token" VARCHAR NOT NULL, )"
                    R"("refresh_token" VARCHAR NOT NULL, "expires_at" BIGINT NOT NULL, "scope" VARCHAR NOT NULL, )"
                    R"("token_type" VARCHAR NOT NULL, PRIMARY KEY ("discord_id")))");
}

errors::Status down(const context::Context& /*ctx*/, pg::Tx& tx) {
    // No foreign key ties the tables together, so neither drop needs CASCADE.
    if (auto st = exec(tx, R"(DROP TABLE IF EXISTS "discord_tokens")"); !st) return st;
    return exec(tx, R"(DROP TABLE IF EXISTS "users")");
}

[[maybe_unused]] const bool registered = migrations::MustRegister(up, down);

}  // namespace
