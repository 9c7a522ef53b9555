#pragma once
// Opening the database for every mode that needs it, creating the tables of the
// models, and the interactive schema reset.

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "internal/db/config.hpp"
#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"
#include "platform/pg/pg.hpp"

// The database handle and the operation that closes it (run once, at the end of the mode).
struct DatabaseConn {
    std::shared_ptr<pg::Pool> DB;
    std::function<errors::Status()> Close;
};

// "postgres://user:password@host:port/db?sslmode=ssl" with user and password
// percent-encoded. Holds the password: never log or print it.
std::string connectionString(const db::Config& cfg);

// Whether DB_INSTANCES pools of DB_POOL_SIZE fit the server's max_connections, less its
// reserved slots and a few for the operator's own tools: a warning when they do not, or
// none. Asks the server; a server that cannot be asked fails it.
errors::Result<std::optional<std::string>> CheckPoolFits(const context::Context& ctx, const db::Config& cfg,
                                                         unsigned ioThreads);

// Opens the pool (without contacting the server) and creates the missing tables,
// which is the first contact: an unreachable server or refused login shows here.
// The pool's default size follows the server's I/O threads.
errors::Result<DatabaseConn> setupDatabase(const context::Context& ctx, const db::Config& cfg, unsigned ioThreads);
errors::Status loadModels(const context::Context& ctx, pg::Pool& database);

// Drops and re-creates the models' tables once the operator has typed "yes".
errors::Status resetDatabase(const context::Context& ctx, pg::Pool& database, const db::Config& target);
errors::Status resetDatabase(const context::Context& ctx, pg::Pool& database, const db::Config& target,
                             std::istream& in, std::ostream& out);
