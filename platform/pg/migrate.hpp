#pragma once
// Schema migrations: a registry of up/down steps compiled into the program, and a
// runner that records applied migrations in groups (one group per run) in
// bookkeeping tables of its own, applies the pending ones and rolls back the last
// group. A group runs in one transaction with its bookkeeping rows, so a failing step (or
// a run killed midway) leaves none of the group's changes nor records behind.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"
#include "platform/pg/pg.hpp"

namespace pg {

// An up or down step; it runs inside its group's transaction and must not commit. A statement
// that cannot run in a transaction (CREATE INDEX CONCURRENTLY, VACUUM) cannot be a step.
using MigrationFunc = std::function<errors::Status(const context::Context&, Tx&)>;

struct Migration {
    std::string Name;     // the digits before the first "_" of the file name
    std::string Comment;  // the rest of the file name, without extension
    MigrationFunc Up;
    MigrationFunc Down;
    std::int64_t GroupID = 0;                // 0 while pending
    std::optional<std::int64_t> MigratedAt;  // Unix seconds, when recorded

    bool IsApplied() const { return GroupID > 0; }
};

// The migrations of one run: its number and the migrations it handled, by name ascending.
struct MigrationGroup {
    std::int64_t ID = 0;
    std::vector<Migration> Migrations;
    bool IsZero() const { return ID == 0 || Migrations.empty(); }
};

class Migrations {
  public:
    // Adds a migration from its source file name ("20250124000001_initial_schema.cpp";
    // directories are ignored). Fails with "migrate: unsupported migration name format: \"...\""
    // when the name is not 1 to 14 digits, "_", then lower-case letters, digits, "_" or "-".
    errors::Status Register(std::string_view fileName, MigrationFunc up, MigrationFunc down);
    // Register from the calling source file; a bad name or a duplicate ends the program
    // with the message on standard error, so that a misnamed file never starts.
    bool MustRegister(MigrationFunc up, MigrationFunc down,
                      std::source_location where = std::source_location::current());
    // Every migration, by name ascending.
    std::vector<Migration> Sorted() const;

  private:
    std::vector<Migration> list_;
};

struct MigratorOptions {
    std::string Table = "migration_history";
    std::string LocksTable = "migration_history_locks";
    // Runs before every migration, in the group's transaction; a failure undoes the group
    // (for example to check that a lock is still held).
    MigrationFunc Check;
};

struct MigrationStatus {
    std::vector<Migration> Migrations;  // every registered one, by name, with group and time
    std::int64_t LastGroupID = 0;

    std::vector<Migration> Pending() const;
    std::vector<Migration> Applied() const;
};

class Migrator {
  public:
    Migrator(const Migrations& registry, Pool& db, MigratorOptions opts = {});

    // Creates both bookkeeping tables when missing.
    errors::Status Init(const context::Context& ctx);
    errors::Result<MigrationStatus> Status(const context::Context& ctx);
    // Applies the pending migrations in name order as one new group, all or none: at the
    // first failure none of them stays applied. An empty group when none is pending.
    errors::Result<MigrationGroup> Migrate(const context::Context& ctx);
    // Rolls back the last group, highest name first, all or none: at the first failure the
    // whole group stays applied. An empty group (number 0) when nothing is applied.
    errors::Result<MigrationGroup> Rollback(const context::Context& ctx);

  private:
    // Runs the up (or down) steps of `group` in order in one transaction; sets their GroupID
    // (to `id`, or 0 going down) once it is committed.
    errors::Status groupInTx(const context::Context& ctx, std::vector<Migration>& group, bool up, std::int64_t id);

    const Migrations& registry_;
    Pool& db_;
    MigratorOptions opts_;
};

// The session holding an advisory lock, as the server sees it.
struct LockHolder {
    std::int64_t Pid = 0;
    std::string User;
    std::string Application;
    std::string Client;  // address, or empty for a local socket
    std::string Since;   // when its session began
    std::string State;   // "active", "idle", "idle in transaction", ...
    // "session 4711 (user velmora, application velmora, from 127.0.0.1, since ..., idle)"
    std::string Describe() const;
};

// The session (other than ours) that holds the session-level advisory lock `key`, or nothing.
errors::Result<std::optional<LockHolder>> AdvisoryLockHolder(const context::Context& ctx, Pool& session,
                                                             std::int64_t key);

// Takes the session-level advisory lock `key` on `session` (a pool of one connection, so
// that it stays on the session that took it), trying again until `wait` has passed.
// When the first try fails, onWait hears who holds the lock. Fails when the time is up,
// naming the holder, or when ctx ends.
errors::Status AcquireAdvisoryLock(const context::Context& ctx, Pool& session, std::int64_t key,
                                   std::chrono::milliseconds wait,
                                   const std::function<void(const std::optional<LockHolder>&)>& onWait = {});

}  // namespace pg
