/*
 * Applies, rolls back, lists and previews the database's migrations, and writes the skeleton of a
 * new one. runMigrations prepares a migrator on the caller's pool and picks the function for the
 * command. The two commands that change the schema first make a backup, unless the flags skip it,
 * then take an advisory lock on a one-connection session of their own and work on that same
 * session. Applying also starts with a check of the sources by the compiler, whose passes are
 * cached, or of the compiled-in list when there is no source folder.
 */
#include "cmd/velmora/migrate.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

#include "cmd/velmora/database.hpp"
#include "cmd/velmora/migrations/registry.hpp"
#include "internal/backup/backup.hpp"
#include "platform/exec/exec.hpp"

namespace velmora {

namespace fs = std::filesystem;

namespace {

// SET lasts as long as the session, so this limit covers the statements of the migrations run
// under the lock too, not just the wait for it.
constexpr int kLockStatementTimeoutSeconds = 300;

std::ostream& outOf(const MigrateOptions& opts) { return opts.Out ? *opts.Out : std::cout; }

// Validation, status and the locked run all take their list from here, so a registry given in the
// options replaces the compiled-in one for all of them alike.
const pg::Migrations& registryOf(const MigrateOptions& opts) {
    return opts.Registry ? *opts.Registry : migrations::Migrations();
}

backup::Options backupOptions(const MigrateOptions& opts) {
    backup::Options b;
    b.Out = &outOf(opts);
    b.SearchPath = opts.SearchPath;
    return b;
}

// The result must fit 64 bytes with its end mark, as strftime leaves the buffer unspecified
// otherwise. The longer of the two formats used here gives 19 characters.
std::string localTime(std::time_t t, const char* format) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

std::size_t chars(std::string_view s) {
    return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Backup before a change, then pruning; a failed pruning only warns.
errors::Status backupFirst(const context::Context& ctx, const config::Config& cfg, const std::string& operation,
                           const MigrateOptions& opts) {
    auto& out = outOf(opts);
    // The new backup comes before the pruning: if it fails, the older ones are left untouched and
    // the caller stops before changing the database.
    auto path = backup::CreateBackup(ctx, *cfg.DB, operation, backupOptions(opts));
    if (!path) return errors::Fail(errors::Wrap(path.error(), "create backup"));
    if (auto st = backup::CleanOldBackups(*cfg.DB, cfg.DB->BackupRetention, backupOptions(opts)); !st) {
        out << fmt::format("[WARN] Failed to clean old backups: {}\n", st.error().Message()) << std::flush;
    }
    return {};
}

// The session that takes the lock and does the work: a pool of exactly one connection.
errors::Result<std::shared_ptr<pg::Pool>> openSession(const config::Config& cfg) {
    pg::PoolOptions po;
    // An advisory lock belongs to the database session that took it. With a second connection in
    // the pool, the work or the unlock could land on a session that does not hold it.
    po.MaxConns = 1;
    return pg::Pool::Open(connectionString(*cfg.DB), po);
}

// Runs in each migration's transaction: the work must happen on the session that holds
// the lock, and a pool replaces a broken connection silently.
pg::MigrationFunc lockStillHeld() {
    return [](const context::Context&, pg::Tx& tx) -> errors::Status {
        // Postgres shows a lock on one 64-bit key as two halves, the high 32 bits in classid and
        // the low 32 in objid, with objsubid 1. A key of 0x100000002 would be looked up as classid
        // 1 and objid 2.
        auto r = tx.QueryRow(
            "SELECT EXISTS (SELECT 1 FROM pg_locks WHERE locktype = 'advisory' AND pid = pg_backend_pid() "
            "AND granted AND classid = $1::bigint::oid AND objid = $2::bigint::oid AND objsubid = 1)",
            {kMigrationLockKey >> 32, kMigrationLockKey & 0xFFFFFFFF});
        if (!r) return errors::Fail(errors::Wrap(r.error(), "check migration lock"));
        // A replacement connection has another backend pid and no lock, so the query succeeds and
        // gives false. That is why the value is tested as well as the error.
        auto held = r->Bool(0);
        if (!held) return errors::Fail(held.error());
        if (!*held) return errors::Fail(errors::New("migration lock lost: the database session was replaced"));
        return {};
    };
}

// Lock, work on the same session, release on every way out.
template <class Work>
errors::Status underLock(const context::Context& ctx, const config::Config& cfg, const MigrateOptions& opts,
                         const char* step, Work&& work) {
    auto& out = outOf(opts);
    out << step << std::flush;
    auto session = openSession(cfg);
    if (!session) return errors::Fail(errors::Wrap(session.error(), "acquire migration lock"));
    // The wait for the lock is bounded by the configured seconds. When it fails nothing has been
    // changed yet, and work is not called.
    if (auto st = acquireMigrationLock(ctx, **session, std::chrono::seconds(cfg.DB->MigrationLockWait), out); !st) {
        (void)(*session)->Close();  // closing a pool cannot fail
        return errors::Fail(errors::Wrap(st.error(), "acquire migration lock"));
    }
    out << "[INFO] Migration lock acquired\n" << std::flush;
    pg::MigratorOptions mo;
    mo.Check = lockStillHeld();
    // A new migrator is built on the locked session. The one made in runMigrations sits on the
    // caller's pool, whose connections do not hold the lock.
    pg::Migrator runner(registryOf(opts), **session, mo);
    auto st = work(runner);
    // The status of the work is kept aside and returned after the release. A failed unlock only
    // warns, because the server drops a session's advisory locks when that session ends.
    releaseMigrationLock(ctx, **session, out);
    (void)(*session)->Close();  // closing a pool cannot fail
    return st;
}

// The runner given here reads the status without the lock; the changes go through the migrator
// that underLock passes in. As the lock is taken after the backup, it is not held during the dump,
// but the list seen in step 2 may be out of date by step 5.
errors::Status migrateUp(const context::Context& ctx, pg::Migrator& runner, const config::Config& cfg,
                         const MigrateOptions& opts) {
    auto& out = outOf(opts);
    out << "[INFO] Step 1/5: Validating migrations...\n" << std::flush;
    if (auto st = validateMigrations(ctx, opts); !st) return st;
    out << "[INFO] Migration validation passed \u2713\n";
    out << "[INFO] Step 2/5: Checking for pending migrations...\n" << std::flush;
    auto status = runner.Status(ctx);
    if (!status) return errors::Fail(errors::Wrap(status.error(), "check pending migrations"));
    // Leaving here spares a run with nothing to do both the backup and the wait for the lock.
    if (status->Pending().empty()) {
        out << "[INFO] No pending migrations\n" << std::flush;
        return {};
    }
    if (cfg.Flags.MigrateNoBackup) {
        out << "[INFO] Step 3/5: Skipping backup (--no-backup flag set)\n" << std::flush;
    } else {
        out << "[INFO] Step 3/5: Creating backup...\n" << std::flush;
        // Without the backup that was asked for, the run ends before the lock is taken and before
        // any migration starts.
        if (auto st = backupFirst(ctx, cfg, "migration", opts); !st) return st;
    }
    return underLock(ctx, cfg, opts, "[INFO] Step 4/5: Acquiring migration lock...\n",
                     [&](pg::Migrator& locked) -> errors::Status {
                         out << "[INFO] Step 5/5: Applying migrations...\n" << std::flush;
                         auto group = locked.Migrate(ctx);
                         if (!group) return errors::Fail(errors::Wrap(group.error(), "migrate"));
                         if (group->IsZero()) {
                             // Another run applied them while this one took its backup or waited.
                             out << "[INFO] No migrations to run: another run applied them meanwhile\n" << std::flush;
                             return {};
                         }
                         out << fmt::format("[INFO] Migrated to group {}\n", group->ID);
                         for (const auto& m : group->Migrations) out << fmt::format("  \u2705 {}\n", m.Name);
                         out << std::flush;
                         return {};
                     });
}

// Takes no runner, since it does not look at the status beforehand. What there is to roll back is
// learned under the lock, so a backup is made even when the answer turns out to be nothing.
errors::Status migrateRollback(const context::Context& ctx, const config::Config& cfg, const MigrateOptions& opts) {
    auto& out = outOf(opts);
    if (cfg.Flags.MigrateNoBackup) {
        out << "[INFO] Skipping backup (--no-backup flag set)\n" << std::flush;
    } else {
        out << "[INFO] Creating backup before rollback...\n" << std::flush;
        if (auto st = backupFirst(ctx, cfg, "rollback", opts); !st) return st;
    }
    return underLock(ctx, cfg, opts, "[INFO] Acquiring migration lock...\n",
                     [&](pg::Migrator& locked) -> errors::Status {
                         out << "[INFO] Rolling back last migration group...\n" << std::flush;
                         auto group = locked.Rollback(ctx);
                         if (!group) return errors::Fail(errors::Wrap(group.error(), "rollback"));
                         if (group->IsZero()) {
                             out << "[INFO] No migrations to rollback\n" << std::flush;
                             return {};
                         }
                         out << fmt::format("[INFO] Rolled back group {}\n", group->ID);
                         for (const auto& m : group->Migrations) out << fmt::format("  \u21A9\uFE0F  {}\n", m.Name);
                         out << std::flush;
                         return {};
                     });
}

// Reads without taking the lock, so it can be used while another run is migrating and then shows
// the state at that moment.
errors::Status migrateStatus(const context::Context& ctx, pg::Migrator& runner, const MigrateOptions& opts) {
    auto& out = outOf(opts);
    auto status = runner.Status(ctx);
    if (!status) return errors::Fail(errors::Wrap(status.error(), "get migration status"));
    std::string rule;
    // 58 is the width of the title line between its two side bars: 15 spaces, 25 characters of
    // text and 18 spaces. A changed title must keep that sum or the frame breaks.
    for (int i = 0; i < 58; ++i) rule += "\u2550";
    out << "\u2554" << rule << "\u2557\n"
        << "\u2551               DATABASE MIGRATION STATUS                  \u2551\n"
        << "\u255A" << rule << "\u255D\n";
    std::vector<std::vector<std::string>> rows = {{"STATUS", "MIGRATION", "GROUP", "MIGRATED AT"},
                                                  {"------", "---------", "-----", "-----------"}};
    int applied = 0, pending = 0;
    for (const auto& m : status->Migrations) {
        if (m.IsApplied()) {
            ++applied;
            // An applied migration may carry no time, so the optional is tested before it is read
            // and a dash stands in.
            rows.push_back({"\u2705 Applied", m.Name, std::to_string(m.GroupID),
                            m.MigratedAt ? localTime(*m.MigratedAt, "%Y-%m-%d %H:%M:%S") : "-"});
        } else {
            ++pending;
            rows.push_back({"\u23F3 Pending", m.Name, "-", "-"});
        }
    }
    writeTable(out, rows);
    out << fmt::format("\n\U0001F4CA Summary: {} applied, {} pending\n\n", applied, pending) << std::flush;
    return {};
}

// Changes no schema and takes neither backup nor lock. The group number is a forecast, the last
// group plus one (after group 4 it says 5), and another run in between can make it wrong.
errors::Status migrateDryRun(const context::Context& ctx, pg::Migrator& runner, const MigrateOptions& opts) {
    auto& out = outOf(opts);
    auto status = runner.Status(ctx);
    if (!status) return errors::Fail(errors::Wrap(status.error(), "dry-run"));
    auto pending = status->Pending();
    if (pending.empty()) {
        out << "[INFO] No pending migrations\n" << std::flush;
        return {};
    }
    out << "[INFO] Pending migrations (dry-run):\n";
    for (const auto& m : pending) out << fmt::format("  \U0001F4CB {}\n", m.Name);
    out << fmt::format("[INFO] Would migrate to group {}\n", status->LastGroupID + 1) << std::flush;
    return {};
}

// Makes a refused name fit to print on one line: a newline comes out as \x0a and a quote as \".
// The bytes are read as unsigned, since a signed 0xC3 would be negative, fall under 0x20 and break
// up UTF-8 letters that should pass unchanged.
std::string quoteName(std::string_view s) {
    std::string q = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            q += '\\';
            q += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            q += fmt::format("\\x{:02x}", c);
        } else {
            q += static_cast<char>(c);
        }
    }
    return q + "\"";
}

// The text compiles as it stands, with both steps returning success until they are filled in.
// Registration happens in the initializer of a namespace-level constant, at program start, so no
// other file has to name the migration.
constexpr const char* kSkeleton = R"(// Describe the change here.

#include "cmd/velmora/migrations/registry.hpp"

namespace {

errors::Status up(const context::Context& /*ctx*/, pg::Tx& /*tx*/) {
    // TODO: write the migration code here, for example tx.Exec("ALTER TABLE ...").
    return {};
}

errors::Status down(const context::Context& /*ctx*/, pg::Tx& /*tx*/) {
    // TODO: write the rollback code here, undoing what up does.
    return {};
}

[[maybe_unused]] const bool registered = migrations::MustRegister(up, down);

}  // namespace
)";

