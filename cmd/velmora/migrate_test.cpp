// The migration commands in-process, on a scratch database of their own.

#include "cmd/velmora/migrate.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>

#include "cmd/velmora/database.hpp"
#include "cmd/velmora/migrations/registry.hpp"
#include "platform/pg/testing.hpp"
#include "tests/support/advisory_lock.hpp"
#include "tests/support/site_env.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;

// Calls the migration commands directly on a scratch database and checks the returned status, the
// printed lines and what is left in the database and on disk. The fixture joins a pool, a
// configuration and options whose output goes to a string stream. A test sets cfg or opts first,
// calls run(), which empties the stream and passes one command on, and then reads the stream.
// Several tests put in their own registry, source tree or compiler to bring about failures and
// counts that the real ones would not give.
std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Tests run in cmd/velmora of the source tree.
fs::path sourceRoot() { return fs::canonical(fs::current_path() / ".." / ".."); }

class Migrate : public ::testing::Test {
  protected:
    // ASSERT_TRUE in SetUp keeps the test body from running, so the tests may use pool and cfg.DB
    // without checking them.
    void SetUp() override {
        auto scratch = velmora::testing::ScratchDBConfig();
        ASSERT_TRUE(scratch) << scratch.error().Message();
        auto p = pg::testing::ScratchPool();
        ASSERT_TRUE(p) << p.error().Message();
        pool = *p;
        // The configuration is needed beside the pool because the backup logs in with these
        // settings and not through the pool. The backup test relies on that when it spoils only
        // the password.
        auto dbc = std::make_shared<db::Config>(*scratch);
        dbc->BackupDir = (dir / "backups").string();
        cfg.DB = dbc;
        opts.Out = &out;
        opts.SourceRoot = sourceRoot().string();
    }

    // Emptied first, so out holds the lines of the latest command alone and can be compared from
    // its start.
    errors::Status run(const std::string& command) {
        out.str("");
        return velmora::runMigrations(context::Background(), *pool, cfg, command, opts);
    }

    // to_regclass gives null for an unknown table instead of an error, so a missing table is a
    // plain false. A failed query also returns false, but it is recorded as a test failure first.
    bool exists(const std::string& table) {
        auto r = pool->QueryRow(context::Background(), "SELECT to_regclass($1) IS NOT NULL", {table});
        EXPECT_TRUE(r) << r.error().Message();
        return r && *r->Bool(0);
    }

    static std::size_t registered() { return migrations::Migrations().Sorted().size(); }
    // The summary line of the status table when `applied` of the compiled-in migrations are.
    static std::string pending(std::size_t applied) {
        // With three migrations registered and none applied this is "0 applied, 3 pending". The
        // numbers are unsigned, so applied must not exceed the registered count or the difference
        // wraps round.
        return std::to_string(applied) + " applied, " + std::to_string(registered() - applied) + " pending";
    }

    // Columns and constraints of the site's tables, to compare two ways of creating them.
    std::string schema() {
        // One line for each column and each constraint, sorted as text, so the order in which
        // things were created does not matter. An index that backs no constraint is not in
        // pg_constraint, so this comparison does not see it.
        auto r =
            pool->Exec(context::Background(),
                       "SELECT table_name || '.' || column_name || ' ' || data_type || ' ' || is_nullable || ' ' "
                       "|| coalesce(column_default, '') FROM information_schema.columns "
                       "WHERE table_name IN ('users', 'discord_tokens', 'user_sessions') "
                       "UNION ALL SELECT conrelid::regclass::text || ' ' || contype::text || ' ' || "
                       "pg_get_constraintdef(oid) FROM pg_constraint "
                       "WHERE conrelid::regclass::text IN ('users', 'discord_tokens', 'user_sessions') ORDER BY 1");
        EXPECT_TRUE(r) << r.error().Message();
        std::string s;
        // The check of r is repeated here because the EXPECT_TRUE above records a failure without
        // leaving the function.
        for (int i = 0; r && i < r->Size(); ++i) s += std::string((*r)[i].Text(0)) + "\n";
        return s;
    }

