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

}  // namespace store::postgres