// Without the source tree (an installed program): the migrations compiled in, whose file
// names were checked when they registered, must each have an up step and a name of their own.
// A check that passed is remembered by a digest of everything the compiler reads for it (the
// compiler itself, its arguments, every migration and every header they include, found with
// -M), so that a run over unchanged sources skips the compile: listing the headers costs a
// tenth of checking. Only passes are remembered; any doubt (a file that cannot be read, no
// cache folder) means the check runs.
struct CheckRecord {
    // Named after the digest, so changed inputs lead to another file and an old record needs no
    // clearing to stop counting.
    fs::path Path;
    // False still leaves a usable record: Path tells where to write once the check has passed.
    bool Found = false;
};

// Only absolute paths are accepted; an unset or relative variable passes the choice on to the next
// one. With neither usable the path is empty, which passedBefore takes as no cache.
fs::path defaultCheckCache() {
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/') {
        return fs::path(xdg) / "velmora" / "migration-checks";
    }
    if (const char* home = std::getenv("HOME"); home && *home == '/') {
        return fs::path(home) / ".cache" / "velmora" / "migration-checks";
    }
    return {};
}

// The files a make rule names after its targets ("a.o: a.cpp b.hpp \\\n c.hpp").
std::vector<std::string> ruleInputs(const std::string& rule) {
    std::vector<std::string> inputs;
    std::string token;
    auto flush = [&] {
        // A token ending in a colon is the rule's target, not an input, and is dropped.
        if (!token.empty() && token.back() != ':') inputs.push_back(token);
        token.clear();
    };
    for (std::size_t i = 0; i < rule.size(); ++i) {
        char c = rule[i];
        // A backslash before a newline only continues the rule. Both characters are skipped, or
        // the backslash would be taken for a file name.
        if (c == '\\' && i + 1 < rule.size() && rule[i + 1] == '\n') {
            ++i;
            flush();
        } else if (c == ' ' || c == '\n' || c == '\t') {
            flush();
        } else {
            token += c;
        }
    }
    // Text that does not end in white space still has its last name in the token.
    flush();
    // The compiler writes one rule per source, so a header shared by several migrations is listed
    // several times. Sorting and removing repeats has each file read and hashed once, in an order
    // that does not depend on the rules.
    std::sort(inputs.begin(), inputs.end());
    inputs.erase(std::unique(inputs.begin(), inputs.end()), inputs.end());
    return inputs;
}