    // Must stay above dir: members are initialised in the order of their declaration, and dir
    // takes its path from this one.
    velmora::testing::TempDir tmp{"velmora_migrate"};
    fs::path dir = tmp.path();
    std::shared_ptr<pg::Pool> pool;
    config::Config cfg;
    velmora::MigrateOptions opts;
    std::ostringstream out;
};

TEST_F(Migrate, InitialSchemaMatchesTheModels) {
    auto ctx = context::Background();
    ASSERT_TRUE(loadModels(ctx, *pool));
    std::string fromModels = schema();
    // Guards against an empty result: without it two empty strings would compare equal below and
    // the test would pass without having compared anything.
    ASSERT_NE(fromModels.find("users.username character varying YES"), std::string::npos) << fromModels;
    // The models' tables have to go, or the comparison after "up" could be looking at them again
    // and not at what the migrations made.
    ASSERT_TRUE(pool->Exec(ctx, "DROP TABLE user_sessions; DROP TABLE discord_tokens; DROP TABLE users"));

    cfg.Flags.MigrateNoBackup = true;
    auto st = run("up");
    ASSERT_TRUE(st) << st.error().Message() << "\n" << out.str();
    EXPECT_EQ(schema(), fromModels);
    st = run("rollback");
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_FALSE(exists("users") || exists("discord_tokens") || exists("user_sessions"));
    // A rollback never cascades into tables it did not create.
    ASSERT_TRUE(run("up"));
    // A foreign key from a table that the migrations do not know stops users from being dropped
    // without CASCADE. PostgreSQL reports this as 2BP01, dependent objects still exist.
    ASSERT_TRUE(pool->Exec(ctx, "CREATE TABLE extra_ref (u bigint REFERENCES users (id))"));
    auto blocked = run("rollback");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(pg::SQLState(blocked.error()), "2BP01") << blocked.error().Message();
    EXPECT_TRUE(exists("users") && exists("discord_tokens")) << "the failed down step is undone whole";
    // The lock has to be given back after a failed rollback too, or the next command would find it
    // held.
    EXPECT_NE(out.str().find("[INFO] Migration lock released\n"), std::string::npos) << out.str();
}

// Instances started together on an empty database all create the tables; none may fail for it.
TEST_F(Migrate, ModelsLoadFromSeveralInstancesAtOnce) {
    auto ctx = context::Background();
    // A race shows up only now and then, so the tables are dropped and created in ten rounds.
    for (int round = 0; round < 10; ++round) {
        ASSERT_TRUE(pool->Exec(ctx, "DROP TABLE IF EXISTS user_sessions, discord_tokens, users"));
        // Sized before the threads start and never resized, so each thread can write to its own
        // slot without a mutex. The slots are read only after all the threads have been joined.
        std::vector<std::string> errs(6);
        std::vector<std::thread> ts;
        for (std::size_t i = 0; i < errs.size(); ++i) {
            ts.emplace_back([&, i] {
                // The message is carried out of the thread and checked in the main one, since a
                // failed ASSERT in here would leave only the lambda.
                if (auto st = loadModels(ctx, *pool); !st) errs[i] = st.error().Message();
            });
        }
        for (auto& t : ts) t.join();
        for (const auto& e : errs) ASSERT_EQ(e, "") << "round " << round;
    }
}

