#pragma once
// The migration commands and the creation of new migration files.

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "internal/config/config.hpp"
#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"
#include "platform/pg/migrate.hpp"
#include "platform/pg/pg.hpp"

namespace velmora {

// Excludes concurrent changes of the schema by any number of processes.
inline constexpr std::int64_t kMigrationLockKey = 1234567890;
// The migration sources, relative to the root of the source tree.
inline constexpr const char* kMigrationsDir = "cmd/velmora/migrations";

struct MigrateOptions {
    std::ostream* Out = nullptr;               // operator lines; standard output when null
    const pg::Migrations* Registry = nullptr;  // the compiled-in migrations when null
    // The source tree whose migrations folder is compiled as a check before applying;
    // the working directory when empty.
    std::string SourceRoot;
    std::optional<std::string> Compiler;  // the build's compiler when absent
    // Where passed checks are remembered; $XDG_CACHE_HOME/velmora/migration-checks (or
    // ~/.cache/...) when absent, nowhere when empty.
    std::optional<std::string> CheckCache;
    std::optional<std::string> SearchPath;  // where the backup tools are found; PATH when absent
};

// command: "up", "rollback", "status" or "dry-run".
errors::Status runMigrations(const context::Context& ctx, pg::Pool& database, const config::Config& cfg,
                             const std::string& command);
errors::Status runMigrations(const context::Context& ctx, pg::Pool& database, const config::Config& cfg,
                             const std::string& command, const MigrateOptions& opts);

// Writes a migration skeleton named after `name` into the migrations folder of the
// source tree in the working directory, which must be there (or into `dir`). The name may hold letters,
// digits, spaces, "_" and "-".
errors::Status createMigration(const std::string& name);
errors::Status createMigration(const std::string& name, const std::string& dir, std::ostream& out);

// Compiles the migrations folder of the source tree (syntax only, nothing is kept); on
// failure prints the compiler's output. Without that folder (an installed program) it
// says so in one line and checks the migrations compiled in instead.
errors::Status validateMigrations(const context::Context& ctx, const MigrateOptions& opts = {});

// Columns padded to their widest cell (in characters) and three spaces apart; the last one is not padded.
void writeTable(std::ostream& out, const std::vector<std::vector<std::string>>& rows);

// On `session`, a pool of one connection that the command keeps from lock to release:
// the lock and the statement time-out belong to that database session.
// Waits up to `wait` for a lock another session holds, saying on `out` which one.
errors::Status acquireMigrationLock(const context::Context& ctx, pg::Pool& session, std::chrono::seconds wait,
                                    std::ostream& out);
void releaseMigrationLock(const context::Context& ctx, pg::Pool& session, std::ostream& out);

}  // namespace velmora
