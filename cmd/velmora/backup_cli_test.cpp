// Backups through the real binary: -backup, -restore, retention, concurrent runs, and
// a command killed while its dump runs.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "cmd/velmora/binary_test.hpp"
#include "cmd/velmora/migrate.hpp"
#include "internal/backup/backup.hpp"
#include "tests/support/advisory_lock.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A process that is gone: no such id, or only its zombie (nobody reaps in some containers).
bool gone(pid_t pid) {
    // Signal 0 delivers nothing and only asks whether the id exists, so any failure here counts as
    // gone.
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The command name stands in parentheses and may hold a ')' itself, so the last one is taken.
    // The state letter follows one blank later: in "42 (sleep) Z 1" it is the Z. If the process
    // vanishes before the file is read, the text is empty and the answer is false, which a polling
    // caller corrects on its next call.
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Adds the scratch folder's .env to each command line and reads back the two things a backup or
// restore changes, the folder and the users table. Commands take `env` as it is when they are
// built, so a test's change to it reaches only later commands.
class BackupCli : public velmora::testing::BinaryTest {
  protected:
    exec::Finished velmora(std::vector<std::string> args) {
        args.insert(args.begin(), {"-envfile", (dir / ".env").string()});
        return BinaryTest::velmora(std::move(args), env, dir);
    }

    // The same invocation as velmora(), but not started, for tests that run several at once or
    // signal one midway.
    exec::Command command(std::vector<std::string> args) {
        exec::Command c;
        c.Path = VELMORA_BIN;
        c.Args = {"-envfile", (dir / ".env").string()};
        c.Args.insert(c.Args.end(), args.begin(), args.end());
        c.Dir = dir.string();
        c.Env.emplace();
        for (const auto& [k, v] : env) c.Env->push_back(k + "=" + v);
        return c;
    }

    // Every file in the backup folder, hidden ones included.
    std::vector<std::string> files() {
        std::vector<std::string> names;
        // With the error code a missing folder gives an empty list instead of an exception, so "no
        // backup yet" reads as no files. The order of a directory listing is unspecified, hence
        // the sort.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(backups, ec)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::vector<std::string> users() {
        auto rows = pool->Exec(context::Background(), "SELECT username FROM users ORDER BY username");
        EXPECT_TRUE(rows) << rows.error().Message();
        std::vector<std::string> names;
        if (rows) {
            for (int i = 0; i < rows->Size(); ++i) names.emplace_back((*rows)[i].Text(0));
        }
        return names;
    }
};

TEST_F(BackupCli, RestoreRoundTripRefusesDamagedAndForeignFiles) {
    auto setup = velmora({"-migrate-status"});  // creates the tables
    ASSERT_EQ(setup.ExitStatus, 0) << setup.Stderr;
    auto ctx = context::Background();
    ASSERT_TRUE(pool->Exec(ctx, "INSERT INTO users (username, created_at, discord_id) VALUES ('alice', 1, '1')"));
    fs::create_directories(backups);
    std::ofstream(backups / "important_manual_dump.sql") << "-- the operator's own\n";
    // One dump kept: the restore below must still leave two, and only the last -backup may prune.
    env["DB_BACKUP_RETENTION"] = "1";

    auto taken = velmora({"-backup"});
    ASSERT_EQ(taken.ExitStatus, 0) << taken.Stderr;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(taken.Stdout, m,
                                  std::regex(R"(\[INFO\] Backup created: (.*/(\d{8}_\d{6}_pre_manual\.sql\.gz)) )"
                                             R"(\(\d+\.\d\d KB\)\n)")))
        << taken.Stdout;
    const std::string dump = m[1].str();

    // Swapping alice for mallory makes the table tell the states apart: mallory means untouched,
    // alice means restored.
    ASSERT_TRUE(pool->Exec(ctx, "DELETE FROM users"));
    ASSERT_TRUE(pool->Exec(ctx, "INSERT INTO users (username, created_at, discord_id) VALUES ('mallory', 2, '2')"));

    // Not on a terminal and no -yes: nothing happens.
    auto asked = velmora({"-restore", dump});
    EXPECT_EQ(asked.ExitStatus, 1);
    EXPECT_EQ(asked.Stderr, "Error: refusing to restore without confirmation: run it on a terminal, or add -yes\n");
    EXPECT_EQ(users(), std::vector<std::string>{"mallory"});

    // A damaged copy and a dump of another database are refused before anything changes.
    std::string bytes;
    {
        std::ifstream in(dump, std::ios::binary);
        bytes.assign((std::istreambuf_iterator<char>(in)), {});
    }
    const std::string cut = (dir / "cut.sql.gz").string();
    // A gzip file ends with 8 bytes of checksum and length, so cutting 12 also takes the last 4
    // bytes of compressed data.
    std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() - 12);
    const std::string foreign = (dir / "foreign.sql").string();
    // The first and last lines of a complete dump are there, so only the missing tables can give
    // this file away.
    std::ofstream(foreign) << "-- PostgreSQL database dump\nCREATE TABLE public.invoices (id int);\n"
                              "-- PostgreSQL database dump complete\n";
    for (const auto& [file, why] : {std::pair{cut, " is damaged: "},
                                    std::pair{foreign, " is not a dump of this site's database: it has no table "}}) {
        // With -yes the missing confirmation cannot be what refuses the file.
        auto refused = velmora({"-restore", file, "-yes"});
        EXPECT_EQ(refused.ExitStatus, 1) << file;
        // rfind from position 0 matches only a prefix: the text after the reason is left open.
        EXPECT_EQ(refused.Stderr.rfind("Error: refusing to restore: " + file + why, 0), 0u) << refused.Stderr;
    }
    EXPECT_EQ(users(), std::vector<std::string>{"mallory"});

    auto restored = velmora({"-restore", dump, "-yes"});
    ASSERT_EQ(restored.ExitStatus, 0) << restored.Stderr << restored.Stdout;
    EXPECT_EQ(users(), std::vector<std::string>{"alice"});
    // The state before the restore was dumped first, and the dump restored is kept.
    EXPECT_NE(restored.Stdout.find("_pre_restore.sql.gz"), std::string::npos) << restored.Stdout;
    auto names = files();
    // Exactly one, so neither the unconfirmed restore nor the two refused files got as far as
    // dumping the current state.
    EXPECT_EQ(std::count_if(names.begin(), names.end(), [](auto& n) { return n.find("_pre_restore") != n.npos; }), 1);
    EXPECT_TRUE(fs::exists(dump));

    // Retention counts only the program's own dumps: the operator's file stays.
    auto again = velmora({"-backup"});
    ASSERT_EQ(again.ExitStatus, 0) << again.Stderr;
    names = files();
    EXPECT_TRUE(std::find(names.begin(), names.end(), "important_manual_dump.sql") != names.end());
    // Two own dumps were there and this run added a third; retention 1 leaves one of the three.
    EXPECT_EQ(std::count_if(names.begin(), names.end(), [](auto& n) { return backup::IsBackupName(n); }), 1)
        << ::testing::PrintToString(names);
}

