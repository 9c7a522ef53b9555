#pragma once
// The migrations compiled into the program. Each file of this folder registers one
// at start-up; its file name gives the migration's name and comment.

#include <source_location>
#include <string>

#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"
#include "platform/pg/migrate.hpp"
#include "platform/pg/pg.hpp"

namespace migrations {

pg::Migrations& Migrations();

// Registers the calling file's migration; a file name that does not fit ends the program.
bool MustRegister(pg::MigrationFunc up, pg::MigrationFunc down,
                  std::source_location where = std::source_location::current());

}  // namespace migrations
