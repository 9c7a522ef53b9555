// The migration modes through the real binary: output, standard error and exit status.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "cmd/velmora/binary_test.hpp"
#include "cmd/velmora/migrate.hpp"
#include "tests/support/advisory_lock.hpp"

namespace {

namespace fs = std::filesystem;
using velmora::testing::EachMigration;
using velmora::testing::MigrationCount;

// Runs the built velmora binary against a database and checks what an operator would see: standard
// output, standard error and the exit status of the migration modes. The fixture starts the binary
// with the test's .env file and env map, while the tests use the pool to plant rows and to read
// back what a run left behind. Steps within a test build on each other, because the database and
// the dump folder keep their state from one run to the next. The lock test also starts a process
// directly, so that it can read its lines while the process is still waiting.
class MigrateCli : public velmora::testing::BinaryTest {
  protected:
    // Runs velmora at the root of the source tree (the migrations are checked there) or in `cwd`.
    exec::Finished velmora(std::vector<std::string> args, const fs::path& cwd = {}) {
        // Inserting at the front keeps the caller's arguments in their order: {"-migrate-up",
        // "-no-backup"} becomes -envfile, the path, -migrate-up, -no-backup.
        args.insert(args.begin(), {"-envfile", (dir / ".env").string()});
        // Tests run in cmd/velmora of the source tree.
        return BinaryTest::velmora(std::move(args), env,
                                   cwd.empty() ? fs::canonical(fs::current_path() / ".." / "..") : cwd);
    }