TEST_F(Migrate, LockHeldElsewhereStopsChanges) {
    auto ctx = context::Background();
    ASSERT_TRUE(loadModels(ctx, *pool));
    cfg.Flags.MigrateNoBackup = true;
    // A wait of zero makes a held lock fail at once, so the two refused commands below do not slow
    // the test.
    cfg.DB->MigrationLockWait = 0;
    // Another session holds the lock.
    auto other = velmora::testing::HoldAdvisoryLock(velmora::kMigrationLockKey);
    ASSERT_TRUE(other) << other.error().Message();
    // The holder as the server sees it.
    auto otherPid = pool->QueryRow(ctx,
                                   "SELECT pid FROM pg_locks WHERE locktype = 'advisory' AND granted AND database = "
                                   "(SELECT oid FROM pg_database WHERE datname = current_database()) "
                                   "AND objid = ($1::bigint & 4294967295)::oid AND objsubid = 1",
                                   {velmora::kMigrationLockKey});
    // The condition on the database matters because advisory locks belong to one database: the
    // same key held in another one must not be taken for this holder.
    ASSERT_TRUE(otherPid);
    const std::string holder = fmt::format("the lock is held by session {} (user ", otherPid->Text(0));

    // Both commands that change the schema must be refused, and neither may say that it has the
    // lock.
    for (const char* command : {"up", "rollback"}) {
        auto st = run(command);
        ASSERT_FALSE(st) << command;
        EXPECT_EQ(st.error().Message().rfind(
                      "acquire migration lock: migration already in progress (could not acquire lock): " + holder, 0),
                  0u)
            << st.error().Message();
        EXPECT_EQ(out.str().find("lock acquired"), std::string::npos) << out.str();
    }
    // Reading the status needs no lock, so it works while the other session still holds it, and it
    // shows that nothing was applied.
    ASSERT_TRUE(run("status"));
    EXPECT_NE(out.str().find(pending(0)), std::string::npos) << out.str();
    // A session-level lock can be released only by the session that took it, hence the call
    // through other. That session stays open, because it competes for the lock again below.
    ASSERT_TRUE((*other)->Exec(ctx, "SELECT pg_advisory_unlock($1)", {velmora::kMigrationLockKey}));

    auto st = run("up");
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_NE(out.str().find("[INFO] Migration lock released\n"), std::string::npos);
    // The lock and the time-out live on the session that took them, and the lock ends with its release.
    auto s = pg::testing::ScratchConnInfo();
    ASSERT_TRUE(s);
    pg::PoolOptions one;
    // With a single connection the lock, the SHOW and the release all reach the same database
    // session. With more, SHOW could ask a session whose time-out was never set.
    one.MaxConns = 1;
    auto session = pg::Pool::Open(*s, one);
    ASSERT_TRUE(session);
    std::ostringstream said;
    ASSERT_TRUE(velmora::acquireMigrationLock(ctx, **session, std::chrono::seconds(0), said));
    auto timeout = (*session)->QueryRow(ctx, "SHOW statement_timeout");
    ASSERT_TRUE(timeout);
    EXPECT_EQ(timeout->Text(0), "5min");
    // Tried from the other session on purpose: PostgreSQL grants an advisory lock again to a
    // session that already holds it, so a second try on the same one would prove nothing.
    auto again = velmora::acquireMigrationLock(ctx, **other, std::chrono::seconds(0), said);
    ASSERT_FALSE(again);
    EXPECT_EQ(
        again.error().Message().rfind("migration already in progress (could not acquire lock): the lock is held by "
                                      "session ",
                                      0),
        0u)
        << again.error().Message();
    std::ostringstream released;
    velmora::releaseMigrationLock(ctx, **session, released);
    EXPECT_EQ(released.str(), "[INFO] Migration lock released\n");
    (void)(*session)->Close();
    // The session is closed by now. The function returns nothing, so the failure shows only as a
    // warning line, added after the first release's line in the same stream.
    velmora::releaseMigrationLock(ctx, **session, released);
    EXPECT_EQ(released.str().rfind("[INFO] Migration lock released\n[WARN] Failed to release migration lock: ", 0), 0u)
        << released.str();
    // Released: another session can take it at once.
    auto held = (*other)->QueryRow(ctx, "SELECT pg_try_advisory_lock($1)", {velmora::kMigrationLockKey});
    ASSERT_TRUE(held && *held->Bool(0));
}

