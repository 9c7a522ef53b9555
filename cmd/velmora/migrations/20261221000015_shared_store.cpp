// The tables of DB_STORE=postgres: registration sessions and redirect tracks that
// every instance on this database shares.

#include "cmd/velmora/migrations/registry.hpp"
#include "internal/store/postgres.hpp"

namespace {

errors::Status exec(pg::Tx& tx, const char* sql) {
    auto r = tx.Exec(sql);
    if (!r) return errors::Fail(r.error());
    return {};
}

errors::Status up(const context::Context& /*ctx*/, pg::Tx& tx) { return exec(tx, store::postgres::kCreateTables); }

errors::Status down(const context::Context& /*ctx*/, pg::Tx& tx) { return exec(tx, store::postgres::kDropTables); }

[[maybe_unused]] const bool registered = migrations::MustRegister(up, down);

}  // namespace