    std::vector<std::string> dumps() {
        // The names come in whatever order the directory gives them, so callers may rely on the
        // count but not on positions.
        std::vector<std::string> names;
        std::error_code ec;
        // The error_code overload gives an empty range when the folder does not exist, so before
        // the first backup the result is an empty list and not an exception.
        for (const auto& e : fs::directory_iterator(backups, ec)) {
            names.push_back(e.path().filename().string());
        }
        return names;
    }
};

// The heading of the status output, character for character. The tests compare that output whole,
// so a change to the frame or to the title's padding in the program has to be made here too.
const char* kBox =
    "\u2554\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550"
    "\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550"
    "\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550"
    "\u2550\u2550\u2557\n"
    "\u2551               DATABASE MIGRATION STATUS                  \u2551\n"
    "\u255A\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550"
    "\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550"
    "\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550"
    "\u2550\u2550\u255D\n";

// One database goes through the whole cycle: pending, dry run, applied, rolled back, applied
// again. The order matters because the dump count carries over: 0 before the first up, 1 after it,
// still 1 after the rollback without backup, 2 after the rollback that finds nothing to undo.
TEST_F(MigrateCli, StatusDryRunUpAndRollback) {
    // Rows and count come from helpers, so the text is not tied to a fixed list of migrations. The
    // padding is: "MIGRATION" and its 8 spaces make 17 characters, a 14-character name plus the
    // gap of three, so a longer name would shift the columns.
    const std::string pendingStatus =
        std::string(kBox) +
        "STATUS      MIGRATION        GROUP   MIGRATED AT\n"
        "------      ---------        -----   -----------\n" +
        EachMigration([](const std::string& n) { return "\u23F3 Pending   " + n + "   -       -\n"; }) +
        fmt::format("\n\U0001F4CA Summary: 0 applied, {} pending\n\n", MigrationCount());
    auto st = velmora({"-migrate-status"});
    EXPECT_EQ(st.ExitStatus, 0) << st.Stderr;
    EXPECT_EQ(st.Stdout, pendingStatus);
    EXPECT_EQ(st.Stderr, "");

    const std::string dry = "[INFO] Pending migrations (dry-run):\n" +
                            EachMigration([](const std::string& n) { return "  \U0001F4CB " + n + "\n"; }) +
                            "[INFO] Would migrate to group 1\n";
    // Run twice because a dry run must leave nothing behind: the second run prints the same text,
    // the status is unchanged and no dump appears.
    for (int i = 0; i < 2; ++i) {
        auto d = velmora({"-migrate-dry-run"});
        EXPECT_EQ(d.ExitStatus, 0) << d.Stderr;
        EXPECT_EQ(d.Stdout, dry);
    }
    EXPECT_EQ(velmora({"-migrate-status"}).Stdout, pendingStatus);
    EXPECT_TRUE(dumps().empty());

    // The tables made by the connection set-up stay as they are, rows included.
    ASSERT_TRUE(pool->Exec(context::Background(),
                           "INSERT INTO users (username, created_at, discord_id) VALUES ('kept', 1, '1')"));
    auto up = velmora({"-migrate-up"});
    EXPECT_EQ(up.ExitStatus, 0) << up.Stderr;
    EXPECT_EQ(up.Stderr, "");
    // regex_match has to cover the whole output, so an extra, missing or reordered line fails the
    // test. Only the dump's path, time stamp and size may vary. The backup folder has a space in
    // its name, so the path must get through the dump step in one piece.
    EXPECT_TRUE(std::regex_match(
        up.Stdout, std::regex("\\[INFO\\] Step 1/5: Validating migrations...\n"
                              "\\[INFO\\] Migration validation passed \u2713\n"
                              "\\[INFO\\] Step 2/5: Checking for pending migrations...\n"
                              "\\[INFO\\] Step 3/5: Creating backup...\n"
                              "\\[INFO\\] Backup created: .*/dumps here/\\d{8}_\\d{6}_pre_migration\\.sql\\.gz "
                              "\\(\\d+\\.\\d\\d [KM]B\\)\n"
                              "\\[INFO\\] Step 4/5: Acquiring migration lock...\n"
                              "\\[INFO\\] Migration lock acquired\n"
                              "\\[INFO\\] Step 5/5: Applying migrations...\n"
                              "\\[INFO\\] Migrated to group 1\n" +
                              EachMigration([](const std::string& n) { return "  \u2705 " + n + "\n"; }) +
                              "\\[INFO\\] Migration lock released\n")))
        << up.Stdout;
    EXPECT_EQ(dumps().size(), 1u);
    auto users = pool->QueryRow(context::Background(), "SELECT count(*) FROM users");
    ASSERT_TRUE(users);
    EXPECT_EQ(*users->Int64(0), 1);

    auto again = velmora({"-migrate-up"});
    EXPECT_EQ(again.ExitStatus, 0) << again.Stderr;
    EXPECT_EQ(again.Stdout,
              "[INFO] Step 1/5: Validating migrations...\n"
              "[INFO] Migration validation passed \u2713\n"
              "[INFO] Step 2/5: Checking for pending migrations...\n"
              "[INFO] No pending migrations\n");
    EXPECT_EQ(dumps().size(), 1u) << "no backup when nothing is pending";
    auto applied = velmora({"-migrate-status"});
    // Searched row by row, since the times differ from run to run. The group cell is "1" and seven
    // spaces: five characters for the width of "GROUP" and three for the gap.
    for (const auto& m : migrations::Migrations().Sorted()) {
        EXPECT_TRUE(std::regex_search(applied.Stdout, std::regex(std::string("\u2705 Applied   ") + m.Name +
                                                                 "   1       "
                                                                 "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\n")))
            << applied.Stdout;
    }
    EXPECT_EQ(velmora({"-migrate-dry-run"}).Stdout, "[INFO] No pending migrations\n");

    // One run applied all the migrations as group 1, so a single rollback undoes them all and the
    // status goes back to pendingStatus.
    auto back = velmora({"-migrate-rollback", "-no-backup"});
    EXPECT_EQ(back.ExitStatus, 0) << back.Stderr;
    EXPECT_EQ(back.Stdout,
              "[INFO] Skipping backup (--no-backup flag set)\n"
              "[INFO] Acquiring migration lock...\n"
              "[INFO] Migration lock acquired\n"
              "[INFO] Rolling back last migration group...\n"
              "[INFO] Rolled back group 1\n" +
                  EachMigration([](const std::string& n) { return "  \u21A9\uFE0F  " + n + "\n"; }) +
                  "[INFO] Migration lock released\n");
    EXPECT_EQ(dumps().size(), 1u);
    // The connection set-up of the next run has made the tables again, empty.
    EXPECT_EQ(velmora({"-migrate-status"}).Stdout, pendingStatus);
    // This works only after the status run just above, whose set-up made the table again. The
    // count falls from 1 to 0 because the planted row went with the dropped table.
    users = pool->QueryRow(context::Background(), "SELECT count(*) FROM users");
    ASSERT_TRUE(users) << users.error().Message();
    EXPECT_EQ(*users->Int64(0), 0);

    // Nothing applied: the backup is still taken.
    auto empty = velmora({"-migrate-rollback"});
    EXPECT_EQ(empty.ExitStatus, 0) << empty.Stderr;
    // The backup lines stand before the lock lines: the dump is taken without holding the lock,
    // and before anyone knows whether there is a group to undo.
    EXPECT_TRUE(std::regex_match(empty.Stdout, std::regex("\\[INFO\\] Creating backup before rollback...\n"
                                                          "\\[INFO\\] Backup created: .*_pre_rollback\\.sql\\.gz .*\n"
                                                          "\\[INFO\\] Acquiring migration lock...\n"
                                                          "\\[INFO\\] Migration lock acquired\n"
                                                          "\\[INFO\\] Rolling back last migration group...\n"
                                                          "\\[INFO\\] No migrations to rollback\n"
                                                          "\\[INFO\\] Migration lock released\n")))
        << empty.Stdout;

    // The flag is given with two dashes here and with one dash earlier; both must work. The group
    // number is 1 again because the rollback left no applied group to count on from.
    auto quick = velmora({"-migrate-up", "--no-backup"});
    EXPECT_EQ(quick.ExitStatus, 0) << quick.Stderr;
    EXPECT_NE(quick.Stdout.find("[INFO] Step 3/5: Skipping backup (--no-backup flag set)\n"), std::string::npos);
    EXPECT_NE(quick.Stdout.find("[INFO] Migrated to group 1\n"), std::string::npos) << quick.Stdout;
    EXPECT_EQ(dumps().size(), 2u);
}

// Names that differ only in case, stored before usernames were compared without case:
// the index cannot be built, and the migration names them instead of half-failing.
// The users table as it was before usernames were unique by case or by look.
void usersOfOld(pg::Pool& pool) {
    auto ctx = context::Background();
    // IF EXISTS lets these statements succeed whichever of the indexes and the column are there;
    // only the users table itself must exist. A failed ASSERT_TRUE leaves this helper but not the
    // test that called it.
    ASSERT_TRUE(pool.Exec(ctx, R"(DROP INDEX IF EXISTS "users_username_lower_key")"));
    ASSERT_TRUE(pool.Exec(ctx, R"(DROP INDEX IF EXISTS "users_username_lookalike_key")"));
    ASSERT_TRUE(pool.Exec(ctx, R"(ALTER TABLE "users" DROP COLUMN IF EXISTS "username_key")"));
}

TEST_F(MigrateCli, CaseInsensitiveIndexRefusesCollidingNames) {
    ASSERT_EQ(velmora({"-migrate-status"}).ExitStatus, 0);  // the set-up makes the tables and the index
    auto ctx = context::Background();
    // Has to run before the INSERT: with the unique indexes still in place the clashing rows would
    // be refused, and the migration would have nothing to find.
    usersOfOld(*pool);
    ASSERT_TRUE(
        pool->Exec(ctx,
                   "INSERT INTO users (username, created_at, discord_id) VALUES "
                   "('Alice', 1, '1'), ('alice', 1, '2'), ('bob', 1, '3'), ('BOB', 1, '4'), ('carol', 1, '5')"));
    auto up = velmora({"-migrate-up", "-no-backup"});
    EXPECT_EQ(up.ExitStatus, 1);
    // Five names hold two clashing pairs, and 'carol' must not be listed. 'BOB' is named before
    // 'bob' although it was inserted after it, so the order within a pair is not that of
    // insertion.
    EXPECT_NE(up.Stderr.find("usernames that differ only in case must be renamed before this migration: "
                             "'Alice', 'alice'; 'BOB', 'bob'"),
              std::string::npos)
        << up.Stderr;
    // Nothing applied; once the names are told apart it goes through, and the index holds.
    ASSERT_TRUE(pool->Exec(ctx, "UPDATE users SET username = username || '2' WHERE discord_id IN ('2', '4')"));
    // The renames gave 'alice2' and 'BOB2', so the five names now differ in lower case too. That
    // this run passes also shows that the refused one left nothing in its way.
    auto again = velmora({"-migrate-up", "-no-backup"});
    EXPECT_EQ(again.ExitStatus, 0) << again.Stderr;
    // 'CAROL' takes over the key of 'carol' and so clashes with that row. Its discord_id '6' is
    // not in use, so the refusal cannot come from there.
    EXPECT_FALSE(pool->Exec(ctx,
                            "INSERT INTO users (username, created_at, discord_id, username_key) "
                            "SELECT 'CAROL', 1, '6', username_key FROM users WHERE username = 'carol'"));
    // Names are compared without case but must be stored as typed: the capital letter survives the
    // migration.
    auto kept = pool->QueryRow(ctx, "SELECT username FROM users WHERE discord_id = '1'");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->Text(0), "Alice");
}