// Three outcomes: no value means that nothing can be said, so the check runs and leaves no record;
// a record not found means that the check runs and is recorded if it passes; a found record lets
// the caller skip it.
std::optional<CheckRecord> passedBefore(const context::Context& ctx, const exec::Command& check,
                                        const std::optional<std::string>& cacheDir) {
    fs::path dir = cacheDir ? fs::path(*cacheDir) : defaultCheckCache();
    if (dir.empty()) return std::nullopt;
    exec::Command list = check;
    // Only the make rules may reach Stdout here. A warning mixed in would be split into words and
    // taken for file names.
    list.CombinedOutput = false;
    list.Args = {"-M"};
    for (const auto& a : check.Args) {
        // Listing needs neither the syntax check nor the warnings. The other arguments stay, so
        // that the same include folder and language standard lead to the same headers as in the
        // real check.
        if (a != "-fsyntax-only" && a != "-Wall" && a != "-Wextra") list.Args.push_back(a);
    }
    auto listed = exec::Run(ctx, list);
    // A missing header, for one, makes the listing fail. The full check then runs and reports it
    // to the user.
    if (!listed || !listed->Success()) return std::nullopt;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
    auto add = [&](std::string_view part) {
        // Each part is preceded by its length, so that the borders between parts count: "ab" then
        // "c" would otherwise feed the same bytes as "a" then "bc".
        std::uint64_t n = part.size();
        EVP_DigestUpdate(md.get(), &n, sizeof n);
        EVP_DigestUpdate(md.get(), part.data(), part.size());
    };
    std::error_code timeError, sizeError;
    // Time and size stand in for the compiler's content, which is not read. Replacing the program
    // normally changes at least one of them and so calls for a new check.
    auto compilerTime = fs::last_write_time(check.Path, timeError);
    auto compilerSize = fs::file_size(check.Path, sizeError);
    if (timeError || sizeError) return std::nullopt;
    add(check.Path);
    add(fmt::format("{} {}", compilerTime.time_since_epoch().count(), compilerSize));
    // The full arguments go in, including the warning flags left out of the listing, so changing
    // any of them also leads to a new digest.
    for (const auto& a : check.Args) add(a);
    for (const auto& file : ruleInputs(listed->Stdout)) {
        std::ifstream in(file, std::ios::binary);
        std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        // A file that could not be opened leaves the stream failed. Hashing it as empty would make
        // a digest for content nobody read, so no record is offered.
        if (!in.good() && !in.eof()) return std::nullopt;
        add(file);
        add(content);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(md.get(), digest, &len) != 1) return std::nullopt;
    std::string hex;
    // Two digits per byte with the leading zero kept, so 0x0a gives "0a" and the 32 bytes of
    // SHA-256 give a name of 64 characters.
    for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
    CheckRecord r{dir / hex, false};
    std::error_code ec;
    // An error while looking counts as not found, which costs a compile but does not skip one.
    r.Found = fs::exists(r.Path, ec);
    return r;
}