TEST_F(BackupCli, ConcurrentMigrationsKeepADumpEachAndTheLateOnesSucceed) {
    // Held by the test until all three have taken their dump and wait for it.
    auto holder = velmora::testing::HoldAdvisoryLock(velmora::kMigrationLockKey);
    ASSERT_TRUE(holder) << holder.error().Message();
    env["DB_MIGRATION_LOCK_WAIT"] = "300";
    std::vector<exec::Process> runs;
    for (int i = 0; i < 3; ++i) {
        auto p = exec::Start(command({"-migrate-up"}));
        ASSERT_TRUE(p) << p.error().Message();
        runs.push_back(std::move(*p));
    }
    auto [ctx, cancel] = context::WithTimeout(context::Background(), 5min);
    std::vector<std::string> outs(3);
    for (int i = 0; i < 3; ++i) {
        // Takes the runs in turn, reading each until it reports the held lock. The one deadline in
        // `ctx` covers all the reading, and output that ends early fails the test. What is read is
        // kept, as the counts below search the whole output.
        while (outs[i].find("[INFO] The migration lock is held by") == std::string::npos) {
            auto line = runs[i].ReadLine(ctx);
            ASSERT_TRUE(line) << outs[i];
            outs[i] += *line + "\n";
        }
    }
    (void)(*holder)->Close();
    int migrated = 0, late = 0;
    // Reads each output to its end before waiting, since a process blocked on a full pipe would
    // not exit. Every run has to succeed, also those that find nothing left to do.
    for (int i = 0; i < 3; ++i) {
        while (auto line = runs[i].ReadLine(ctx)) outs[i] += *line + "\n";
        auto end = runs[i].Wait(ctx);
        ASSERT_TRUE(end);
        EXPECT_EQ(end->ExitStatus, 0) << outs[i];
        // The comparison adds 0 or 1, so the two sums show one run migrating and two arriving
        // late.
        migrated += outs[i].find("[INFO] Migrated to group 1\n") != std::string::npos;
        late += outs[i].find("[INFO] No migrations to run: another run applied them meanwhile\n") != std::string::npos;
    }
    cancel();
    EXPECT_EQ(migrated, 1);
    EXPECT_EQ(late, 2);
    auto names = files();
    // Names carry a time in whole seconds, and these runs may dump within the same one; three
    // files show that none replaced another's.
    EXPECT_EQ(names.size(), 3u) << ::testing::PrintToString(names);
    for (const auto& n : names) EXPECT_TRUE(backup::IsBackupName(n)) << n;
}

