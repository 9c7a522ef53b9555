// Login sessions: one row per refresh-token lineage.

#include "cmd/velmora/migrations/registry.hpp"

namespace {

// Creates the session table and then its index on user_id, stopping at the first statement that
// fails. The static initialiser at the end hands both directions to the registry before main runs.
errors::Status exec(pg::Tx& tx, const char* sql) {
    auto r = tx.Exec(sql);
    if (!r) return errors::Fail(r.error());
    return {};
}

errors::Status up(const context::Context& /*ctx*/, pg::Tx& tx) {
    // Only revoked_at, previous_jti and rotated_at may be NULL; an insert must supply all the
    // other columns, since none has a default.
    if (auto st = exec(tx, R"(CREATE TABLE IF NOT EXISTS "user_sessions" ()"
                           R"("id" UUID NOT NULL, "user_id" BIGINT NOT NULL, )"
                           R"("created_at" BIGINT NOT NULL, "last_seen_at" BIGINT NOT NULL, )"
                           R"("user_agent" VARCHAR NOT NULL, "client_addr" VARCHAR NOT NULL, "revoked_at" BIGINT, )"
                           R"("expires_at" BIGINT NOT NULL, "refresh_jti" UUID NOT NULL, "previous_jti" UUID, )"
                           R"("rotated_at" BIGINT, PRIMARY KEY ("id")))");
        !st) {
        return st;
    }
    return exec(tx, R"(CREATE INDEX IF NOT EXISTS "idx_user_sessions_user_id" ON "user_sessions" ("user_id"))");
}

errors::Status down(const context::Context& /*ctx*/, pg::Tx& tx) {
    // PostgreSQL drops a table's indexes with it, so idx_user_sessions_user_id needs no statement
    // of its own.
    return exec(tx, R"(DROP TABLE IF EXISTS "user_sessions")");
}

[[maybe_unused]] const bool registered = migrations::MustRegister(up, down);

}  // namespace
