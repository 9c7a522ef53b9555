#pragma once
// The token component's database interfaces served by platform/pg: a
// transaction adapter (the "?" row statements become $n statements, prepared
// once per connection) and the pool as the plain handle.

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "lib/jwt/db.hpp"
#include "platform/pg/pg.hpp"

namespace jwt {

// Rebound statements shared by every transaction of one opener.
class StatementCache {
  public:
    const pg::Statement& Get(std::string_view query);

  private:
    std::mutex mu_;
    std::unordered_map<std::string, std::unique_ptr<pg::Statement>> statements_;
};

class PGTransaction : public DBTransaction {
  public:
    explicit PGTransaction(pg::Tx tx, std::shared_ptr<StatementCache> cache = nullptr);

    errors::Status Commit() override;
    errors::Result<std::int64_t> Exec(std::string_view query, const Args& args) override;
    errors::Result<std::unique_ptr<Rows>> Query(std::string_view query, const Args& args) override;
    errors::Status Rollback() override;
    // Sent with the next statement of the transaction.
    LaterRows QueryLater(std::string_view query, const Args& args) override;
    bool CommitWithNext() override;

    // The underlying transaction, for the caller's own statements.
    pg::Tx& Tx() { return tx_; }

  private:
    errors::Result<pg::Rows> run(std::string_view query, const Args& args);

    pg::Tx tx_;
    std::shared_ptr<StatementCache> cache_;
};

// Opens a PGTransaction on the pool for each call; it takes its connection at its first statement.
BeginTX PGBeginTX(std::shared_ptr<pg::Pool> pool);
// The pool as the plain handle for set-up statements and the start-up ping.
std::shared_ptr<DB> PGDB(std::shared_ptr<pg::Pool> pool);

}  // namespace jwt
