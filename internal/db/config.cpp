/*
 * Reads the database settings from environment variables into one record, checks them, and turns
 * the pool settings into options for the connection pool. ConfigFromEnv stops at the first bad
 * value, so a caller gets either a complete record or a single error naming the problem.
 * LoadConfig passes that function to the shared loader, and ConfigIntegration uses LoadConfig
 * unless it is given another one. Pool sizing is a separate step after loading, because the
 * default depends on the number of I/O threads.
 */
#include "internal/db/config.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <string>
#include <string_view>

#include "lib/env/env.hpp"

namespace db {

namespace {
constexpr std::array<std::string_view, 6> kSSLModes = {"disable", "allow",     "prefer",
                                                       "require", "verify-ca", "verify-full"};

// As libpq takes it: a comma-separated list of addresses (in any form inet_pton reads), host
// names (in any case) and folders of the server's Unix socket.
bool validDBHost(std::string_view hosts) {
    while (true) {
        auto comma = hosts.find(',');
        std::string host(hosts.substr(0, comma));
        in_addr v4;
        in6_addr v6;
        // Only this copy is lowered, for the name check; the setting itself keeps the case it was
        // typed in.
        std::string lower = host;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // inet_pton returns 1 only for a well-formed address. The parsed bytes in v4 and v6 are
        // not used.
        bool ok = host.starts_with('/') || ::inet_pton(AF_INET, host.c_str(), &v4) == 1 ||
                  ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 || env::ValidHost(lower);
        if (!ok) return false;
        if (comma == std::string_view::npos) return true;
        hosts.remove_prefix(comma + 1);
    }
}
}  // namespace

errors::Result<Config> ConfigFromEnv() {
    Config cfg;
    cfg.User = env::String("DB_USER", "");
    cfg.Password = env::String("DB_PASSWORD", "");
    cfg.Host = env::String("DB_HOST", "");
    cfg.DB = env::String("DB_NAME", "");
    cfg.SSL = env::String("DB_SSL", "disable");
    cfg.BackupDir = env::String("DB_BACKUP_DIR", "backups");
    // env::Int takes no range, so this value and PoolSize are checked further down.
    cfg.BackupRetention = env::Int("DB_BACKUP_RETENTION", 10);
    cfg.PoolSize = env::Int("DB_POOL_SIZE", 0);
    auto idle = env::IntInRange("DB_POOL_IDLE_TIMEOUT", 300, 0, 86400);
    if (!idle) return errors::Fail(idle.error());
    cfg.PoolIdleTimeout = *idle;
    cfg.Store = env::String("DB_STORE", "memory");
    auto wait = env::IntInRange("DB_STARTUP_WAIT", 180, 0, 3600);
    if (!wait) return errors::Fail(wait.error());
    cfg.StartupWait = *wait;
    auto instances = env::IntInRange("DB_INSTANCES", 1, 1, 1000);
    if (!instances) return errors::Fail(instances.error());
    cfg.Instances = *instances;

    bool validSSL = false;
    // The comparison is exact, so "Require" is refused.
    for (auto mode : kSSLModes) validSSL = validSSL || cfg.SSL == mode;
    if (!validSSL) {
        return errors::Fail(errors::New(fmt::format(
            "Invalid DB_SSL value: {}. Must be one of: disable, allow, prefer, require, verify-ca, verify-full",
            cfg.SSL)));
    }
    // Pointers avoid copying the values, and the order decides which variable is reported when
    // several are missing.
    const std::pair<const char*, const std::string*> required[] = {
        {"DB_USER", &cfg.User}, {"DB_PASSWORD", &cfg.Password}, {"DB_HOST", &cfg.Host}, {"DB_NAME", &cfg.DB}};
    for (const auto& [name, value] : required) {
        if (value->empty()) return errors::Fail(errors::New(fmt::format("Envar not set: {}", name)));
    }
    // Runs after the check for empty values, so a missing host is reported as not set rather than
    // as invalid.
    if (!validDBHost(cfg.Host)) {
        return errors::Fail(errors::New(fmt::format(
            "Invalid DB_HOST: \"{}\" is not an IP address, a host name or a socket folder (a path starting with /)",
            cfg.Host)));
    }
    auto port = env::Port("DB_PORT", 5432);
    if (!port) return errors::Fail(port.error());
    cfg.Port = static_cast<std::uint16_t>(*port);
    if (cfg.BackupRetention < 1) return errors::Fail(errors::New("DB_BACKUP_RETENTION must be at least 1"));
    auto lockWait = env::IntInRange("DB_MIGRATION_LOCK_WAIT", 30, 0, 3600);
    if (!lockWait) return errors::Fail(lockWait.error());
    cfg.MigrationLockWait = *lockWait;
    // Zero passes and stays in the record; read the size through PoolSizeFor, which replaces it.
    if (cfg.PoolSize < 0 || cfg.PoolSize > 1000) {
        return errors::Fail(errors::New(fmt::format("DB_POOL_SIZE must be between 0 and 1000, got {}", cfg.PoolSize)));
    }
    if (cfg.Store != "memory" && cfg.Store != "postgres") {
        return errors::Fail(
            errors::New(fmt::format("Invalid DB_STORE value: {}. Must be one of: memory, postgres", cfg.Store)));
    }
    return cfg;
}

// Zero threads count as one. So 0 or 1 thread gives 2 connections, 4 give 8, and 16 give 20
// because 32 is cut to the upper bound.
int DefaultPoolSize(unsigned ioThreads) { return static_cast<int>(std::clamp(2 * std::max(ioThreads, 1u), 2u, 20u)); }

int PoolSizeFor(const Config& cfg, unsigned ioThreads) {
    // The narrowing cast loses nothing for a record from ConfigFromEnv, which caps the size at
    // 1000.
    return cfg.PoolSize > 0 ? static_cast<int>(cfg.PoolSize) : DefaultPoolSize(ioThreads);
}

pg::PoolOptions PoolOptionsFor(const Config& cfg, unsigned ioThreads) {
    pg::PoolOptions o;
    o.MaxConns = PoolSizeFor(cfg, ioThreads);
    o.IdleTimeout = std::chrono::seconds(cfg.PoolIdleTimeout);
    o.MinIdle = 2;
    return o;
}

errors::Result<tolvane::Loaded> LoadConfig() { return tolvane::LoadShared(ConfigFromEnv); }

// VELMORA_PACKAGE_DIR is set for this file by its CMakeLists.txt: the source folder at build time.
ConfigIntegration::ConfigIntegration(std::string displayName, tolvane::ConfigFunc fn)
    : NamedIntegration(std::move(displayName), std::move(fn), VELMORA_PACKAGE_DIR) {}

}  // namespace db
