/*
 * Applies and undoes database migrations in numbered groups, and offers a PostgreSQL advisory lock
 * with a bounded wait. Migrations enter a registry under the name taken from their source file;
 * the bookkeeping table records which have run and in which group. Status joins the two, and both
 * Migrate and Rollback choose their work from that result and run it in a single transaction. Init
 * has to have created the tables before any of this. The migrator does not take the advisory lock
 * itself, so that is left to the caller.
 */
#include "platform/pg/migrate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace pg {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Backslash-escapes quotes and backslashes for error messages; this is not SQL quoting.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// "<digits>_<comment>.<ext>": the name and the comment, or nothing.
std::optional<std::pair<std::string, std::string>> parseFileName(std::string_view file) {
    auto slash = file.find_last_of('/');
    if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
    // The first dot ends the base name, so "1_init.up.sql" is read as "1_init".
    auto dot = file.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    auto base = file.substr(0, dot);
    auto us = base.find('_');
    // The first underscore separates the parts, and its position is the number of digits: at least
    // 1, at most 14. "db/20240102030405_add_users.cpp" gives the name "20240102030405" and the
    // comment "add_users", later underscores included.
    if (us == std::string_view::npos || us == 0 || us > 14) return std::nullopt;
    auto name = base.substr(0, us), comment = base.substr(us + 1);
    if (!std::all_of(name.begin(), name.end(), isDigit) || comment.empty()) return std::nullopt;
    for (char c : comment) {
        if (!((c >= 'a' && c <= 'z') || isDigit(c) || c == '_' || c == '-')) return std::nullopt;
    }
    return std::pair{std::string(name), std::string(comment)};
}

}  // namespace

// Takes the migration's identity from the file name, with any directory ignored. On an error the
// registry is left as it was. Either function may be empty; its step then only changes the
// bookkeeping.
errors::Status Migrations::Register(std::string_view fileName, MigrationFunc up, MigrationFunc down) {
    auto parsed = parseFileName(fileName);
    auto base =
        fileName.substr(fileName.find_last_of('/') == std::string_view::npos ? 0 : fileName.find_last_of('/') + 1);
    if (!parsed) return errors::Fail(errors::New("migrate: unsupported migration name format: " + quoted(base)));
    for (const auto& m : list_) {
        // Two files with one name would share one bookkeeping row.
        if (m.Name == parsed->first) {
            return errors::Fail(errors::New(fmt::format("migrate: duplicate migration name {} ({} and {})",
                                                        quoted(m.Name), m.Comment, parsed->second)));
        }
    }
    Migration m;
    m.Name = parsed->first;
    m.Comment = parsed->second;
    m.Up = std::move(up);
    m.Down = std::move(down);
    list_.push_back(std::move(m));
    return {};
}

// Registers under the path held in the source location, so the file's own name decides the
// migration's name. A bad or duplicate name ends the process with status 1. The constant true lets
// the call serve as a variable's initialiser.
bool Migrations::MustRegister(MigrationFunc up, MigrationFunc down, std::source_location where) {
    if (auto st = Register(where.file_name(), std::move(up), std::move(down)); !st) {
        std::fprintf(stderr, "%s\n", st.error().Message().c_str());
        std::exit(1);
    }
    return true;
}

// Names are compared as text, not as numbers: "10" sorts before "9". Numeric order therefore needs
// names of equal width. Register refuses duplicates, so no two entries tie.
std::vector<Migration> Migrations::Sorted() const {
    auto out = list_;
    std::sort(out.begin(), out.end(), [](const Migration& a, const Migration& b) { return a.Name < b.Name; });
    return out;
}

// Keeps the order of the list, which Status sorts by name; Migrate applies the copies in that
// order.
std::vector<Migration> MigrationStatus::Pending() const {
    std::vector<Migration> out;
    for (const auto& m : Migrations) {
        if (!m.IsApplied()) out.push_back(m);
    }
    return out;
}

