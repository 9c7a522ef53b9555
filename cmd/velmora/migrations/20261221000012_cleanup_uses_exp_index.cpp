// The revocation table's clean-up compares exp (bigint) with a bigint, so that its
// index on exp is used; with the numeric of EXTRACT every row was read.

#include "cmd/velmora/migrations/registry.hpp"

namespace {

errors::Status exec(pg::Tx& tx, const char* sql) {
    auto r = tx.Exec(sql);
    if (!r) return errors::Fail(r.error());
    return {};
}

errors::Status up(const context::Context& /*ctx*/, pg::Tx& tx) {
    return exec(tx, R"(CREATE OR REPLACE FUNCTION cleanup_jwtblacklist() RETURNS void AS $$
BEGIN
    DELETE FROM jwtblacklist WHERE exp < EXTRACT(EPOCH FROM NOW())::bigint;
END;
$$ LANGUAGE plpgsql)");
}

errors::Status down(const context::Context& /*ctx*/, pg::Tx& tx) {
    return exec(tx, R"(CREATE OR REPLACE FUNCTION cleanup_jwtblacklist() RETURNS void AS $$
BEGIN
    DELETE FROM jwtblacklist WHERE exp < EXTRACT(EPOCH FROM NOW());
END;
$$ LANGUAGE plpgsql)");
}

[[maybe_unused]] const bool registered = migrations::MustRegister(up, down);

}  // namespace
