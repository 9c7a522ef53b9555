// The shared store's bounds: spent OAuth states, rate buckets, and the shard numbers by
// which every store table is held to the size the memory store keeps.

#include "cmd/velmora/migrations/registry.hpp"
#include "internal/store/postgres.hpp"

namespace {

errors::Status exec(pg::Tx& tx, const char* sql) {
    auto r = tx.Exec(sql);
    if (!r) return errors::Fail(r.error());
    return {};
}

errors::Status up(const context::Context& /*ctx*/, pg::Tx& tx) { return exec(tx, store::postgres::kCreateLimitTables); }

errors::Status down(const context::Context& /*ctx*/, pg::Tx& tx) { return exec(tx, store::postgres::kDropLimitTables); }

[[maybe_unused]] const bool registered = migrations::MustRegister(up, down);

}  // namespace
