#include "platform/exec/exec.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

exec::Command command(std::string path, std::vector<std::string> args = {}) {
    exec::Command c;
    c.Path = std::move(path);
    c.Args = std::move(args);
    return c;
}

std::string sh() {
    auto p = exec::LookPath("sh");
    EXPECT_TRUE(p) << p.error().Message();
    return p ? *p : "/bin/sh";
}

TEST(Exec, ArgumentsReachTheProgramUnchanged) {
    // Each value is one argument, never re-read by a shell.
    auto r = exec::Run(context::Background(),
                       command(sh(), {"-c", R"(printf '%s|' "$@")", "sh", "a b", "$(id)", "';rm -rf x'", ""}));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->Success());
    EXPECT_EQ(r->Stdout, "a b|$(id)|';rm -rf x'||");
}

TEST(Exec, StandardInputIsGivenOrEmpty) {
    auto given = command(sh(), {"-c", "cat; echo end"});
    given.Stdin = std::string("line one\nno line end") + std::string(100000, 'x');
    auto r = exec::Run(context::Background(), given);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Stdout, *given.Stdin + "end\n");

    auto none = exec::Run(context::Background(), command(sh(), {"-c", "cat; echo end"}));
    ASSERT_TRUE(none) << none.error().Message();
    EXPECT_EQ(none->Stdout, "end\n");
}

TEST(Exec, StatusStreamsAndEnvironment) {
    ::setenv("VELMORA_EXEC_KEEP", "kept", 1);
    ::setenv("VELMORA_EXEC_OVERRIDE", "old", 1);
    auto combined = command(sh(), {"-c", "echo out; echo err >&2"});
    combined.CombinedOutput = true;
    auto extra = command(sh(), {"-c", "echo \"$VELMORA_EXEC_KEEP $VELMORA_EXEC_OVERRIDE $VELMORA_EXEC_NEW\""});
    extra.ExtraEnv = {"VELMORA_EXEC_OVERRIDE=new", "VELMORA_EXEC_NEW=a=b"};
    auto replaced = command(sh(), {"-c", "echo \"[$VELMORA_EXEC_KEEP]\""});
    replaced.Env = std::vector<std::string>{};
    auto inRoot = command(sh(), {"-c", "pwd"});
    inRoot.Dir = "/";
    struct Case {
        exec::Command cmd;
        int status;
        std::string out, err;
    } cases[] = {
        {command(sh(), {"-c", "echo out; echo err >&2; exit 3"}), 3, "out\n", "err\n"},
        {combined, 0, "out\nerr\n", ""},
        {extra, 0, "kept new a=b\n", ""},
        {replaced, 0, "[]\n", ""},
        {inRoot, 0, "/\n", ""},
        {command(sh(), {"-c", "if read x; then echo got; else echo eof; fi"}), 0, "eof\n", ""},
    };
    for (const auto& c : cases) {
        auto r = exec::Run(context::Background(), c.cmd);
        ASSERT_TRUE(r) << r.error().Message();
        EXPECT_EQ(r->ExitStatus, c.status) << c.cmd.Args[1];
        EXPECT_EQ(r->Stdout, c.out) << c.cmd.Args[1];
        EXPECT_EQ(r->Stderr, c.err) << c.cmd.Args[1];
    }
    auto sig = exec::Run(context::Background(), command(sh(), {"-c", "kill -TERM $$"}));
    ASSERT_TRUE(sig);
    EXPECT_EQ(sig->ExitStatus, -1);
    EXPECT_EQ(sig->Signal, SIGTERM);
    EXPECT_EQ(sig->Describe(), "signal 15");
}

TEST(Exec, ContextEndStopsTheWholeGroup) {
    auto dir = fs::temp_directory_path() / ("velmora_exec_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto marker = dir / "late";
    auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::milliseconds(300));
    // The grandchild would write the marker after 2 seconds unless it is killed with its parent.
    auto start = std::chrono::steady_clock::now();
    auto r = exec::Run(ctx, command(sh(), {"-c", "(sleep 2; touch \"$1\") & sleep 5", "sh", marker.string()}));
    cancel();
    EXPECT_FALSE(r);
    if (!r) {
        EXPECT_TRUE(context::IsDeadlineExceeded(r.error())) << r.error().Message();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_FALSE(fs::exists(marker));
    fs::remove_all(dir);
}

TEST(Exec, LookPath) {
    auto dir = fs::temp_directory_path() / ("velmora_look_" + std::to_string(::getpid()));
    fs::create_directories(dir / "bin");
    std::ofstream(dir / "bin" / "tool") << "#!/bin/sh\n";
    std::ofstream(dir / "bin" / "plain") << "data\n";
    fs::permissions(dir / "bin" / "tool", fs::perms::owner_all);
    fs::create_directories(dir / "bin" / "adir");
    std::string path = "/nonexistent:" + (dir / "bin").string();
    auto tool = exec::LookPath("tool", path);
    ASSERT_TRUE(tool) << tool.error().Message();
    EXPECT_EQ(*tool, (dir / "bin" / "tool").string());
    for (const char* missing : {"plain", "adir", "absent", ""}) {
        auto r = exec::LookPath(missing, path);
        EXPECT_FALSE(r) << missing;
    }
    EXPECT_FALSE(exec::LookPath("sh", std::string()));
    EXPECT_TRUE(exec::LookPath((dir / "bin" / "tool").string(), std::string()));
    auto r = exec::Run(context::Background(), command((dir / "bin" / "plain").string()));
    EXPECT_FALSE(r);
    fs::remove_all(dir);
}

}  // namespace
