// The binary copied away from its source tree, as a deployment has it: every mode runs
// with the tree hidden (a private mount namespace lays an empty folder over it).

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "cmd/velmora/binary_test.hpp"
#include "tests/support/port.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using velmora::testing::EachMigration;
using velmora::testing::MigrationCount;

// Runs `script` with "$1" the hidden tree and "$2" the program, the rest its arguments.
const char* const kHidden = R"sh(mount -t tmpfs velmora-hidden "$1" || exit 97
[ -z "$(ls -A "$1")" ] || exit 98
shift
)sh";

// Each test starts from a copy of the program in dir and runs it through unshare, so the empty
// mount over the source tree exists only for that one child. The test process itself still sees
// the tree, which is what lets a test run the program in its tree and compare the two. dir has to
// lie outside the source tree, or the mount would hide the copy as well.
class Relocated : public velmora::testing::BinaryTest {
  protected:
    void SetUp() override {
        BinaryTest::SetUp();
        // A fatal failure in the base SetUp returns only from that function, so it has to be
        // checked here before dir is used.
        if (HasFatalFailure()) return;
        bin = dir / "velmora";
        fs::copy_file(VELMORA_BIN, bin);
        fs::permissions(bin, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        env["NO_COLOR"] = "1";
        auto unshare = exec::LookPath("unshare");
        ASSERT_TRUE(unshare) << unshare.error().Message();
        unshare_ = *unshare;
        // The empty script still goes through the mount steps placed before it, so a refused
        // unshare or mount (exit 97) skips the test here instead of failing every later step.
        auto probe = run("exit 0", {});
        if (!probe || probe->ExitStatus != 0) {
            GTEST_SKIP() << "no private mount namespace here (unshare -m as root): "
                         << (probe ? probe->Describe() + " " + probe->Stderr : probe.error().Message());
        }
    }

    // Runs the copy in dir with the source tree hidden; `script` sees the copy as "$1".
    exec::Finished hidden(const std::string& script, std::vector<std::string> args,
                          std::optional<std::string> input = {}) {
        // A command that could not be run is recorded as a failure and yields an empty result, so
        // callers can read its fields without checking and the test goes on.
        auto r = run(script, std::move(args), std::move(input));
        EXPECT_TRUE(r) << r.error().Message();
        return r ? *r : exec::Finished{};
    }
    // Returns the error instead of recording a failure, because SetUp turns it into a skip. Needs
    // unshare_ and bin set first, and reads env anew on each call, so changes a test makes to env
    // reach its later runs.
    errors::Result<exec::Finished> run(const std::string& script, std::vector<std::string> args,
                                       std::optional<std::string> input = {}) {
        exec::Command c;
        c.Path = unshare_;
        // After -c, sh takes the next word as $0, so the source tree is $1 and the copy $2. The
        // shift that ends kHidden drops the tree, leaving the copy as $1 and the first of args as
        // $2.
        c.Args = {"-m", "--propagation",    "private",   "sh", "-c", std::string(kHidden) + script,
                  "sh", VELMORA_SOURCE_DIR, bin.string()};
        c.Args.insert(c.Args.end(), args.begin(), args.end());
        c.Dir = dir.string();
        c.Stdin = std::move(input);
        c.Env.emplace();
        for (const auto& [k, v] : env) c.Env->push_back(k + "=" + v);
        auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::seconds(90));
        auto r = exec::Run(ctx, c);
        cancel();
        return r;
    }
    // The script's exec replaces the shell with the copy, so exit status and output are the
    // program's own. The environment file is given by absolute path, ahead of the mode's flags.
    exec::Finished relocated(std::vector<std::string> args, std::optional<std::string> input = {}) {
        args.insert(args.begin(), {"-envfile", (dir / ".env").string()});
        return hidden(R"(exec "$@")", std::move(args), std::move(input));
    }

    fs::path bin;
    std::string unshare_;
};