// Names that lower() tells apart in any locale but that read the same stop the look-alike key's
// migration, named; renamed, every user gets its key and the key's index holds.
TEST_F(MigrateCli, LookAlikeKeyRefusesCollidingNames) {
    ASSERT_EQ(velmora({"-migrate-status"}).ExitStatus, 0);
    auto ctx = context::Background();
    usersOfOld(*pool);
    // Three kinds of look-alike: a dotless i, full-width letters, and a sharp s against SS.
    // 'ferris' resembles none of the others, and discord_id '6' is left free for the insert at the
    // end.
    ASSERT_TRUE(pool->Exec(ctx,
                           "INSERT INTO users (username, created_at, discord_id) VALUES "
                           "('admin', 1, '1'), ('adm\u0131n', 1, '2'), ('stra\u00dfe', 1, '3'), ('STRASSE', 1, '4'), "
                           "('ferris', 1, '5'), ('\uff41\uff44\uff4d\uff49\uff4e', 1, '7')"));
    auto up = velmora({"-migrate-up", "-no-backup"});
    EXPECT_EQ(up.ExitStatus, 1);
    EXPECT_NE(up.Stderr.find("usernames that can be taken for one another must be renamed before this migration: "),
              std::string::npos)
        << up.Stderr;
    // Each clashing set is searched for by itself, so the order of the sets in the message is
    // open, while the order of names within a set is fixed.
    EXPECT_NE(up.Stderr.find("'admin', 'adm\u0131n', '\uff41\uff44\uff4d\uff49\uff4e'"), std::string::npos)
        << up.Stderr;
    EXPECT_NE(up.Stderr.find("'STRASSE', 'stra\u00dfe'"), std::string::npos) << up.Stderr;

    // Appending the id makes 'STRASSE' into 'STRASSE4' and ends the dotless and full-width names
    // in 2 and 7. 'admin' and the two other names stay as they were.
    ASSERT_TRUE(
        pool->Exec(ctx, "UPDATE users SET username = username || discord_id WHERE discord_id IN ('2', '4', '7')"));
    auto again = velmora({"-migrate-up", "-no-backup"});
    EXPECT_EQ(again.ExitStatus, 0) << again.Stderr;
    // Six is the number of planted rows, so users stored before the column existed were given a
    // key as well.
    auto keyed = pool->QueryRow(ctx, "SELECT count(*) FROM users WHERE username_key IS NOT NULL");
    ASSERT_TRUE(keyed);
    EXPECT_EQ(keyed->Text(0), "6");
    EXPECT_FALSE(pool->Exec(ctx,
                            "INSERT INTO users (username, created_at, discord_id, username_key) "
                            "SELECT 'Ferris', 1, '6', username_key FROM users WHERE username = 'ferris'"));
}

