// Usernames unique whatever their case: a unique index on the lower-cased name. Stored
// names keep the case they were typed in. Refuses, naming them, when existing names
// already differ only in case, since the index could not be built over them.

#include <fmt/format.h>

#include <string>

#include "cmd/velmora/migrations/registry.hpp"

namespace {

errors::Status up(const context::Context& /*ctx*/, pg::Tx& tx) {
    auto clashes =
        tx.Query(R"(SELECT string_agg(quote_literal("username"), ', ' ORDER BY "username") FROM "users" )"
                 R"(WHERE "username" IS NOT NULL GROUP BY lower("username") HAVING count(*) > 1 ORDER BY 1)");
    if (!clashes) return errors::Fail(clashes.error());
    if (!clashes->Empty()) {
        std::string groups;
        for (int i = 0; i < clashes->Size(); ++i) {
            if (!groups.empty()) groups += "; ";
            groups += (*clashes)[i].Text(0);
        }
        return errors::Fail(errors::New(
            fmt::format("usernames that differ only in case must be renamed before this migration: {}", groups)));
    }
    auto r = tx.Exec(R"(CREATE UNIQUE INDEX IF NOT EXISTS "users_username_lower_key" ON "users" (lower("username")))");
    if (!r) return errors::Fail(r.error());
    return {};
}

errors::Status down(const context::Context& /*ctx*/, pg::Tx& tx) {
    auto r = tx.Exec(R"(DROP INDEX IF EXISTS "users_username_lower_key")");
    if (!r) return errors::Fail(r.error());
    return {};
}

[[maybe_unused]] const bool registered = migrations::MustRegister(up, down);

}  // namespace