TEST_F(Migrate, FailingMigrationIsReportedAndTheLockReleased) {
    pg::Migrations reg;
    auto ok = [](const context::Context&, pg::Tx& tx) -> errors::Status {
        auto r = tx.Exec("CREATE TABLE cmd_ok (id int)");
        if (!r) return errors::Fail(r.error());
        return {};
    };
    auto bad = [](const context::Context&, pg::Tx& tx) -> errors::Status {
        // Two statements in one call: the CREATE is good and the SELECT fails with 42P01,
        // undefined table. cmd_bad must therefore be gone afterwards although its own statement
        // succeeded.
        auto r = tx.Exec("CREATE TABLE cmd_bad (id int); SELECT * FROM missing_table");
        if (!r) return errors::Fail(r.error());
        return {};
    };
    // The file name is split at the underscore: "1_ok.cpp" gives the name 1 and the comment ok.
    // That is why the dry run lists 1 and 2, while the error message says 2_bad.
    ASSERT_TRUE(reg.Register("1_ok.cpp", ok, {}));
    ASSERT_TRUE(reg.Register("2_bad.cpp", bad, {}));
    opts.Registry = &reg;
    opts.SourceRoot = (dir / "root").string();
    // An empty migrations folder lets step 1 pass with no source to compile, so the run gets as
    // far as the failing migration.
    fs::create_directories(dir / "root" / velmora::kMigrationsDir);
    cfg.Flags.MigrateNoBackup = true;
    auto st = run("up");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message().rfind("migrate: 2_bad: ", 0), 0u) << st.error().Message();
    EXPECT_EQ(pg::SQLState(st.error()), "42P01");
    // Compared whole: after step 5 comes the release of the lock and nothing that claims success.
    EXPECT_EQ(out.str(),
              "[INFO] Step 1/5: Validating migrations...\n"
              "[INFO] Migration validation passed \u2713\n"
              "[INFO] Step 2/5: Checking for pending migrations...\n"
              "[INFO] Step 3/5: Skipping backup (--no-backup flag set)\n"
              "[INFO] Step 4/5: Acquiring migration lock...\n"
              "[INFO] Migration lock acquired\n"
              "[INFO] Step 5/5: Applying migrations...\n"
              "[INFO] Migration lock released\n");
    // The group is one transaction: the migration before the failed one is undone with it.
    EXPECT_FALSE(exists("cmd_ok"));
    EXPECT_FALSE(exists("cmd_bad"));
    // The failed run used up no group number: both migrations are still pending and the next group
    // is still 1.
    ASSERT_TRUE(run("dry-run"));
    EXPECT_EQ(
        out.str(),
        "[INFO] Pending migrations (dry-run):\n  \U0001F4CB 1\n  \U0001F4CB 2\n[INFO] Would migrate to group 1\n");
    EXPECT_FALSE(run("sideways"));
    EXPECT_EQ(run("sideways").error().Message(), "unknown migration command: sideways");
}

TEST_F(Migrate, StatusTable) {
    pg::Migrations reg;
    // Registered out of order to show the sorting, which goes by text and not by number: 7 comes
    // last because its first character is greater than the 2 of the others. No functions are
    // given, since the status never runs them.
    for (const char* f : {"20250124000001_a.cpp", "7_b.cpp", "20250201000000_c.cpp"})
        ASSERT_TRUE(reg.Register(f, {}, {}));
    opts.Registry = &reg;
    ASSERT_TRUE(run("status"));
    const std::string box =
        "\u2554\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550"
        "\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550"
        "\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550"
        "\u2550\u2550\u2550\u2550\u2550\u2557\n"
        "\u2551               DATABASE MIGRATION STATUS                  \u2551\n"
        "\u255A\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550"
        "\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550"
        "\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550"
        "\u2550\u2550\u2550\u2550\u2550\u255D\n";
    EXPECT_EQ(out.str(), box +
                             "STATUS      MIGRATION        GROUP   MIGRATED AT\n"
                             "------      ---------        -----   -----------\n"
                             "\u23F3 Pending   20250124000001   -       -\n"
                             "\u23F3 Pending   20250201000000   -       -\n"
                             "\u23F3 Pending   7                -       -\n"
                             "\n\U0001F4CA Summary: 0 applied, 3 pending\n\n");
    // Group numbers of several digits widen their column.
    auto table = pg::QuoteIdentifier(pg::MigratorOptions{}.Table);
    // The row is written by hand so that group and time are known. The eight digits of 12345678
    // widen the column from the five of "GROUP", so its heading is now followed by six spaces
    // instead of three.
    ASSERT_TRUE(pool->Exec(context::Background(), "INSERT INTO " + table +
                                                      " (name, group_id, migrated_at) VALUES ('7', 12345678, "
                                                      "to_timestamp(1737730800))"));
    ASSERT_TRUE(run("status"));
    std::string when;
    {
        // The same instant as in the INSERT, formatted in the local time zone because the table
        // shows local time. Working it out here lets the test pass in whatever zone it runs.
        std::time_t t = 1737730800;
        std::tm tm{};
        localtime_r(&t, &tm);
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
        when = buf;
    }
    EXPECT_EQ(out.str(), box +
                             "STATUS      MIGRATION        GROUP      MIGRATED AT\n"
                             "------      ---------        -----      -----------\n"
                             "\u23F3 Pending   20250124000001   -          -\n"
                             "\u23F3 Pending   20250201000000   -          -\n"
                             "\u2705 Applied   7                12345678   " +
                             when + "\n\n\U0001F4CA Summary: 1 applied, 2 pending\n\n");
}