// Best effort: a record that cannot be written only means the next run checks again.
void remember(const CheckRecord& r) {
    std::error_code ec;
    fs::create_directories(r.Path.parent_path(), ec);
    if (ec) return;
    // Just the file's existence is looked at later; its text is not read back.
    std::ofstream(r.Path) << "passed\n";
}

errors::Status validateCompiledIn(const MigrateOptions& opts, const std::string& dir) {
    auto& out = outOf(opts);
    auto list = registryOf(opts).Sorted();
    out << fmt::format(
               "[INFO] No migrations folder at {} (not in the source tree): checking the {} migrations "
               "compiled into this program\n",
               dir, list.size())
        << std::flush;
    // Stops at the first migration with a problem. Comparing with the neighbour finds a repeated
    // name because it relies on Sorted putting equal names side by side. A missing down step is
    // not a problem here.
    for (std::size_t i = 0; i < list.size(); ++i) {
        std::string problem;
        if (!list[i].Up) problem = fmt::format("migration {} has no up step", list[i].Name);
        if (i > 0 && list[i].Name == list[i - 1].Name) problem = fmt::format("migration {} is twice", list[i].Name);
        if (!problem.empty()) {
            out << "[ERROR] Migration validation failed!\n" << problem << "\n" << std::flush;
            return errors::Fail(errors::Wrap(errors::New(problem), "migration build failed"));
        }
    }
    return {};
}

}  // namespace

