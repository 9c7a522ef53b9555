#pragma once
// The tables of the shared store. The migration that creates them refers to these
// texts, so they never change: a new layout gets new texts and a new migration.

namespace store::postgres {

// UNLOGGED: the records live five minutes, so they need no crash safety, and
// skipping the write-ahead log keeps every hit cheap.
inline constexpr const char* kCreateTables = R"(
CREATE UNLOGGED TABLE IF NOT EXISTS "store_registration_sessions" (
    "id" TEXT NOT NULL PRIMARY KEY,
    "payload" TEXT NOT NULL,
    "expires_at" TIMESTAMPTZ NOT NULL
);
CREATE INDEX IF NOT EXISTS "store_registration_sessions_expires_at" ON "store_registration_sessions" ("expires_at");
CREATE UNLOGGED TABLE IF NOT EXISTS "store_redirect_tracks" (
    "key" BYTEA NOT NULL PRIMARY KEY,
    "ip" BYTEA NOT NULL,
    "user_agent" BYTEA NOT NULL,
    "path" TEXT NOT NULL,
    "attempts" INTEGER NOT NULL,
    "first_seen" TIMESTAMPTZ NOT NULL,
    "expires_at" TIMESTAMPTZ NOT NULL
);
CREATE INDEX IF NOT EXISTS "store_redirect_tracks_expires_at" ON "store_redirect_tracks" ("expires_at");
)";

inline constexpr const char* kDropTables = R"(
DROP TABLE IF EXISTS "store_redirect_tracks";
DROP TABLE IF EXISTS "store_registration_sessions";
)";

// Spent OAuth states and rate buckets; and a shard number on every row (the FNV-1a hash
// of its key, modulo 64, as the memory store splits its maps), by which each shard of
// each table is held to its share of the table's bound.
inline constexpr const char* kCreateLimitTables = R"(
ALTER TABLE "store_registration_sessions" ADD COLUMN IF NOT EXISTS "shard" SMALLINT NOT NULL DEFAULT 0;
CREATE INDEX IF NOT EXISTS "store_registration_sessions_shard" ON "store_registration_sessions" ("shard", "expires_at");
ALTER TABLE "store_redirect_tracks" ADD COLUMN IF NOT EXISTS "shard" SMALLINT NOT NULL DEFAULT 0;
CREATE INDEX IF NOT EXISTS "store_redirect_tracks_shard" ON "store_redirect_tracks" ("shard", "expires_at");
CREATE UNLOGGED TABLE IF NOT EXISTS "store_spent_states" (
    "id" TEXT NOT NULL PRIMARY KEY,
    "shard" SMALLINT NOT NULL,
    "expires_at" TIMESTAMPTZ NOT NULL
);
CREATE INDEX IF NOT EXISTS "store_spent_states_shard" ON "store_spent_states" ("shard", "expires_at");
CREATE INDEX IF NOT EXISTS "store_spent_states_expires_at" ON "store_spent_states" ("expires_at");
CREATE UNLOGGED TABLE IF NOT EXISTS "store_rate_buckets" (
    "key" BYTEA NOT NULL PRIMARY KEY,
    "shard" SMALLINT NOT NULL,
    "tokens" DOUBLE PRECISION NOT NULL,
    "allowed" BOOLEAN NOT NULL,
    "updated_at" TIMESTAMPTZ NOT NULL,
    "expires_at" TIMESTAMPTZ NOT NULL
);
CREATE INDEX IF NOT EXISTS "store_rate_buckets_shard" ON "store_rate_buckets" ("shard", "expires_at");
CREATE INDEX IF NOT EXISTS "store_rate_buckets_expires_at" ON "store_rate_buckets" ("expires_at");
)";

inline constexpr const char* kDropLimitTables = R"(
DROP TABLE IF EXISTS "store_rate_buckets";
DROP TABLE IF EXISTS "store_spent_states";
DROP INDEX IF EXISTS "store_redirect_tracks_shard";
ALTER TABLE "store_redirect_tracks" DROP COLUMN IF EXISTS "shard";
DROP INDEX IF EXISTS "store_registration_sessions_shard";
ALTER TABLE "store_registration_sessions" DROP COLUMN IF EXISTS "shard";
)";

}  // namespace store::postgres