TEST_F(Migrate, BackupComesFirstAndItsFailureStopsTheChange) {
    ASSERT_TRUE(loadModels(context::Background(), *pool));
    std::ofstream(dir / "notes.txt") << "";
    // The folder must be there before the loop, because opening a file for writing does not create
    // its directory.
    fs::create_directories(cfg.DB->BackupDir);
    for (int i = 0; i < 3; ++i) {
        auto old = fs::path(cfg.DB->BackupDir) / ("2020010" + std::to_string(i) + "_000000_pre_migration.sql.gz");
        std::ofstream(old) << "old";
        // The ages are set by hand: i = 0 is 10 hours old, i = 1 is 9 and i = 2 is 8. Files
        // written in one go would be too close in time to tell apart.
        fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(10 - i));
    }
    // Two are kept, counting the new dump: that one and 20200102 stay, while 20200101 and 20200100
    // are removed.
    cfg.DB->BackupRetention = 2;
    auto st = run("up");
    ASSERT_TRUE(st) << st.error().Message() << out.str();
    EXPECT_TRUE(std::regex_search(
        out.str(), std::regex("\\[INFO\\] Step 3/5: Creating backup...\n\\[INFO\\] Backup created: .*/backups/"
                              "\\d{8}_\\d{6}_pre_migration\\.sql\\.gz \\(\\d+\\.\\d\\d [KM]B\\)\n"
                              "\\[INFO\\] Removed old backup: 20200101_000000_pre_migration.sql.gz\n"
                              "\\[INFO\\] Removed old backup: 20200100_000000_pre_migration.sql.gz\n"
                              "\\[INFO\\] Step 4/5")))
        << out.str();
    EXPECT_EQ(listing(cfg.DB->BackupDir).size(), 2u);

    // A dump that cannot be taken: the rollback does not happen.
    cfg.DB->Password = "wrong-" + cfg.DB->Password;
    // The pool is already logged in, so the changed password affects only pg_dump, which logs in
    // anew. The status below still works for the same reason.
    st = run("rollback");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message().rfind("create backup: pg_dump failed: ", 0), 0u) << st.error().Message();
    // The output ends before the line about the lock, so a failed backup leaves no lock to
    // release.
    EXPECT_EQ(out.str(), "[INFO] Creating backup before rollback...\n");
    ASSERT_TRUE(run("status"));
    EXPECT_NE(out.str().find(pending(registered())), std::string::npos) << out.str();
}

TEST_F(Migrate, ValidationFailureStopsBeforeTheBackup) {
    ASSERT_TRUE(loadModels(context::Background(), *pool));
    fs::path src = dir / "root" / velmora::kMigrationsDir;
    fs::create_directories(src);
    std::ofstream(src / "20250101000000_broken.cpp") << "int broken( {\n";
    // Not C++ at all, so the compiler would complain and name the file if it were passed on. Its
    // absence from the output shows that names ending in _test.cpp are left out.
    std::ofstream(src / "20250101000001_fine_test.cpp") << "this is not compiled\n";
    opts.SourceRoot = (dir / "root").string();
    auto st = run("up");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "migration build failed: exit status 1");
    EXPECT_EQ(out.str().rfind("[INFO] Step 1/5: Validating migrations...\n[ERROR] Migration validation failed!\n", 0),
              0u)
        << out.str();
    EXPECT_NE(out.str().find("20250101000000_broken.cpp:1"), std::string::npos) << out.str();
    EXPECT_EQ(out.str().find("fine_test"), std::string::npos);
    // Validation is step 1 and the backup step 3, so not even the backup folder has been created.
    EXPECT_FALSE(fs::exists(cfg.DB->BackupDir));

    // Back to the real sources, which compile, so that the missing compiler is the only cause of
    // failure. A compiler that cannot be started is reported with "exec:", one that ran and
    // refused with its exit status.
    opts.SourceRoot = sourceRoot().string();
    opts.Compiler = (dir / "no-such-compiler").string();
    st = run("up");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message().rfind("migration build failed: exec: ", 0), 0u) << st.error().Message();
    ASSERT_TRUE(run("status"));
    EXPECT_NE(out.str().find(pending(0)), std::string::npos);
}