TEST_F(Relocated, EveryModeRunsWithoutTheSourceTree) {
    // The documentation is the same byte for byte as the program's in its tree.
    auto inTree = BinaryTest::velmora({"-envdoc"}, {}, dir);
    ASSERT_EQ(inTree.ExitStatus, 0) << inTree.Stderr;
    auto doc = hidden(R"(exec "$@")", {"-envdoc"});
    EXPECT_EQ(doc.ExitStatus, 0) << doc.Stderr;
    EXPECT_EQ(doc.Stdout, inTree.Stdout);
    EXPECT_THAT(doc.Stdout, ::testing::ContainsRegex("  DB_USER +# Database user \\(required\\)\n"));

    auto treeGen = BinaryTest::velmora({"-genenv", (dir / "tree.env").string()}, env, dir);
    ASSERT_EQ(treeGen.ExitStatus, 0) << treeGen.Stderr;
    auto gen = relocated({"-genenv", (dir / "here.env").string()});
    EXPECT_EQ(gen.ExitStatus, 0) << gen.Stderr;
    // A file that cannot be opened reads as empty, so two missing files would compare equal; the
    // exit status checks above rule that out.
    auto slurp = [](const fs::path& p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    EXPECT_EQ(slurp(dir / "here.env"), slurp(dir / "tree.env"));

    auto help = hidden(R"(exec "$@")", {"-h"});
    EXPECT_EQ(help.ExitStatus, 0);
    EXPECT_THAT(help.Stderr, StartsWith("Usage of "));
    auto version = hidden(R"(exec "$@")", {"-version"});
    EXPECT_EQ(version.ExitStatus, 0);
    EXPECT_THAT(version.Stdout, StartsWith("velmora "));
    auto shown = relocated({"-showenv"});
    EXPECT_EQ(shown.ExitStatus, 0) << shown.Stderr;
    EXPECT_THAT(shown.Stdout, HasSubstr("  DB_PASSWORD=******** "));
    auto checked = relocated({"-checkenv"});
    EXPECT_EQ(checked.ExitStatus, 0) << checked.Stderr;
    EXPECT_EQ(checked.Stdout, "configuration OK\n");

    // New migrations belong in the source tree, and the program says so.
    auto create = relocated({"-migrate-create", "add things"});
    EXPECT_EQ(create.ExitStatus, 1);
    EXPECT_EQ(create.Stderr,
              "Error creating migration: no cmd/velmora/migrations folder here: new migrations go into the source "
              "tree, so run -migrate-create at its root\n");

    // The database commands, on the migrations compiled in.
    auto status = relocated({"-migrate-status"});
    EXPECT_EQ(status.ExitStatus, 0) << status.Stderr;
    EXPECT_THAT(status.Stdout, HasSubstr(fmt::format("0 applied, {} pending", MigrationCount())));
    auto dry = relocated({"-migrate-dry-run"});
    EXPECT_EQ(dry.ExitStatus, 0) << dry.Stderr;
    EXPECT_THAT(dry.Stdout, HasSubstr("[INFO] Would migrate to group 1\n"));
    auto up = relocated({"-migrate-up"});
    EXPECT_EQ(up.ExitStatus, 0) << up.Stderr;
    EXPECT_THAT(up.Stdout, StartsWith(fmt::format("[INFO] Step 1/5: Validating migrations...\n"
                                                  "[INFO] No migrations folder at ./cmd/velmora/migrations (not in "
                                                  "the source tree): checking the {} migrations compiled into this "
                                                  "program\n"
                                                  "[INFO] Migration validation passed \u2713\n",
                                                  MigrationCount())));
    // The backup's name holds eight digits, an underscore and six digits, as in
    // 20260102_030405_pre_migration.sql.gz.
    EXPECT_TRUE(std::regex_search(up.Stdout, std::regex("\\[INFO\\] Backup created: " + backups.string() +
                                                        "/\\d{8}_\\d{6}_pre_migration\\.sql\\.gz ")))
        << up.Stdout;
    EXPECT_THAT(up.Stdout, HasSubstr(EachMigration([](const std::string& n) { return "  \u2705 " + n + "\n"; })));
    auto rollback = relocated({"-migrate-rollback", "-no-backup"});
    EXPECT_EQ(rollback.ExitStatus, 0) << rollback.Stderr;
    EXPECT_THAT(rollback.Stdout, HasSubstr("[INFO] Rolled back group 1\n"));
    // The reset reads its confirmation from standard input.
    auto reset = relocated({"-reset-db"}, "yes\n");
    EXPECT_EQ(reset.ExitStatus, 0) << reset.Stderr;
    EXPECT_THAT(reset.Stdout, HasSubstr("\u2705 Database reset complete\n"));

    // Serving: ready, answers pages and its static files, stops on an interrupt.
    auto port = std::to_string(velmora::testing::FreePort());
    env["ZORV_PORT"] = port;
    env["ZORVAUTH_TRUSTED_HOST"] = "http://127.0.0.1:" + port;
    // Polls up to 300 times, 0.1 seconds apart, so about 30 seconds of sleeping within run's 90
    // second limit, and stops early once the server has died. fetched is the status of the whole
    // && chain, so it is nonzero if the server never became ready or either page failed. The last
    // $? is what wait returned, the server's own exit status; 0 means it handled the interrupt, as
    // death by SIGINT would give 130.
    auto serve = hidden(R"sh(
"$1" -envfile .env >serve.log 2>&1 &
pid=$!
ready=
for _ in $(seq 1 300); do
    if curl -fsS -o /dev/null "http://127.0.0.1:$2/healthz"; then ready=1; break; fi
    kill -0 $pid 2>/dev/null || break
    sleep 0.1
done
[ -n "$ready" ] && curl -fsS -o home.html "http://127.0.0.1:$2/" && curl -fsS -o /dev/null "http://127.0.0.1:$2/static/css/output.css"
fetched=$?
kill -INT $pid
wait $pid
echo "ready=$ready fetched=$fetched exit=$?"
)sh",
                        {port});
    EXPECT_EQ(serve.Stdout, "ready=1 fetched=0 exit=0\n") << serve.Stderr << slurp(dir / "serve.log");
    EXPECT_THAT(slurp(dir / "home.html"), HasSubstr("<html"));
}

}  // namespace
