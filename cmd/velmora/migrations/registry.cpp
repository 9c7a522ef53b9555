#include "cmd/velmora/migrations/registry.hpp"

namespace migrations {

pg::Migrations& Migrations() {
    // Built on first use: the files register during static initialisation, in any order.
    static pg::Migrations registry;
    return registry;
}

bool MustRegister(pg::MigrationFunc up, pg::MigrationFunc down, std::source_location where) {
    return Migrations().MustRegister(std::move(up), std::move(down), where);
}

}  // namespace migrations