void writeTable(std::ostream& out, const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::size_t> widths;
    for (const auto& r : rows) {
        for (std::size_t i = 0; i + 1 < r.size(); ++i) {
            if (widths.size() <= i) widths.resize(i + 1, 0);
            widths[i] = std::max(widths[i], chars(r[i]));
        }
    }
    for (const auto& r : rows) {
        std::string line;
        for (std::size_t i = 0; i < r.size(); ++i) {
            line += r[i];
            if (i + 1 < r.size()) line.append(widths[i] - chars(r[i]) + 3, ' ');
        }
        out << line << "\n";
    }
}

errors::Status validateMigrations(const context::Context& ctx, const MigrateOptions& opts) {
    auto& out = outOf(opts);
    std::string root = opts.SourceRoot.empty() ? "." : opts.SourceRoot;
    std::string dir = (fs::path(root) / kMigrationsDir).string();
    // Prints the details to the stream and returns the short error, so compiler messages do not
    // end up inside the Status.
    auto failed = [&](const errors::Error& err, const std::string& output) -> errors::Status {
        out << "[ERROR] Migration validation failed!\n" << output;
        if (!output.empty() && output.back() != '\n') out << "\n";
        out << std::flush;
        return errors::Fail(errors::Wrap(err, "migration build failed"));
    };
    std::error_code ec;
    // A missing folder leaves ec clear and leads to the compiled-in list. Any other trouble, such
    // as a denied permission, goes on to the iterator below, whose error is reported as a failure.
    if (!fs::exists(dir, ec) && !ec) return validateCompiledIn(opts, dir);
    std::vector<std::string> files;
    for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        auto name = it->path().filename().string();
        if (name.ends_with(".cpp") && !name.ends_with("_test.cpp")) files.push_back(it->path().string());
    }
    if (ec) return failed(errors::New(fmt::format("read {}: {}", dir, ec.message())), "");
    // A folder is read in no fixed order. Sorting gives the compiler the same arguments each time,
    // and the digest made from them depends on that.
    std::sort(files.begin(), files.end());
    if (files.empty()) return {};
    auto compiler = exec::LookPath(opts.Compiler.value_or(VELMORA_CXX));
    if (!compiler) return failed(compiler.error(), "");
    exec::Command cmd;
    cmd.Path = *compiler;
    // The root is the include folder because migrations name their headers from there, as the
    // skeleton does. Warnings alone do not fail the check, and since output is printed on failure
    // only, they show up just beside an error.
    cmd.Args = {"-std=c++23", "-fsyntax-only", "-Wall", "-Wextra", "-I", root};
    cmd.Args.insert(cmd.Args.end(), files.begin(), files.end());
    // Compilers write their errors to stderr, while the failure message below prints Stdout, so
    // the two are joined.
    cmd.CombinedOutput = true;
    auto passed = passedBefore(ctx, cmd, opts.CheckCache);
    if (passed && passed->Found) return {};
    auto run = exec::Run(ctx, cmd);
    if (!run) return failed(run.error(), "");
    if (!run->Success()) return failed(errors::New(run->Describe()), run->Stdout);
    // Reached after a successful compile only; a failed one must leave no record, or the next run
    // would skip the check.
    if (passed) remember(*passed);
    return {};
}

