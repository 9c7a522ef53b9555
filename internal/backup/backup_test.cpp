/*
 * Checks backup creation, pruning and the name and size helpers against a scratch PostgreSQL
 * database and real files in a temporary directory. The fixture hands each test a config whose
 * BackupDir does not exist yet. Tests steer CreateBackup down its compressed, plain or skipped
 * path by passing a search path that holds links to chosen tools only. Operator lines go to a
 * string stream, so a test compares three things: the returned result, the text printed and what
 * is left on disk.
 */
#include "internal/backup/backup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/exec/exec.hpp"
#include "platform/pg/testing.hpp"
#include "tests/support/site_env.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;

// Reads in binary so that bytes compare unchanged. A file that cannot be opened gives an empty
// string, not an exception.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Sorted because directory iteration has no fixed order. Hidden names are included, so a leftover
// partial dump shows up here. Throws when the directory is absent.
std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class Backup : public ::testing::Test {
  protected:
    // A fatal failure here keeps the test body from running, so no test works with an unfilled
    // config.
    void SetUp() override {
        auto scratch = velmora::testing::ScratchDBConfig();
        ASSERT_TRUE(scratch) << scratch.error().Message();
        cfg = *scratch;
        // Two missing levels make CreateBackup build the parents too, and the space in the name
        // would split the path if the shell pipeline ever left it unquoted.
        cfg.BackupDir = (root / "back ups" / "nested").string();
    }

    // A directory holding links to the named tools only.
    std::string toolsOnly(std::initializer_list<const char*> tools) {
        // The counter gives each call its own directory (bin1, bin2, ...), so links made for one
        // case never add tools to another.
        fs::path bin = root / ("bin" + std::to_string(++bins));
        fs::create_directories(bin);
        for (const char* t : tools) {
            auto p = exec::LookPath(t);
            // EXPECT, since ASSERT returns without a value and so cannot be used in a function
            // that returns a string.
            EXPECT_TRUE(p) << t;
            if (p) fs::create_symlink(*p, bin / t);
        }
        return bin.string();
    }

    std::string gunzip(const std::string& path) {
        auto gz = exec::LookPath("gzip");
        EXPECT_TRUE(gz);
        exec::Command c;
        c.Path = *gz;
        c.Args = {"-dc", path};
        auto r = exec::Run(context::Background(), c);
        EXPECT_TRUE(r && r->Success()) << (r ? r->Stderr : r.error().Message());
        return r ? r->Stdout : "";
    }

    velmora::testing::TempDir tmp{"velmora_backup"};
    // Initialised from tmp, so it must stay declared after it.
    fs::path root = tmp.path();
    db::Config cfg;
    int bins = 0;
};

TEST_F(Backup, DumpsTheDatabaseCompressedOrPlain) {
    auto pool = pg::testing::ScratchPool();
    ASSERT_TRUE(pool) << pool.error().Message();
    // The marker row shows that the dump carries data as well as the schema. The pool and cfg must
    // reach the same database for it to appear.
    ASSERT_TRUE((*pool)->Exec(context::Background(),
                              "CREATE TABLE IF NOT EXISTS backup_probe (v text); "
                              "INSERT INTO backup_probe VALUES ('marker-7f3a')"));
    // The second case lacks both gzip and sh, yet expects gzip's warning: CreateBackup reports sh
    // only when gzip was found.
    struct Case {
        std::optional<std::string> path;  // search path; PATH when absent
        const char* suffix;
        const char* warning;
    } cases[] = {
        {std::nullopt, ".sql.gz", ""},
        {toolsOnly({"pg_dump"}), ".sql", "[WARN] gzip not found - using uncompressed backup\n"},
        {toolsOnly({"pg_dump", "gzip"}), ".sql", "[WARN] sh not found - using uncompressed backup\n"},
    };
    for (const auto& c : cases) {
        // Each case starts without the directory, or the previous case's dump would break the
        // count of one below.
        fs::remove_all(cfg.BackupDir);
        std::ostringstream out;
        auto path = backup::CreateBackup(context::Background(), cfg, "migration", {&out, c.path});
        ASSERT_TRUE(path) << path.error().Message();
        ASSERT_EQ(listing(cfg.BackupDir).size(), 1u) << "only the dump, no leftovers";
        std::string name = fs::path(*path).filename().string();
        // The inner replace turns ".sql.gz" into "\.sql\.gz" so that the dots match literally. The
        // whole name must match, so a "_2" ending would fail.
        EXPECT_TRUE(
            std::regex_match(name, std::regex(R"(\d{8}_\d{6}_pre_migration)" +
                                              std::regex_replace(std::string(c.suffix), std::regex(R"(\.)"), R"(\.)"))))
            << name;
        EXPECT_EQ(fs::path(*path).parent_path(), fs::path(cfg.BackupDir));
        // For an empty warning this compares two empty strings and passes.
        EXPECT_EQ(out.str().substr(0, std::strlen(c.warning)), c.warning);
        EXPECT_TRUE(
            std::regex_search(out.str(), std::regex(R"(\[INFO\] Backup created: .* \((\d+ B|\d+\.\d\d [KM]B)\)\n$)")))
            << out.str();
        // The printed path is the absolute form, which still contains the returned one.
        EXPECT_NE(out.str().find(*path), std::string::npos);
        struct stat st {};
        ASSERT_EQ(::stat(path->c_str(), &st), 0);
        // The mode comes from mkostemp's file. It survives because the shell's redirection only
        // truncates that file and publish links it instead of copying it.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        std::string sql = std::string(c.suffix) == ".sql.gz" ? gunzip(*path) : slurp(*path);
        EXPECT_NE(sql.find("CREATE TABLE public.backup_probe"), std::string::npos);
        // From here the checks follow pg_dump's flags: --clean with --if-exists gives the DROP,
        // --no-owner removes OWNER TO and --no-acl removes GRANT.
        EXPECT_NE(sql.find("DROP TABLE IF EXISTS public.backup_probe"), std::string::npos);
        EXPECT_NE(sql.find("marker-7f3a"), std::string::npos);
        EXPECT_EQ(sql.find("OWNER TO"), std::string::npos);
        EXPECT_EQ(sql.find("GRANT "), std::string::npos);
    }
}