std::vector<Migration> MigrationStatus::Applied() const {
    std::vector<Migration> out;
    for (const auto& m : Migrations) {
        if (m.IsApplied()) out.push_back(m);
    }
    return out;
}

Migrator::Migrator(const Migrations& registry, Pool& db, MigratorOptions opts)
    : registry_(registry), db_(db), opts_(std::move(opts)) {}

errors::Status Migrator::Init(const context::Context& ctx) {
    // CREATE TABLE IF NOT EXISTS is not safe against a concurrent creation of the same table (the loser
    // fails on the catalogue's unique indexes), so set-ups take turns: the statements run as one implicit
    // transaction, which holds the lock until both tables are committed.
    std::string sql = fmt::format(
        "SELECT pg_advisory_xact_lock(hashtext('migration tables set-up')); "
        "CREATE TABLE IF NOT EXISTS {} (id BIGSERIAL PRIMARY KEY, name VARCHAR, group_id BIGINT, "
        "migrated_at TIMESTAMPTZ NOT NULL DEFAULT current_timestamp); "
        "CREATE TABLE IF NOT EXISTS {} (id BIGSERIAL PRIMARY KEY, table_name VARCHAR UNIQUE)",
        QuoteIdentifier(opts_.Table), QuoteIdentifier(opts_.LocksTable));
    // Several statements can share one call because there are no parameters: PostgreSQL's extended
    // protocol, which parameters need, takes a single statement at a time.
    auto r = db_.Exec(ctx, sql);
    if (!r) return errors::Fail(r.error());
    return {};
}

// Reads all bookkeeping rows, then marks the registered migrations that have one. Rows of
// unregistered migrations do not appear in the list but still count towards LastGroupID.
errors::Result<MigrationStatus> Migrator::Status(const context::Context& ctx) {
    auto rows = db_.Exec(ctx, fmt::format("SELECT name, group_id, extract(epoch FROM migrated_at)::bigint FROM {} "
                                          "ORDER BY id",
                                          QuoteIdentifier(opts_.Table)));
    if (!rows) return errors::Fail(rows.error());
    struct Rec {
        std::int64_t group = 0;
        std::optional<std::int64_t> at;
    };
    std::map<std::string, Rec> recs;
    MigrationStatus st;
    for (int i = 0; i < rows->Size(); ++i) {
        std::string name;
        // The group column is nullable, hence the optional; a null counts as group 0.
        std::optional<std::int64_t> group, at;
        if (auto s = (*rows)[i].Scan(name, group, at); !s) return errors::Fail(s.error());
        // Rows arrive in id order, so if a name occurs twice the latest row wins.
        recs[name] = Rec{group.value_or(0), at};
        // Taken over every row, registered or not, so that the next group number does not collide
        // with one already in the table.
        st.LastGroupID = std::max(st.LastGroupID, group.value_or(0));
    }
    st.Migrations = registry_.Sorted();
    for (auto& m : st.Migrations) {
        if (auto it = recs.find(m.Name); it != recs.end()) {
            m.GroupID = it->second.group;
            m.MigratedAt = it->second.at;
        }
    }
    return st;
}