TEST_F(BackupCli, CommandKilledDuringItsDumpLeavesNoProcessAndNoFile) {
    // A pg_dump that writes a little, records its id and that of a child, and hangs.
    fs::path bin = dir / "bin";
    fs::create_directories(bin);
    const fs::path pids = dir / "pids";
    {
        std::ofstream script(bin / "pg_dump");
        // `$$` is the script's own id and `$!` that of the background sleep. The ids go to a
        // temporary name first and are then renamed, so the test never sees a half-written file.
        // The final wait keeps the script alive as a hanging dump.
        script << "#!/bin/sh\necho '-- partial'\nsleep 60 &\necho $$ $! > '" << pids.string() << ".tmp'\nmv '"
               << pids.string() << ".tmp' '" << pids.string() << "'\nwait\n";
    }
    // A file made by a stream has no execute permission, without which the script could not be run
    // as pg_dump.
    fs::permissions(bin / "pg_dump", fs::perms::owner_all);
    const std::string realPath = env["PATH"];
    // The script's folder comes first and hides the real pg_dump; the rest of the path still finds
    // sleep and mv.
    env["PATH"] = bin.string() + ":" + realPath;

    // SIGTERM has to come first: its round expects an empty folder, which the file left by SIGKILL
    // would spoil.
    for (int sig : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGKILL");
        // Ids left from the first round would end the wait below at once and point at processes
        // already gone.
        fs::remove(pids);
        auto p = exec::Start(command({"-migrate-rollback"}));
        ASSERT_TRUE(p) << p.error().Message();
        auto deadline = std::chrono::steady_clock::now() + 2min;
        while (!fs::exists(pids) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(fs::exists(pids));
        pid_t dumpPid = 0, childPid = 0;
        std::ifstream(pids) >> dumpPid >> childPid;
        ASSERT_GT(dumpPid, 0);
        ASSERT_GT(childPid, 0);
        ASSERT_TRUE(p->Signal(sig));
        auto [ctx, cancel] = context::WithTimeout(context::Background(), 1min);
        auto end = p->Wait(ctx);
        cancel();
        ASSERT_TRUE(end);
        deadline = std::chrono::steady_clock::now() + 10s;
        // The two processes may end slightly after the command itself, so they get up to 10
        // seconds before the checks.
        while (!(gone(dumpPid) && gone(childPid)) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(gone(dumpPid)) << "pg_dump outlived its command";
        EXPECT_TRUE(gone(childPid)) << "what pg_dump started outlived its command";
        // Only SIGTERM can be handled, so only then can the command choose its exit status and
        // remove the partial dump.
        if (sig == SIGTERM) {
            EXPECT_EQ(end->ExitStatus, 1);
            EXPECT_TRUE(files().empty()) << ::testing::PrintToString(files());
        }
    }
    // SIGKILL leaves its unfinished file; the next run removes it.
    env["PATH"] = realPath;
    auto next = velmora({"-backup"});
    ASSERT_EQ(next.ExitStatus, 0) << next.Stderr;
    // The name in the message starts with a dot: unfinished dumps are hidden files, which files()
    // lists too. A single file below therefore means the leftover is gone.
    EXPECT_NE(next.Stdout.find("[INFO] Removed the unfinished dump of an earlier run: ."), std::string::npos)
        << next.Stdout;
    auto names = files();
    ASSERT_EQ(names.size(), 1u) << ::testing::PrintToString(names);
    EXPECT_TRUE(backup::IsBackupName(names[0])) << names[0];
}

}  // namespace
