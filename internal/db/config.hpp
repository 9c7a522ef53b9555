#pragma once
// Database settings, read from the environment.

#include <any>
#include <cstdint>
#include <string>

#include "lib/tolvane/integration.hpp"
#include "platform/errors/errors.hpp"
#include "platform/pg/pg.hpp"

namespace db {

struct Config {
    // ENV DB_USER: Database user (required)
    std::string User;
    // ENV DB_PASSWORD: Database password (required)
    std::string Password;
    // ENV DB_HOST: Database host: IP address, host name, or the folder of its Unix socket (starting with /) (required)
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
    // ENV DB_POOL_SIZE: Database connections open at most, up to 1000; 0: two per I/O thread, 20 at most (default: 0)
    std::int64_t PoolSize = 0;
    // ENV DB_POOL_IDLE_TIMEOUT: Seconds an idle connection beyond two stays open, up to 86400; 0: always (default: 300)
    std::int64_t PoolIdleTimeout = 300;
    // ENV DB_STORE: Registration sessions and redirect counts: memory, or postgres to share them (default: memory)
    std::string Store = "memory";
    // ENV DB_STARTUP_WAIT: Seconds serving waits at start for the database to answer, 0 to 3600; 0: none (default: 180)
    std::int64_t StartupWait = 180;
    // ENV DB_INSTANCES: Instances sharing this database, 1 to 1000: -checkenv warns when their pools pass
    // max_connections (default: 1)
    std::int64_t Instances = 1;
};

errors::Result<Config> ConfigFromEnv();
// Two connections per I/O thread, at most 20: a request holds one only while its statements
// run, and several instances (and the operators' tools) fit in the server's connection limit.
int DefaultPoolSize(unsigned ioThreads);
// The pool bound that PoolSize stands for: itself, or DefaultPoolSize for 0.
int PoolSizeFor(const Config& cfg, unsigned ioThreads);
// The pool's options from the settings: its bound and when idle connections close.
pg::PoolOptions PoolOptionsFor(const Config& cfg, unsigned ioThreads);
// ConfigFromEnv as a settings function for the loader: the record as std::shared_ptr<Config>.
errors::Result<tolvane::Loaded> LoadConfig();

class ConfigIntegration : public tolvane::NamedIntegration {
  public:
    explicit ConfigIntegration(std::string displayName = "DB", tolvane::ConfigFunc fn = LoadConfig);
};

}  // namespace db