// Must be given a pool of one connection, as underLock does: the timeout, the lock and the later
// work all have to meet on one session. On failure the session is left open for the caller to
// close.
errors::Status acquireMigrationLock(const context::Context& ctx, pg::Pool& session, std::chrono::seconds wait,
                                    std::ostream& out) {
    auto set = session.Exec(ctx, fmt::format("SET statement_timeout = '{}s'", kLockStatementTimeoutSeconds));
    if (!set) return errors::Fail(errors::Wrap(set.error(), "set timeout"));
    // A migration that was killed may hold the lock until the server notices its session
    // is gone, and another may be running: waiting a while serves both better than failing.
    auto got = pg::AcquireAdvisoryLock(ctx, session, kMigrationLockKey, wait,
                                       [&](const std::optional<pg::LockHolder>& holder) {
                                           out << fmt::format(
                                                      "[INFO] The migration lock is held by {}: waiting up "
                                                      "to {}s (DB_MIGRATION_LOCK_WAIT)\n",
                                                      holder ? holder->Describe() : "another session", wait.count())
                                               << std::flush;
                                       });
    if (!got) {
        return errors::Fail(errors::Wrap(got.error(), "migration already in progress (could not acquire lock)"));
    }
    return {};
}

// Needs the same session that took the lock, since Postgres does not let another one release it.
// Returns nothing, so trouble here cannot turn finished work into a failure.
void releaseMigrationLock(const context::Context& ctx, pg::Pool& session, std::ostream& out) {
    auto r = session.Exec(ctx, "SELECT pg_advisory_unlock($1)", {kMigrationLockKey});
    if (!r) {
        out << fmt::format("[WARN] Failed to release migration lock: {}\n", r.error().Message()) << std::flush;
        return;
    }
    out << "[INFO] Migration lock released\n" << std::flush;
}