// One transaction for the whole group: a failure, or a process that dies midway, leaves none of
// the group's changes or records behind. Every step must therefore be able to run inside a
// transaction; one that cannot (CREATE INDEX CONCURRENTLY, VACUUM) has no place here.
errors::Status Migrator::groupInTx(const context::Context& ctx, std::vector<Migration>& group, bool up,
                                   std::int64_t id) {
    auto tx = db_.Begin(ctx);
    if (!tx) return errors::Fail(tx.error());
    auto table = QuoteIdentifier(opts_.Table);
    for (auto& m : group) {
        // Wrapped in a lambda so that a failure at any point of the step leaves through one place,
        // where the migration's name is added to the error.
        auto step = [&]() -> errors::Status {
            // Runs before every migration, inside the group's transaction, so a refusal midway
            // undoes the steps before it as well.
            if (opts_.Check) {
                if (auto st = opts_.Check(ctx, *tx); !st) return errors::Fail(st.error());
            }
            // The record is written before the migration's own function runs; both belong to the
            // same transaction, so neither is kept without the other.
            auto rec =
                up ? tx->Exec(fmt::format("INSERT INTO {} (name, group_id) VALUES ($1, $2)", table), {m.Name, id})
                   : tx->Exec(fmt::format("DELETE FROM {} WHERE name = $1", table), {m.Name});
            if (!rec) return errors::Fail(rec.error());
            const auto& run = up ? m.Up : m.Down;
            if (run) return run(ctx, *tx);
            return {};
        }();
        if (!step) return errors::Fail(errors::Wrap(step.error(), fmt::format("{}_{}", m.Name, m.Comment)));
    }
    if (auto st = tx->Commit(); !st) return st;
    // Updated only after the commit, so a failed group's entries keep the numbers they had. Undone
    // migrations go back to 0.
    for (auto& m : group) m.GroupID = up ? id : 0;
    return {};
}

// Applies everything pending as one new group. With nothing pending it succeeds with an empty
// group and opens no transaction.
errors::Result<MigrationGroup> Migrator::Migrate(const context::Context& ctx) {
    auto st = Status(ctx);
    if (!st) return errors::Fail(st.error());
    if (st->Migrations.empty()) return errors::Fail(errors::New("migrate: there are no migrations"));
    MigrationGroup g;
    g.Migrations = st->Pending();
    if (g.Migrations.empty()) return g;
    // All migrations of this run share the number: three pending after group 4 all become group 5,
    // and one Rollback undoes the three together.
    g.ID = st->LastGroupID + 1;
    if (auto s = groupInTx(ctx, g.Migrations, true, g.ID); !s) return errors::Fail(s.error());
    return g;
}

// Undoes the group with the highest number and no other; repeated calls walk back group by group.
errors::Result<MigrationGroup> Migrator::Rollback(const context::Context& ctx) {
    auto st = Status(ctx);
    if (!st) return errors::Fail(st.error());
    if (st->Migrations.empty()) return errors::Fail(errors::New("migrate: there are no migrations"));
    MigrationGroup g;
    // Zero means that no row carries a group number, so there is nothing to undo and an empty
    // group is returned.
    if (st->LastGroupID == 0) return g;
    for (const auto& m : st->Migrations) {
        if (m.GroupID == st->LastGroupID) g.Migrations.push_back(m);
    }
    if (g.Migrations.empty()) {
        // The last group's rows belong to migrations this program does not know: their down steps are missing.
        return errors::Fail(errors::New(fmt::format(
            "migrate: group {} holds only migrations that are not registered in this program", st->LastGroupID)));
    }
    g.ID = st->LastGroupID;
    // Highest name first, in one transaction; the group is reported in name order.
    std::reverse(g.Migrations.begin(), g.Migrations.end());
    // The status is kept until the list is back in name order, and only then checked.
    auto s = groupInTx(ctx, g.Migrations, false, g.ID);
    std::reverse(g.Migrations.begin(), g.Migrations.end());
    if (!s) return errors::Fail(s.error());
    return g;
}

// Empty fields are left out, except that a missing user shows as "?" and a missing client as
// "local". Pid 42, user "app" and state "idle" with the rest empty give "session 42 (user app,
// local, idle)".
std::string LockHolder::Describe() const {
    std::string d = fmt::format("session {} (user {}", Pid, User.empty() ? "?" : User);
    if (!Application.empty()) d += ", application " + Application;
    d += Client.empty() ? ", local" : ", from " + Client;
    if (!Since.empty()) d += ", since " + Since;
    if (!State.empty()) d += ", " + State;
    return d + ")";
}

