/*
 * Carries statements from the token component's interfaces to platform/pg: toPG converts the
 * arguments, "?" texts are rebound for transactions, and each query result comes back wrapped in a
 * PGRows cursor. Inside a transaction a statement goes through run at once or is deferred and
 * taken later, and both paths pass through marked. The pool handle hands its text on without
 * rebinding or marking it. Transactions from one opener share one StatementCache, which is why
 * that cache locks.
 */
#include "lib/jwt/pgtx.hpp"

namespace jwt {

namespace {

pg::Args toPG(const Args& args) {
    pg::Args out;
    out.reserve(args.size());
    for (const Arg& a : args) {
        std::visit([&](const auto& v) { out.emplace_back(v); }, a);
    }
    return out;
}

// A database that cannot be reached is told apart from other failures.
errors::Result<pg::Rows> marked(errors::Result<pg::Rows> rows) {
    if (!rows && pg::IsConnectionError(rows.error()))
        return errors::Fail(errors::WithPayload(rows.error(), Unreachable{}));
    return rows;
}

// A cursor over a result that is already complete, so Next only moves an index and Err has nothing
// to add: a failed statement is reported before a PGRows is made.
class PGRows : public Rows {
  public:
    explicit PGRows(pg::Rows rows) : rows_(std::move(rows)) {}
    // The index starts at -1, so the first call lands on row 0; with two rows the calls give true,
    // true, false.
    bool Next() override { return ++at_ < rows_.Size(); }
    std::optional<errors::Error> Err() const override { return std::nullopt; }
    void Close() override { rows_ = pg::Rows(); }
    std::optional<std::string> Text(int column) const override {
        // A position before the first Next or past the end gives nullopt, the same answer as a
        // NULL or a column out of range, so callers cannot tell these apart.
        if (at_ < 0 || at_ >= rows_.Size()) return std::nullopt;
        pg::Row row = rows_[at_];
        if (column < 0 || column >= row.Columns() || row.IsNull(column)) return std::nullopt;
        return std::string(row.Text(column));
    }

  private:
    pg::Rows rows_;
    int at_ = -1;
};

class PoolDB : public DB {
  public:
    explicit PoolDB(std::shared_ptr<pg::Pool> pool) : pool_(std::move(pool)) {}
    errors::Status Ping(const context::Context& ctx) override {
        auto r = pool_->Exec(ctx, "SELECT 1");
        if (!r) return errors::Fail(r.error());
        return {};
    }
    errors::Status Exec(const context::Context& ctx, std::string_view query, const Args& args) override {
        auto r = pool_->Exec(ctx, query, toPG(args));
        if (!r) return errors::Fail(r.error());
        return {};
    }
    errors::Result<std::unique_ptr<Rows>> Query(const context::Context& ctx, std::string_view query,
                                                const Args& args) override {
        auto r = pool_->Exec(ctx, query, toPG(args));
        if (!r) return errors::Fail(r.error());
        return std::make_unique<PGRows>(std::move(*r));
    }

  private:
    std::shared_ptr<pg::Pool> pool_;
};

}  // namespace

// Keyed by the "?" text, so rebinding happens once per distinct text. Entries are never removed,
// which keeps the returned reference valid after the lock is released, for as long as the cache
// lives.
const pg::Statement& StatementCache::Get(std::string_view query) {
    std::lock_guard lock(mu_);
    auto it = statements_.find(std::string(query));
    if (it == statements_.end()) {
        it = statements_.emplace(std::string(query), std::make_unique<pg::Statement>(pg::Rebind(query))).first;
    }
    return *it->second;
}

PGTransaction::PGTransaction(pg::Tx tx, std::shared_ptr<StatementCache> cache)
    : tx_(std::move(tx)), cache_(std::move(cache)) {}

errors::Status PGTransaction::Commit() { return tx_.Commit(); }

errors::Status PGTransaction::Rollback() { return tx_.Rollback(); }

// With a cache the shared statement is sent; without one the text is rebound on each call.
errors::Result<pg::Rows> PGTransaction::run(std::string_view query, const Args& args) {
    return marked(cache_ ? tx_.Exec(cache_->Get(query), toPG(args)) : tx_.Exec(pg::Rebind(query), toPG(args)));
}

errors::Result<std::int64_t> PGTransaction::Exec(std::string_view query, const Args& args) {
    auto rows = run(query, args);
    if (!rows) return errors::Fail(rows.error());
    return rows->RowsAffected();
}

errors::Result<std::unique_ptr<Rows>> PGTransaction::Query(std::string_view query, const Args& args) {
    auto rows = run(query, args);
    if (!rows) return errors::Fail(rows.error());
    return std::unique_ptr<Rows>(std::make_unique<PGRows>(std::move(*rows)));
}

DBTransaction::LaterRows PGTransaction::QueryLater(std::string_view query, const Args& args) {
    if (!cache_) return DBTransaction::QueryLater(query, args);
    // The shared pointer keeps the deferred statement alive for as long as the returned callable,
    // whose copies all refer to the same one.
    auto later = std::make_shared<pg::Deferred>(tx_.Defer(cache_->Get(query), toPG(args)));
    // Called by the transaction's owner while the transaction lives, on its thread.
    return [this, later]() -> errors::Result<std::unique_ptr<Rows>> {
        auto rows = marked(tx_.Take(*later));
        if (!rows) return errors::Fail(rows.error());
        return std::unique_ptr<Rows>(std::make_unique<PGRows>(std::move(*rows)));
    };
}

bool PGTransaction::CommitWithNext() {
    tx_.CommitWithNext();
    return true;
}

BeginTX PGBeginTX(std::shared_ptr<pg::Pool> pool) {
    // Made once per opener and captured by the callable, so later transactions find the statements
    // that earlier ones rebound.
    auto cache = std::make_shared<StatementCache>();
    return
        [pool = std::move(pool), cache](const context::Context& ctx) -> errors::Result<std::shared_ptr<DBTransaction>> {
            // Requests that send no statement (no token to check) take no connection.
            return std::shared_ptr<DBTransaction>(std::make_shared<PGTransaction>(pool->BeginLazy(ctx), cache));
        };
}

std::shared_ptr<DB> PGDB(std::shared_ptr<pg::Pool> pool) { return std::make_shared<PoolDB>(std::move(pool)); }

}  // namespace jwt
