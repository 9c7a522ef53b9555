// Usernames unique as they read, not only as they are spelled: each user's username_key
// (the confusable skeleton of the name's case folding, computed by the site) under a
// unique index, in place of the case-blind index on lower(username), which followed the
// database cluster's collation. Refuses, naming them, when existing names already share
// a key, since the index could not be built over them.

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "cmd/velmora/migrations/registry.hpp"
#include "internal/username/username.hpp"

namespace {

errors::Status exec(pg::Tx& tx, const char* sql) {
    auto r = tx.Exec(sql);
    if (!r) return errors::Fail(r.error());
    return {};
}

// As quote_literal writes it, for the message.
std::string quoted(const std::string& name) {
    std::string out = "'";
    for (char c : name) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

errors::Status up(const context::Context& /*ctx*/, pg::Tx& tx) {
    if (auto st = exec(tx, R"(ALTER TABLE "users" ADD COLUMN IF NOT EXISTS "username_key" VARCHAR)"); !st) return st;
    auto rows = tx.Query(R"(SELECT "id", "username" FROM "users" WHERE "username" IS NOT NULL)");
    if (!rows) return errors::Fail(rows.error());
    std::map<std::string, std::vector<std::string>> byKey;
    std::vector<std::pair<std::int64_t, std::string>> keys;
    for (int i = 0; i < rows->Size(); ++i) {
        auto id = (*rows)[i].Int64(0);
        if (!id) return errors::Fail(id.error());
        std::string name((*rows)[i].Text(1));
        std::string key = username::Key(name);
        byKey[key].push_back(name);
        keys.emplace_back(*id, std::move(key));
    }
    std::string groups;
    for (const auto& [key, names] : byKey) {
        if (names.size() < 2) continue;
        std::vector<std::string> sorted = names;
        std::sort(sorted.begin(), sorted.end());  // by bytes: the cluster's collation plays no part
        if (!groups.empty()) groups += "; ";
        for (std::size_t i = 0; i < names.size(); ++i) {
            groups += (i ? ", " : "") + quoted(sorted[i]);
        }
    }
    if (!groups.empty()) {
        return errors::Fail(errors::New(fmt::format(
            "usernames that can be taken for one another must be renamed before this migration: {}", groups)));
    }
    for (const auto& [id, key] : keys) {
        auto r = tx.Exec(R"(UPDATE "users" SET "username_key" = $1 WHERE "id" = $2)", {key, id});
        if (!r) return errors::Fail(r.error());
    }
    if (auto st =
            exec(tx, R"(CREATE UNIQUE INDEX IF NOT EXISTS "users_username_lookalike_key" ON "users" ("username_key"))");
        !st) {
        return st;
    }
    return exec(tx, R"(DROP INDEX IF EXISTS "users_username_lower_key")");
}

errors::Status down(const context::Context& /*ctx*/, pg::Tx& tx) {
    if (auto st =
            exec(tx, R"(CREATE UNIQUE INDEX IF NOT EXISTS "users_username_lower_key" ON "users" (lower("username")))");
        !st) {
        return st;
    }
    if (auto st = exec(tx, R"(DROP INDEX IF EXISTS "users_username_lookalike_key")"); !st) return st;
    return exec(tx, R"(ALTER TABLE "users" DROP COLUMN IF EXISTS "username_key")");
}

[[maybe_unused]] const bool registered = migrations::MustRegister(up, down);

}  // namespace