// A check that passed is not compiled again while nothing it reads has changed; a change to a
// migration or to a header it includes, or a failure, means the compiler runs again.
TEST_F(Migrate, PassedCheckIsRememberedUntilWhatItReadsChanges) {
    pg::Migrations reg;
    // An "up" that does nothing is enough: the test counts compilations, and validation comes
    // first in each run, even when no migration is pending any more.
    ASSERT_TRUE(reg.Register("1_a.cpp", [](const context::Context&, pg::Tx&) -> errors::Status { return {}; }, {}));
    opts.Registry = &reg;
    fs::path root = dir / "root", src = root / velmora::kMigrationsDir;
    fs::create_directories(src);
    std::ofstream(src / "1_a.cpp") << "#include \"a.hpp\"\n";
    std::ofstream(root / "a.hpp") << "int a;\n";
    opts.SourceRoot = root.string();
    // A cache folder of the test's own, so nothing remembered by an earlier run can stand in for a
    // check counted here.
    opts.CheckCache = (dir / "checks").string();
    cfg.Flags.MigrateNoBackup = true;
    // A compiler that lists the migration and the header for -M and records each check; the
    // check fails while the header says so.
    fs::path compiler = dir / "cxx", log = dir / "checks.log";
    // Called with -M, the script prints a dependency rule naming both files and exits before
    // logging, so only real checks are counted. Otherwise its last line sets the exit status: "!
    // grep -q" fails when the header contains "broken". The temporary stream is closed at the end
    // of the statement, so the script is complete before it is run.
    std::ofstream(compiler) << fmt::format(
        "#!/bin/sh\n"
        "case \" $* \" in *\" -M \"*) echo \"x.o: {0}/1_a.cpp {1}/a.hpp\"; exit 0;; esac\n"
        "echo check >> {2}\n"
        "! grep -q broken {1}/a.hpp\n",
        src.string(), root.string(), log.string());
    fs::permissions(compiler, fs::perms::owner_all);
    opts.Compiler = compiler.string();
    // Each check adds one line to the log, so counting line breaks counts checks. If the log does
    // not exist yet, the count is 0.
    auto checks = [&] {
        std::ifstream in(log);
        return static_cast<int>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
    };

    ASSERT_TRUE(run("up")) << out.str();
    ASSERT_TRUE(run("up")) << out.str();
    EXPECT_EQ(checks(), 1);
    std::ofstream(src / "1_a.cpp", std::ios::app) << "// changed\n";
    ASSERT_TRUE(run("up")) << out.str();
    EXPECT_EQ(checks(), 2);
    std::ofstream(root / "a.hpp") << "broken\n";
    EXPECT_FALSE(run("up"));
    EXPECT_FALSE(run("up"));
    // The count was 2 and both failing runs compiled, although nothing changed between them.
    EXPECT_EQ(checks(), 4) << "a failed check is never remembered";
    std::ofstream(root / "a.hpp") << "int a;\n";
    ASSERT_TRUE(run("up")) << out.str();
    // The header was written anew with its old text, so its time is new but its content is that of
    // the second check. What is remembered therefore goes by content and not by file time.
    EXPECT_EQ(checks(), 4) << "the sources are as they were when the check passed";
}