TEST_F(MigrateCli, LockHeldElsewhereIsWaitedForAndItsHolderNamed) {
    // Another session holds the lock, as a killed run's session does until the server
    // notices it has gone.
    auto other = velmora::testing::HoldAdvisoryLock(velmora::kMigrationLockKey);
    ASSERT_TRUE(other) << other.error().Message();
    // The holder as the server sees it.
    auto pid = pool->QueryRow(context::Background(),
                              "SELECT pid FROM pg_locks WHERE locktype = 'advisory' AND granted AND database = "
                              "(SELECT oid FROM pg_database WHERE datname = current_database()) "
                              "AND objid = ($1::bigint & 4294967295)::oid AND objsubid = 1",
                              {velmora::kMigrationLockKey});
    // A lock taken with one bigint key shows in pg_locks with the key's low 32 bits as objid and
    // with objsubid 1. The key 1234567890 is below 4294967296, so the mask leaves it whole.
    ASSERT_TRUE(pid);
    // Stops after the user's name and a comma, because what follows inside the brackets is not
    // fixed.
    const std::string holder = fmt::format("session {} (user {}, ", pid->Text(0), env["DB_USER"]);
    env["DB_MIGRATION_LOCK_WAIT"] = "1";
    auto locked = velmora({"-migrate-up", "-no-backup"});
    EXPECT_EQ(locked.ExitStatus, 1);
    // rfind with position 0 can match only at the very start, so this checks how standard error
    // begins; the waiting time at its end is checked separately.
    EXPECT_EQ(locked.Stderr.rfind("Error: acquire migration lock: migration already in progress (could not acquire "
                                  "lock): the lock is held by " +
                                      holder,
                                  0),
              0u)
        << locked.Stderr;
    EXPECT_NE(locked.Stderr.find("(waited 1s)\n"), std::string::npos) << locked.Stderr;
    // The notice of waiting goes to standard output, as progress; only the final failure goes to
    // standard error.
    EXPECT_NE(locked.Stdout.find("[INFO] The migration lock is held by " + holder), std::string::npos) << locked.Stdout;
    EXPECT_NE(locked.Stdout.find(": waiting up to 1s (DB_MIGRATION_LOCK_WAIT)\n"), std::string::npos);
    EXPECT_EQ(locked.Stdout.find("Migrated"), std::string::npos);

    // Released while a run waits: that run goes on and migrates.
    env["DB_MIGRATION_LOCK_WAIT"] = "300";
    // Started directly because the velmora() helper returns a finished run, while here the lock
    // has to be let go in the middle of one.
    exec::Command c;
    c.Path = VELMORA_BIN;
    c.Args = {"-envfile", (dir / ".env").string(), "-migrate-up", "-no-backup"};
    c.Dir = fs::canonical(fs::current_path() / ".." / "..").string();
    // Env is an optional list, so it must hold a list before entries can be added to it.
    c.Env.emplace();
    for (const auto& [k, v] : env) c.Env->push_back(k + "=" + v);
    auto proc = exec::Start(c);
    ASSERT_TRUE(proc) << proc.error().Message();
    // One limit covers reading and waiting alike, so a process that hangs fails the test after
    // five minutes. cancel() may come only after Wait, which still uses the context.
    auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::minutes(5));
    std::string seen;
    // Only when this line has appeared is the process known to be waiting. Closing the other
    // session sooner could let it find the lock free, and the wait would go untested.
    while (seen.find("[INFO] The migration lock is held by " + holder) == std::string::npos) {
        auto line = proc->ReadLine(ctx);
        ASSERT_TRUE(line) << seen;
        seen += *line + "\n";
    }
    (void)(*other)->Close();
    while (auto line = proc->ReadLine(ctx)) seen += *line + "\n";
    auto end = proc->Wait(ctx);
    cancel();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->ExitStatus, 0) << seen;
    EXPECT_NE(seen.find("[INFO] Migrated to group 1\n"), std::string::npos) << seen;
}