TEST_F(Backup, MissingDumpToolSkipsTheBackup) {
    std::ostringstream out;
    auto path = backup::CreateBackup(context::Background(), cfg, "rollback", {&out, toolsOnly({"gzip", "sh"})});
    ASSERT_TRUE(path) << path.error().Message();
    EXPECT_EQ(*path, "");
    EXPECT_EQ(out.str(),
              "[WARN] pg_dump not found - skipping backup\n"
              "[WARN] Install PostgreSQL client tools for automatic backups:\n"
              "[WARN]   Ubuntu/Debian: sudo apt-get install postgresql-client\n"
              "[WARN]   macOS: brew install postgresql\n"
              "[WARN]   Arch: sudo pacman -S postgresql-libs\n");
    // pg_dump is looked up before the directory is made, so a skipped backup leaves no trace.
    EXPECT_FALSE(fs::exists(cfg.BackupDir));
}

TEST_F(Backup, FailedDumpLeavesNoFileAndNoPassword) {
    cfg.Password = "wrong-password-" + cfg.Password;
    // With the tools on PATH the first round runs the shell pipeline; the second runs pg_dump
    // directly with -f.
    for (const auto& path : {std::optional<std::string>(), std::optional<std::string>(toolsOnly({"pg_dump"}))}) {
        std::ostringstream out;
        auto r = backup::CreateBackup(context::Background(), cfg, "migration", {&out, path});
        ASSERT_FALSE(r) << *r;
        std::string msg = r.error().Message();
        // In the pipeline gzip itself succeeds, so status 1 arrives only because the script passes
        // on pg_dump's own status.
        EXPECT_EQ(msg.rfind("pg_dump failed: exit status 1: ", 0), 0u) << msg;
        EXPECT_NE(msg.find("password authentication failed"), std::string::npos) << msg;
        EXPECT_EQ(msg.find(cfg.Password), std::string::npos) << msg;
        EXPECT_EQ(out.str().find("Backup created"), std::string::npos);
        EXPECT_TRUE(listing(cfg.BackupDir).empty());
    }
    // The directory cannot be made where a file stands.
    cfg.BackupDir = (root / "file").string();
    std::ofstream(cfg.BackupDir) << "x";
    // mkdir on the file's name gives EEXIST, which makeDirs accepts; its directory check
    // afterwards is what fails.
    auto r = backup::CreateBackup(context::Background(), cfg, "migration");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message().rfind("failed to create backup directory: ", 0), 0u) << r.error().Message();
}

