#include "cmd/velmora/migrate.hpp"

namespace velmora {

errors::Status runMigrations(const context::Context&, pg::Pool&, const config::Config&, const std::string& command) {
    return errors::Fail(errors::New("the migration command \"" + command + "\" is not available yet"));
}

errors::Status createMigration(const std::string&) {
    return errors::Fail(errors::New("creating migrations is not available yet"));
}

}  // namespace velmora