// Looks for another session of the same database that has been granted the lock. The key is split
// the way pg_locks shows it: 4294967298 is 2^32 + 2, so classid is 1 and objid 2. The coalesce
// calls turn nulls, such as the address of a Unix-socket client, into empty strings for Scan.
errors::Result<std::optional<LockHolder>> AdvisoryLockHolder(const context::Context& ctx, Pool& session,
                                                             std::int64_t key) {
    // A bigint key is held as two 32-bit halves with objsubid 1; the lock is per database.
    auto rows = session.Exec(ctx,
                             "SELECT a.pid, coalesce(a.usename, ''), coalesce(a.application_name, ''), "
                             "coalesce(host(a.client_addr), ''), "
                             "coalesce(to_char(a.backend_start, 'YYYY-MM-DD HH24:MI:SS TZ'), ''), "
                             "coalesce(a.state, '') "
                             "FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid "
                             "WHERE l.locktype = 'advisory' AND l.granted AND l.pid <> pg_backend_pid() "
                             "AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database()) "
                             "AND l.classid = ($1::bigint >> 32)::oid AND l.objid = ($1::bigint & 4294967295)::oid "
                             "AND l.objsubid = 1 LIMIT 1",
                             {key});
    if (!rows) return errors::Fail(errors::Wrap(rows.error(), "find the lock's holder"));
    // No row is not an error: the lock may have been released since the caller failed to get it.
    if (rows->Empty()) return std::optional<LockHolder>();
    LockHolder h;
    if (auto st = (*rows)[0].Scan(h.Pid, h.User, h.Application, h.Client, h.Since, h.State); !st) {
        return errors::Fail(errors::Wrap(st.error(), "find the lock's holder"));
    }
    return std::optional<LockHolder>(std::move(h));
}

// Polls until the lock is taken, the wait runs out or the context ends. The lock is session-level:
// it belongs to the server connection that took it, outlasts transactions and goes when unlocked
// or when that connection closes. The pool must therefore keep that connection open, and the
// unlock has to run on it.
errors::Status AcquireAdvisoryLock(const context::Context& ctx, Pool& session, std::int64_t key,
                                   std::chrono::milliseconds wait,
                                   const std::function<void(const std::optional<LockHolder>&)>& onWait) {
    // A steady clock, so changes to the system time neither stretch nor shorten the wait.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    constexpr auto kRetry = std::chrono::milliseconds(200);
    bool told = false;
    while (true) {
        auto row = session.QueryRow(ctx, "SELECT pg_try_advisory_lock($1)", {key});
        if (!row) return errors::Fail(errors::Wrap(row.error(), "pg_try_advisory_lock"));
        auto got = row->Bool(0);
        if (!got) return errors::Fail(errors::Wrap(got.error(), "pg_try_advisory_lock"));
        if (*got) return {};
        // Read after the attempt, so the lock is tried at least once even with a wait of zero, and
        // once more when the deadline is reached.
        auto now = std::chrono::steady_clock::now();
        // The holder is looked up on the first failed attempt and at the deadline, not on every
        // retry.
        if (!told || now >= deadline) {
            // Who holds it is asked anew at the end: the first holder may have gone meanwhile.
            auto holder = AdvisoryLockHolder(ctx, session, key);
            // A failed lookup only leaves the holder unnamed; it does not end the wait.
            std::optional<LockHolder> who = holder ? *holder : std::nullopt;
            if (now >= deadline) {
                // Whole seconds, rounded down: 1500 ms reads as "waited 1s", and under a second
                // the note is left out.
                auto waited = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
                return errors::Fail(
                    errors::New(fmt::format("the lock is held by {}{}", who ? who->Describe() : "another session",
                                            waited > 0 ? fmt::format(" (waited {}s)", waited) : "")));
            }
            // Called at most once, and not at all when the first attempt already finds the
            // deadline passed.
            if (onWait) onWait(who);
            told = true;
        }
        // Sleeps no longer than the time left: with 50 ms to go it waits 50 ms instead of 200. A
        // true result is taken as the end of the context.
        if (ctx.WaitFor(std::min<std::chrono::steady_clock::duration>(kRetry, deadline - now))) {
            return errors::Fail(ctx.Err().value_or(errors::New("canceled")));
        }
    }
}

}  // namespace pg