TEST_F(Backup, ValuesStayLiteralAndThePasswordOnlyInTheEnvironment) {
    // A stand-in pg_dump that records what it was given and prints a little SQL.
    fs::path bin = toolsOnly({"gzip", "sh"});
    fs::path record = root / "record";
    // bin must hold no pg_dump link at this point, as the stream would follow it and write to the
    // installed tool.
    std::ofstream(bin / "pg_dump") << "#!/bin/sh\n"
                                      "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                                   << record.string()
                                   << "'\n"
                                      "printf 'env:%s\\n' \"$PGPASSWORD\" >> '"
                                   << record.string()
                                   << "'\n"
                                      "echo 'SELECT 1;'\n";
    fs::permissions(bin / "pg_dump", fs::perms::owner_all);
    // If this were ever read as script text, the substitution would create "pwned" in the working
    // directory, which is checked below.
    cfg.Host = "h$(touch pwned) `id`";
    cfg.User = "u;rm -rf /";
    cfg.Password = "p'a\"s s$HOME";
    // The "=" makes databaseArg wrap the name as dbname='...' and put a backslash before the inner
    // quote.
    cfg.DB = "host=elsewhere dbname=o'ther";
    cfg.Port = 6543;
    auto path = backup::CreateBackup(context::Background(), cfg, "migration", {nullptr, bin.string()});
    ASSERT_TRUE(path) << path.error().Message();
    EXPECT_EQ(gunzip(*path), "SELECT 1;\n");
    // No -f among the arguments, since the pipeline takes the dump from standard output. The
    // password shows up on the env line alone.
    EXPECT_EQ(slurp(record), std::string("-h\nh$(touch pwned) `id`\n-p\n6543\n-U\nu;rm -rf /\n-d\n") +
                                 "dbname='host=elsewhere dbname=o\\'ther'\n" +
                                 "--no-owner\n--no-acl\n--clean\n--if-exists\nenv:p'a\"s s$HOME\n");
    EXPECT_FALSE(fs::exists("pwned"));

    // The stand-in failing after writing part of its output: nothing is kept.
    std::ofstream(bin / "pg_dump") << "#!/bin/sh\necho 'partial'\necho 'boom' >&2\nexit 3\n";
    // Rewriting the script kept the file and its execute bit. The earlier good dump has to go so
    // that the listing shows only what the failed run left.
    fs::remove_all(cfg.BackupDir);
    auto r = backup::CreateBackup(context::Background(), cfg, "migration", {nullptr, bin.string()});
    ASSERT_FALSE(r);
    // "partial" went into gzip and so is not in the message; "boom" is standard error with its
    // newline trimmed.
    EXPECT_EQ(r.error().Message(), "pg_dump failed: exit status 3: boom");
    EXPECT_TRUE(listing(cfg.BackupDir).empty());
}

TEST_F(Backup, PruningKeepsTheNewest) {
    fs::create_directories(cfg.BackupDir);
    fs::path dir = cfg.BackupDir;
    auto now = fs::file_time_type::clock::now();
    // name, age in minutes
    std::vector<std::pair<std::string, int>> files = {
        {"20250101_000000_pre_migration.sql.gz", 50},
        {"20250102_000000_pre_migration_2.sql", 40},
        {"important_manual_dump.sql", 60},
        {"20250103_000000_pre_rollback.sql.gz", 30},
        {"20250104_000000_pre_migration.sql", 20},
        {"20250105_000000_pre_manual.sql.gz", 10},
    };
    // Pruning orders by modification time, not by the stamp in the name, so the ages are set
    // explicitly.
    for (const auto& [name, age] : files) {
        std::ofstream(dir / name) << name;
        fs::last_write_time(dir / name, now - std::chrono::minutes(age));
    }
    // This file and the next two fail the name tests, so neither age nor type matters for them.
    std::ofstream(dir / "notes.txt") << "kept";
    std::ofstream(dir / "ancient.sql.bak") << "kept";
    fs::last_write_time(dir / "notes.txt", now - std::chrono::hours(100));
    fs::create_directories(dir / "folder.sql");

    std::ostringstream out;
    // Five names qualify, aged 10, 20, 30, 40 and 50 minutes when sorted newest first. Keeping 3
    // removes indexes 3 and 4, so the 40-minute dump is reported before the 50-minute one.
    ASSERT_TRUE(backup::CleanOldBackups(cfg, 3, {&out, {}}));
    // Only the program's own dumps count, oldest first out; the operator's files stay.
    EXPECT_EQ(out.str(),
              "[INFO] Removed old backup: 20250102_000000_pre_migration_2.sql\n"
              "[INFO] Removed old backup: 20250101_000000_pre_migration.sql.gz\n");
    EXPECT_EQ(listing(dir),
              (std::vector<std::string>{"20250103_000000_pre_rollback.sql.gz", "20250104_000000_pre_migration.sql",
                                        "20250105_000000_pre_manual.sql.gz", "ancient.sql.bak", "folder.sql",
                                        "important_manual_dump.sql", "notes.txt"}));
    out.str("");
    ASSERT_TRUE(backup::CleanOldBackups(cfg, 3, {&out, {}}));
    EXPECT_EQ(out.str(), "") << "at the limit nothing goes";
    // A count below one still keeps the newest dump.
    ASSERT_TRUE(backup::CleanOldBackups(cfg, 0, {&out, {}}));
    EXPECT_TRUE(fs::exists(dir / "20250105_000000_pre_manual.sql.gz"));
    EXPECT_FALSE(fs::exists(dir / "20250104_000000_pre_migration.sql"));
    EXPECT_TRUE(fs::exists(dir / "important_manual_dump.sql"));

    // A missing directory counts as nothing to prune, while a path that is not a directory is an
    // error. The ".sql" pass runs first, hence the label expected below.
    cfg.BackupDir = (root / "absent").string();
    EXPECT_TRUE(backup::CleanOldBackups(cfg, 1));
    cfg.BackupDir = (dir / "notes.txt").string();
    auto r = backup::CleanOldBackups(cfg, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message().rfind("failed to list .sql backups: ", 0), 0u) << r.error().Message();
}

