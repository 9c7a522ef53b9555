#include "cmd/velmora/database.hpp"

#include <fmt/format.h>

#include <iostream>

#include "internal/db/models.hpp"
#include "platform/encoding/encoding.hpp"

namespace {

std::string_view trimSpace(std::string_view s) {
    constexpr std::string_view blanks = " \t\n\r\v\f";
    auto start = s.find_first_not_of(blanks);
    if (start == std::string_view::npos) return {};
    auto end = s.find_last_not_of(blanks);
    return s.substr(start, end - start + 1);
}

bool lostConcurrentCreate(const errors::Error& err) {
    auto state = pg::SQLState(err);
    return state == "23505" || state == "42P07" || state == "42710";
}

}  // namespace

std::string connectionString(const db::Config& cfg) {
    return fmt::format("postgres://{}:{}@{}:{}/{}?sslmode={}", encoding::PercentEncode(cfg.User),
                       encoding::PercentEncode(cfg.Password), cfg.Host, cfg.Port, cfg.DB, cfg.SSL);
}

errors::Result<std::optional<std::string>> CheckPoolFits(const context::Context& ctx, const db::Config& cfg,
                                                         unsigned ioThreads) {
    auto pool = pg::Pool::Open(connectionString(cfg), pg::PoolOptions{.MaxConns = 1});
    if (!pool) return errors::Fail(pool.error());
    auto rows = (*pool)->Exec(ctx,
                              "SELECT current_setting('max_connections')::int, "
                              "current_setting('superuser_reserved_connections')::int");
    (void)(*pool)->Close();  // closing a pool cannot fail
    if (!rows) return errors::Fail(errors::Wrap(rows.error(), "read max_connections"));
    std::int64_t max = 0, reserved = 0;
    if (rows->Size() != 1) return errors::Fail(errors::New("read max_connections: no row"));
    if (auto st = (*rows)[0].Scan(max, reserved); !st) return errors::Fail(st.error());
    constexpr std::int64_t kOperatorSlots = 5;  // psql, pg_dump and a migration beside the instances
    const std::int64_t each = db::PoolSizeFor(cfg, ioThreads);
    const std::int64_t wanted = each * cfg.Instances;
    const std::int64_t room = max - reserved - kOperatorSlots;
    if (wanted <= room) return std::optional<std::string>();
    return std::optional<std::string>(fmt::format(
        "DB_POOL_SIZE: {} instances (DB_INSTANCES) x {} connections = {}, more than the {} this server leaves "
        "(max_connections {} less {} reserved and {} for operators): lower DB_POOL_SIZE to {} or raise "
        "max_connections",
        cfg.Instances, each, wanted, room, max, reserved, kOperatorSlots,
        std::max<std::int64_t>(room / cfg.Instances, 1)));
}

errors::Result<DatabaseConn> setupDatabase(const context::Context& ctx, const db::Config& cfg, unsigned ioThreads) {
    auto pool = pg::Pool::Open(connectionString(cfg), db::PoolOptionsFor(cfg, ioThreads));
    if (!pool) return errors::Fail(pool.error());
    DatabaseConn conn{*pool, [p = *pool] { return p->Close(); }};
    if (auto st = loadModels(ctx, *conn.DB); !st) {
        (void)conn.Close();  // closing a pool cannot fail; the load's error is the one to tell
        return errors::Fail(errors::Wrap(st.error(), "loadModels"));
    }
    return conn;
}

errors::Status loadModels(const context::Context& ctx, pg::Pool& database) {
    for (const auto& m : db::Models()) {
        auto r = database.Exec(ctx, db::CreateTableSQL(m, true));
        // Instances started together on an empty database create the same table at once, and all but
        // one lose on the catalogue's unique index; once the winner has committed, the table is there.
        if (!r && lostConcurrentCreate(r.error())) r = database.Exec(ctx, db::CreateTableSQL(m, true));
        if (!r) return errors::Fail(errors::Wrap(r.error(), fmt::format("create table {}", m.Table)));
        if (std::string index = db::CreateIndexSQL(m); !index.empty()) {
            // Existing names that collide block the index, and a table from before the
            // column it covers lacks that column; the migration that adds it names the
            // collisions or adds the column, so that command must still be able to run.
            if (auto made = database.Exec(ctx, index);
                !made && !pg::IsUniqueViolation(made.error()) && pg::SQLState(made.error()) != "42703") {
                return errors::Fail(errors::Wrap(made.error(), fmt::format("create index on {}", m.Table)));
            }
        }
    }
    return {};
}

errors::Status resetDatabase(const context::Context& ctx, pg::Pool& database, const db::Config& target) {
    return resetDatabase(ctx, database, target, std::cin, std::cout);
}

errors::Status resetDatabase(const context::Context& ctx, pg::Pool& database, const db::Config& target,
                             std::istream& in, std::ostream& out) {
    out << "\u26A0\uFE0F  WARNING: This will DELETE ALL DATA in the database!\n";
    // The operator must see which database that is before answering.
    out << fmt::format("   Database \"{}\" on {}:{}\n", target.DB, target.Host, target.Port);
    out << "Type 'yes' to continue: " << std::flush;

    // A line counts only with its line feed: input that ends before one is a read failure.
    std::string line;
    std::getline(in, line);
    if (in.eof() || in.fail()) {
        return errors::Fail(errors::Wrap(errors::New(in.eof() ? "EOF" : "read error"), "read input"));
    }
    if (trimSpace(line) != "yes") {
        out << "\u274C Reset cancelled\n" << std::flush;
        return {};
    }
    for (const auto& m : db::Models()) {
        auto r = database.Exec(ctx, db::DropTableSQL(m));
        if (r) r = database.Exec(ctx, db::CreateTableSQL(m, false));
        if (std::string index = db::CreateIndexSQL(m); r && !index.empty()) r = database.Exec(ctx, index);
        if (!r) return errors::Fail(errors::Wrap(r.error(), "reset model"));
    }
    out << "\u2705 Database reset complete\n" << std::flush;
    return {};
}