// Runs with default options: output to std::cout, the compiled-in registry and the current folder
// as the source root.
errors::Status runMigrations(const context::Context& ctx, pg::Pool& database, const config::Config& cfg,
                             const std::string& command) {
    return runMigrations(ctx, database, cfg, command, MigrateOptions{});
}

errors::Status runMigrations(const context::Context& ctx, pg::Pool& database, const config::Config& cfg,
                             const std::string& command, const MigrateOptions& opts) {
    pg::Migrator runner(registryOf(opts), database);
    // Init comes before the command is looked at, so it runs for status and dry-run too, and an
    // unknown command is refused only after it.
    if (auto st = runner.Init(ctx); !st) return errors::Fail(errors::Wrap(st.error(), "migrator.Init"));
    if (command == "up") return migrateUp(ctx, runner, cfg, opts);
    if (command == "rollback") return migrateRollback(ctx, cfg, opts);
    if (command == "status") return migrateStatus(ctx, runner, opts);
    if (command == "dry-run") return migrateDryRun(ctx, runner, opts);
    return errors::Fail(errors::New("unknown migration command: " + command));
}

// The folder is looked up from the current directory. It is not created when absent, as that would
// put a migration outside the source tree where no build finds it.
errors::Status createMigration(const std::string& name) {
    std::error_code ec;
    if (!fs::is_directory(kMigrationsDir, ec)) {
        return errors::Fail(errors::New(
            fmt::format("no {} folder here: new migrations go into the source tree, so run -migrate-create at its root",
                        kMigrationsDir)));
    }
    return createMigration(name, kMigrationsDir, std::cout);
}

// "Add Users" becomes add_users, and the file is named by 14 digits of local time, an underscore
// and that name, so files sort by the time they were made.
errors::Status createMigration(const std::string& name, const std::string& dir, std::ostream& out) {
    if (name.empty()) return errors::Fail(errors::New("migration name cannot be empty"));
    std::string clean;
    // The cast to unsigned matters: tolower is undefined for a negative char, which bytes of
    // non-ASCII letters can be.
    for (char c : name) clean += c == ' ' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The name becomes part of a file name in the source tree: nothing that could leave
    // the folder, hide the file or fail the registration's pattern.
    bool ok = clean.size() <= 200 && std::all_of(clean.begin(), clean.end(), [](char c) {
                  // With dots and slashes left out, "../x" is refused. At the limit the file name
                  // is 14 + 1 + 200 + 4 = 219 bytes, under the usual maximum of 255.
                  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
              });
    if (!ok) {
        return errors::Fail(errors::New(fmt::format(
            "invalid migration name {}: use up to 200 letters, digits, spaces, \"_\" and \"-\"", quoteName(name))));
    }
    std::string path =
        (fs::path(dir) / fmt::format("{}_{}.cpp", localTime(std::time(nullptr), "%Y%m%d%H%M%S"), clean)).string();
    // O_NOFOLLOW makes the open fail if the path itself is a symbolic link, so the skeleton is not
    // written through it into another file.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        return errors::Fail(
            errors::Wrap(errors::New(fmt::format("open {}: {}", path, std::strerror(errno))), "write migration file"));
    }
    std::string_view text = kSkeleton;
    while (!text.empty()) {
        // One write may take only part of the text. The loop goes on with the rest and repeats a
        // call that a signal interrupted.
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Saved first, because close may overwrite errno before the message is built.
            int e = errno;
            ::close(fd);
            return errors::Fail(
                errors::Wrap(errors::New(fmt::format("write {}: {}", path, std::strerror(e))), "write migration file"));
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    // Some file systems report a failed write only at close, so success is not announced until
    // this has gone through.
    if (::close(fd) != 0) {
        return errors::Fail(
            errors::Wrap(errors::New(fmt::format("close {}: {}", path, std::strerror(errno))), "write migration file"));
    }
    // The build comes before -migrate-up because a program applies the migrations compiled into
    // it; the new file alone adds nothing to its registry.
    out << fmt::format("\u2705 Created migration: {}\n", path) << "\U0001F4DD Next steps:\n"
        << "   1. Edit the file and implement the UP and DOWN functions\n"
        << "   2. Run: scripts/build, then velmora -migrate-up\n"
        << std::flush;
    return {};
}

}  // namespace velmora
