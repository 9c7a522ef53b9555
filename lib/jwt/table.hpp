#pragma once
// The revocation table: its settings, its statement texts for each database
// kind, and the manager that creates it and its cleanup at start.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/jwt/db.hpp"
#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"

namespace jwt {

struct TableConfig {
    std::string TableName;
    bool AutoCreate = false;
    bool EnableAutoCleanup = false;
    std::int64_t CleanupInterval = 0;  // hours between clean-ups
};

// "jwtblacklist", create, clean up, every 24 hours.
TableConfig DefaultTableConfig();

// Type is "postgres", "mysql", "mariadb" or "sqlite"; Version is carried only.
struct DatabaseType {
    std::string Type;
    std::string Version;
};

// Statement texts. Names are filled in; values always travel as arguments.
// The kind-dependent ones fail with "unsupported database type: <kind>".
errors::Result<std::string> TableExistsQuery(std::string_view kind);
errors::Result<std::string> CreateTableQuery(std::string_view kind, std::string_view table);
// The statements that set up cleanup, in order; none for sqlite.
errors::Result<std::vector<std::string>> CleanupQueries(std::string_view kind, const TableConfig& cfg);
std::string RevokeQuery(std::string_view table);
std::string CheckQuery(std::string_view table);

inline constexpr std::int64_t kCleanupBatch = 10000;

class TableManager {
  public:
    TableManager(std::shared_ptr<DB> db, DatabaseType dbType, TableConfig tableConfig);

    // Creates the table and its indexes unless the table exists already.
    errors::Status CreateTable(const context::Context& ctx);
    // Creates (or replaces) the removal of expired rows where the database supports it.
    errors::Status SetupAutoCleanup(const context::Context& ctx);
    // Removes the expired rows now, where the database has no schedule of its own
    // (PostgreSQL: kCleanupBatch rows a statement until none are left); elsewhere nothing.
    errors::Status Cleanup(const context::Context& ctx);

  private:
    DatabaseType dbType_;
    TableConfig tableConfig_;
    std::shared_ptr<DB> db_;
};

}  // namespace jwt