TEST_F(MigrateCli, FailuresGoToStandardErrorWithStatusOne) {
    // A database that refuses the login: the set-up fails, naming the step but never the password.
    env["DB_PASSWORD"] = "not-the-password-" + env["DB_PASSWORD"];
    // The prefix makes the password differ from the right one, whatever that is.
    auto bad = velmora({"-migrate-status"});
    EXPECT_EQ(bad.ExitStatus, 1);
    EXPECT_EQ(bad.Stderr.rfind("Error setting up database: ", 0), 0u) << bad.Stderr;
    EXPECT_EQ(bad.Stderr.find(env["DB_PASSWORD"]), std::string::npos);
    EXPECT_EQ(bad.Stdout, "");

    // The wrong password is still in env, yet the only complaint is about the flags: they are
    // checked before any login is tried.
    auto both = velmora({"-migrate-up", "-migrate-rollback"});
    EXPECT_EQ(both.ExitStatus, 1);
    EXPECT_EQ(both.Stderr, "Error parsing flags: cannot use multiple migration commands simultaneously\n");
}

TEST_F(MigrateCli, CreateRefusesBadNamesAndWritesGoodOnes) {
    // A copy of the tree's layout, so that nothing is written into the real sources.
    fs::path root = dir / "tree";
    fs::path folder = root / velmora::kMigrationsDir;
    fs::create_directories(folder);
    for (const char* bad : {"../../../escape", "x\"; system(\"id\"); //", "a/b"}) {
        // -migrate-up comes along to show that creating a file takes precedence: standard output
        // stays empty, so no migration step was begun.
        auto r = velmora({"-migrate-create", bad, "-migrate-up"}, root);
        EXPECT_EQ(r.ExitStatus, 1) << bad;
        EXPECT_EQ(r.Stderr.rfind("Error creating migration: invalid migration name \"", 0), 0u) << r.Stderr;
        // Exactly one line break: the message stays on one line even for a name with quotes in it.
        EXPECT_EQ(std::count(r.Stderr.begin(), r.Stderr.end(), '\n'), 1) << r.Stderr;
        EXPECT_EQ(r.Stdout, "");
    }
    EXPECT_TRUE(fs::is_empty(folder));
    // The five entries are .env, tree, cmd, velmora and migrations. A file written anywhere else
    // under dir would make six.
    EXPECT_EQ(std::distance(fs::recursive_directory_iterator(dir), fs::recursive_directory_iterator()), 5)
        << "nothing but .env and the empty tree";

    auto r = velmora({"-migrate-create", "Add Test Probe", "-migrate-up"}, root);
    EXPECT_EQ(r.ExitStatus, 0) << r.Stderr;
    EXPECT_EQ(r.Stderr, "");
    std::smatch m;
    // "Add Test Probe" turns into add_test_probe after a stamp of 14 digits. The captured path is
    // relative to the directory of the run, so it is joined to root below.
    ASSERT_TRUE(std::regex_search(
        r.Stdout, m,
        std::regex("^\u2705 Created migration: (cmd/velmora/migrations/\\d{14}_add_test_probe\\.cpp)\n"
                   "\U0001F4DD Next steps:\n")))
        << r.Stdout;
    EXPECT_TRUE(fs::is_regular_file(root / m[1].str()));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

    // Outside a source tree there is no folder to write into, and it says where to run it.
    auto outside = velmora({"-migrate-create", "x"}, dir);
    // dir holds the tree folder but has no migrations folder directly below it, so it counts as
    // outside.
    EXPECT_EQ(outside.ExitStatus, 1);
    EXPECT_EQ(outside.Stderr,
              "Error creating migration: no cmd/velmora/migrations folder here: new migrations go into the source "
              "tree, so run -migrate-create at its root\n");
}

}  // namespace
