#pragma once
// Database settings, read from the environment.

#include <any>
#include <cstdint>
#include <string>

#include "lib/tolvane/integration.hpp"
#include "platform/errors/errors.hpp"

namespace db {

struct Config {
    // ENV DB_USER: Database user (required)
    std::string User;
    // ENV DB_PASSWORD: Database password (required)
    std::string Password;
    // ENV DB_HOST: Database host (required)
    std::string Host;
    // ENV DB_PORT: Database port, 1 to 65535 (default: 5432)
    std::uint16_t Port = 5432;
    // ENV DB_NAME: Database name (required)
    std::string DB;
    // ENV DB_SSL: SSL mode: disable, allow, prefer, require, verify-ca or verify-full (default: disable)
    std::string SSL = "disable";
    // ENV DB_BACKUP_DIR: Directory that receives the backups taken before migrations (default: backups)
    std::string BackupDir = "backups";
    // ENV DB_BACKUP_RETENTION: Number of newest backups kept, at least 1 (default: 10)
    std::int64_t BackupRetention = 10;
    // ENV DB_MIGRATION_LOCK_WAIT: Seconds a migration waits for another one's lock, 0 to 3600 (default: 30)
    std::int64_t MigrationLockWait = 30;
    // ENV DB_POOL_SIZE: Most database connections open at once, up to 1000; 0: four per core, 8 to 64 (default: 0)
    std::int64_t PoolSize = 0;
    // ENV DB_STORE: Registration sessions and redirect counts: memory, or postgres to share them (default: memory)
    std::string Store = "memory";
    // ENV DB_STARTUP_WAIT: Seconds serving waits at start for the database to answer, 0 to 3600; 0: none (default: 180)
    std::int64_t StartupWait = 180;
};

errors::Result<Config> ConfigFromEnv();
// The pool bound that PoolSize stands for: itself, or the machine's size for 0.
int PoolSizeFor(const Config& cfg);
// ConfigFromEnv as a settings function for the loader: the record as std::shared_ptr<Config>.
errors::Result<tolvane::Loaded> LoadConfig();

class ConfigIntegration : public tolvane::NamedIntegration {
  public:
    explicit ConfigIntegration(std::string displayName = "DB", tolvane::ConfigFunc fn = LoadConfig);
};

}  // namespace db
