#pragma once
// The migration commands and the creation of new migration files.

#include <string>

#include "internal/config/config.hpp"
#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"
#include "platform/pg/pg.hpp"

namespace velmora {

// command: "up", "rollback", "status" or "dry-run".
errors::Status runMigrations(const context::Context& ctx, pg::Pool& database, const config::Config& cfg,
                             const std::string& command);
// Writes a migration skeleton named after `name` into the migrations directory.
errors::Status createMigration(const std::string& name);

}  // namespace velmora
