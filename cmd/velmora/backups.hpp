#pragma once
// The operator's backup commands: -backup takes a dump now, -restore puts one back.

#include <iosfwd>
#include <optional>
#include <string>

#include "internal/config/config.hpp"
#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"

namespace velmora {

struct RestoreOptions {
    bool Yes = false;            // -yes: no question asked
    bool Terminal = false;       // the input is a terminal, where the question can be asked
    std::istream* In = nullptr;  // the answer; standard input when null
    std::ostream* Out = nullptr;
    std::optional<std::string> SearchPath;  // where pg_dump, gzip and psql are found; PATH when absent
};

// Dumps the database into DB_BACKUP_DIR and prunes the old dumps, as before a migration.
errors::Status runBackup(const context::Context& ctx, const config::Config& cfg, std::ostream& out,
                         const std::optional<std::string>& searchPath = {});

// Replaces the database's contents with the dump in `file`: checks the file first (intact,
// and a dump of this site's tables), asks (or takes -yes), then dumps the current state
// and restores in one transaction.
errors::Status runRestore(const context::Context& ctx, const config::Config& cfg, const std::string& file,
                          const RestoreOptions& opts);

}  // namespace velmora