TEST_F(Migrate, CreateWritesASkeletonThatBuildsAndRegisters) {
    fs::path src = dir / "root" / velmora::kMigrationsDir;
    fs::create_directories(src);
    std::ostringstream o;
    auto st = velmora::createMigration("Add Users Table", src.string(), o);
    ASSERT_TRUE(st) << st.error().Message();
    auto files = listing(src);
    ASSERT_EQ(files.size(), 1u);
    // The name is put in lower case with underscores for spaces, after a stamp of 14 digits that
    // makes new files sort by time.
    EXPECT_TRUE(std::regex_match(files[0], std::regex(R"(\d{14}_add_users_table\.cpp)"))) << files[0];
    std::string path = (src / files[0]).string();
    EXPECT_EQ(o.str(), "\u2705 Created migration: " + path +
                           "\n\U0001F4DD Next steps:\n"
                           "   1. Edit the file and implement the UP and DOWN functions\n"
                           "   2. Run: scripts/build, then velmora -migrate-up\n");
    struct stat sb {};
    ASSERT_EQ(::stat(path.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0644u);
    pg::Migrations reg;
    // The full path is given, so Register has to accept a name with directories in front, not just
    // a bare file name.
    EXPECT_TRUE(reg.Register(path, {}, {}));

    // The skeleton compiles as it is, with no warnings, against the real headers.
    fs::create_symlink(sourceRoot() / "platform", dir / "root" / "platform");
    // The skeleton has to find this header in its own folder. The copy is also the second of the
    // two files counted further down.
    fs::copy_file(sourceRoot() / velmora::kMigrationsDir / "registry.hpp", src / "registry.hpp");
    opts.SourceRoot = (dir / "root").string();
    st = velmora::validateMigrations(context::Background(), opts);
    EXPECT_TRUE(st) << out.str();
    EXPECT_EQ(out.str(), "");

    // Besides separators and control characters this covers a dot, a letter outside ASCII, both
    // characters that would break a C++ string literal, and a name of 201 characters, which is too
    // long.
    for (std::string bad :
         std::vector<std::string>{"", "../escape", "a/b", "x.cpp", ".hidden", "tab\there", "line\nbreak", "caf\xc3\xa9",
                                  "q\"uote", "back\\slash", std::string(201, 'a')}) {
        std::ostringstream none;
        auto r = velmora::createMigration(bad, src.string(), none);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(none.str(), "");
        if (bad.empty()) {
            EXPECT_EQ(r.error().Message(), "migration name cannot be empty");
        } else {
            EXPECT_EQ(r.error().Message().rfind("invalid migration name \"", 0), 0u) << r.error().Message();
            // Holds for "line\nbreak" as well, so the bad name is not echoed raw into the message.
            EXPECT_EQ(r.error().Message().find('\n'), std::string::npos) << r.error().Message();
        }
    }
    EXPECT_EQ(listing(src).size(), 2u);
    EXPECT_EQ(listing(dir), std::vector<std::string>{"root"}) << "nothing escaped the folder";
    EXPECT_EQ(listing(dir / "root"), (std::vector<std::string>{"cmd", "platform"}));
    // The folder is not created when it is missing; opening the file fails, and that error is
    // returned.
    auto missing = velmora::createMigration("x", (dir / "absent").string(), o);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Message().rfind("write migration file: open ", 0), 0u) << missing.error().Message();
}

TEST(MigrationRegistry, HoldsTheInitialSchema) {
    auto all = migrations::Migrations().Sorted();
    // An ASSERT and not an EXPECT, because the lines below read all[0].
    ASSERT_GE(all.size(), 1u);
    // The name is the part of the file name before the first underscore and the comment is the
    // rest without .cpp: 20250124000001_initial_schema.cpp gives 20250124000001 and
    // initial_schema. Being first in sorted order means it is applied before later migrations,
    // which can count on its tables.
    EXPECT_EQ(all[0].Name, "20250124000001");
    EXPECT_EQ(all[0].Comment, "initial_schema");
    EXPECT_TRUE(all[0].Up && all[0].Down);
    EXPECT_TRUE(fs::exists(sourceRoot() / velmora::kMigrationsDir / "20250124000001_initial_schema.cpp"));
}

}  // namespace