TEST(BackupNames, OnlyTheProgramsOwnAndSizesThatFit) {
    struct Case {
        const char* name;
        bool ours;
    };
    // "_02" is refused because publish numbers from 2 without padding; "2025012" is one digit
    // short; the last name starts with a dot, as unfinished dumps do.
    for (const auto& c : std::initializer_list<Case>{{"20250124_153000_pre_migration.sql.gz", true},
                                                     {"20250124_153000_pre_rollback.sql", true},
                                                     {"20250124_153000_pre_manual_2.sql.gz", true},
                                                     {"20250124_153000_pre_migration_02.sql", false},
                                                     {"20250124_153000_pre_.sql", false},
                                                     {"2025012_153000_pre_migration.sql", false},
                                                     {"20250124_153000_pre_migration.sql.bak", false},
                                                     {"important_manual_dump.sql", false},
                                                     {".20250124_153000_pre_migration.sql.gz.a1B2c3", false}}) {
        EXPECT_EQ(backup::IsBackupName(c.name), c.ours) << c.name;
    }
    EXPECT_EQ(backup::HumanSize(512), "512 B");
    // 9728 bytes / 1024 = 9.5, printed with two decimals.
    EXPECT_EQ(backup::HumanSize(9 * 1024 + 512), "9.50 KB");
    EXPECT_EQ(backup::HumanSize(3 * 1024 * 1024 + 1024 * 1024 / 4), "3.25 MB");
}

TEST_F(Backup, ConcurrentDumpsKeepOneEachAndStalePartialsGo) {
    fs::create_directories(cfg.BackupDir);
    fs::path dir = cfg.BackupDir;
    // An earlier run's unfinished dump, and one whose writer still holds it.
    std::ofstream(dir / ".20200101_000000_pre_migration.sql.gz.AbC123") << "half";
    const fs::path live = dir / ".20200101_000000_pre_rollback.sql.gz.XyZ789";
    std::ofstream(live) << "being written";
    int fd = ::open(live.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // flock belongs to the open file description, so CreateBackup's own open of this file
    // conflicts with the lock even inside one process.
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);

    // Both vectors get their full size before the threads start; each thread then writes only its
    // own slot, so no mutex is needed.
    std::vector<std::ostringstream> outs(3);
    std::vector<errors::Result<std::string>> paths(3, std::string());
    std::vector<std::thread> ts;
    for (int i = 0; i < 3; ++i) {
        // i is captured by value because the loop changes it while threads run.
        ts.emplace_back([&, i] {
            paths[i] = backup::CreateBackup(context::Background(), cfg, "migration", {&outs[i], {}});
        });
    }
    // The lock on live must last until every run has ended, or one of them could take the file for
    // stale.
    for (auto& t : ts) t.join();
    ::close(fd);
    std::set<std::string> distinct;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(paths[i]) << paths[i].error().Message();
        distinct.insert(*paths[i]);
    }
    // Runs in the same second share a stamp and are told apart by "_2" and "_3".
    EXPECT_EQ(distinct.size(), 3u);
    auto names = listing(dir);
    // Three new dumps plus the locked partial.
    EXPECT_EQ(names.size(), 4u) << ::testing::PrintToString(names);
    EXPECT_TRUE(fs::exists(live)) << "a dump being written is left alone";
    EXPECT_FALSE(fs::exists(dir / ".20200101_000000_pre_migration.sql.gz.AbC123"));
    // Which run removes the stale file is not fixed, so the outputs are searched together.
    std::string all = outs[0].str() + outs[1].str() + outs[2].str();
    EXPECT_NE(
        all.find(
            "[INFO] Removed the unfinished dump of an earlier run: .20200101_000000_pre_migration.sql.gz.AbC123\n"),
        std::string::npos)
        << all;
}

}  // namespace
