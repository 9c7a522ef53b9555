/*
 * Exercises process launching on a real shell: small `sh -c` scripts print, exit, trap signals or
 * leave children, and the tests compare output, status and surviving processes with known values.
 * Tests of Run look at one finished result, while those of Start hold a handle through reading,
 * waiting, signalling and destruction. Scripts that will be signalled print a line first, and the
 * test reads it before going on, so no signal arrives during the shell's setup. The program itself
 * is checked with waitpid, but its children are not ours to wait for, so their end is read from
 * /proc.
 */
#include "platform/exec/exec.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;

// Leaves the other fields at their defaults, so a test sets just the ones it is about.
exec::Command command(std::string path, std::vector<std::string> args = {}) {
    exec::Command c;
    c.Path = std::move(path);
    c.Args = std::move(args);
    return c;
}

// A failed lookup is recorded with EXPECT, since ASSERT cannot be used in a function that returns
// a value; the fallback path lets the test go on.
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
    // The argument after the script becomes `$0`, so `"$@"` starts at `a b`. printf repeats its
    // format for each of the four arguments, and the last, empty one adds just its bar, hence the
    // two bars at the end.
    EXPECT_EQ(r->Stdout, "a b|$(id)|';rm -rf x'||");
}

TEST(Exec, StandardInputIsGivenOrEmpty) {
    auto given = command(sh(), {"-c", "cat; echo end"});
    // Over 100,000 bytes is more than a Linux pipe holds by default (64 KiB), so neither the input
    // nor its echo fits into one at once. With no line end in the input, `end` follows the last
    // `x` directly.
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
    // The name ends at the first `=`, so the second entry sets the value `a=b`.
    extra.ExtraEnv = {"VELMORA_EXEC_OVERRIDE=new", "VELMORA_EXEC_NEW=a=b"};
    auto replaced = command(sh(), {"-c", "echo \"[$VELMORA_EXEC_KEEP]\""});
    // An empty list is still a set value: the program gets an empty environment instead of ours,
    // and the kept variable expands to nothing.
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
        // `Args[1]` is the script text and labels a failing case, so each case in the table needs
        // at least two arguments.
        EXPECT_EQ(r->ExitStatus, c.status) << c.cmd.Args[1];
        EXPECT_EQ(r->Stdout, c.out) << c.cmd.Args[1];
        EXPECT_EQ(r->Stderr, c.err) << c.cmd.Args[1];
    }
    // `$$` is the shell's own process id, so the shell ends by signal 15 and has no exit status to
    // report.
    auto sig = exec::Run(context::Background(), command(sh(), {"-c", "kill -TERM $$"}));
    ASSERT_TRUE(sig);
    EXPECT_EQ(sig->ExitStatus, -1);
    EXPECT_EQ(sig->Signal, SIGTERM);
    EXPECT_EQ(sig->Describe(), "signal 15");
}

// Close-on-exec descriptors of ours reach the program at 3, 4, ... when handed over.
TEST(Exec, ExtraFilesArriveFromDescriptorThree) {
    int p[2], q[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(q, O_CLOEXEC), 0);
    // These few bytes fit into the pipe's buffer, so writing before there is a reader does not
    // block. The write ends are closed before the program starts, as `cat` would otherwise never
    // see the end of its input.
    ASSERT_EQ(::write(p[1], "first", 5), 5);
    ASSERT_EQ(::write(q[1], "second", 6), 6);
    ::close(p[1]);
    ::close(q[1]);
    auto c = command(sh(), {"-c", "cat <&3; echo; cat <&4"});
    // The position in this list decides the number: `p[0]` arrives as 3 and `q[0]` as 4, whatever
    // their numbers are here.
    c.ExtraFiles = {p[0], q[0]};
    auto r = exec::Run(context::Background(), c);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Stdout, "first\nsecond") << r->Stderr;
    ::close(p[0]);
    ::close(q[0]);
}

TEST(Exec, ContextEndStopsTheWholeGroup) {
    velmora::testing::TempDir dir("velmora_exec");
    auto marker = dir / "late";
    auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::milliseconds(300));
    // The grandchild would write the marker after 2 seconds unless it is killed with its parent.
    auto start = std::chrono::steady_clock::now();
    auto r = exec::Run(ctx, command(sh(), {"-c", "(sleep 2; touch \"$1\") & sleep 60", "sh", marker.string()}));
    cancel();
    EXPECT_FALSE(r);
    if (!r) {
        EXPECT_TRUE(context::IsDeadlineExceeded(r.error())) << r.error().Message();
    }
    // Well before the program's own end, however loaded the machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    // Waits past the 2 seconds after which the grandchild would have made the marker; checking
    // earlier would pass even if it were still alive.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_FALSE(fs::exists(marker));
}

// Long enough that a loaded machine never makes a wait that should succeed fail.
constexpr auto kPatience = std::chrono::seconds(60);

// Turns a program that never ends into a failed result instead of a hung test. The limit ends the
// wait, not the program.
errors::Result<exec::Exit> waitLong(exec::Process& p) {
    context::ScopedCancel limit(context::WithTimeout(context::Background(), kPatience));
    return p.Wait(limit.ctx());
}

// Returns an empty string after a failure as well as for an empty line; callers that parse a
// process id would then get an exception from `std::stoi`.
std::string readLine(exec::Process& p) {
    context::ScopedCancel limit(context::WithTimeout(context::Background(), kPatience));
    auto line = p.ReadLine(limit.ctx());
    EXPECT_TRUE(line) << line.error().Message();
    return line ? *line : "";
}

// True once `pid` is no running process: gone, or a zombie that only waits to be reaped.
bool dead(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold spaces or `)`, so the state is
    // looked up from the last one: in `12 (sleep) Z 1` it is two characters further on.
    auto close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
}

// Polls because a killed process takes a moment to go, and a process that is not our child cannot
// be waited for.
bool diesSoon(pid_t pid) {
    auto until = std::chrono::steady_clock::now() + kPatience;
    while (!dead(pid) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return dead(pid);
}

// Reaped by us: not a child of this process any more.
bool reaped(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD; }

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(Start, TheProgramGetsItsCommandAndItsOutputGoesToTheFile) {
    velmora::testing::TempDir tmp("velmora_exec");
    auto out = tmp / "out";
    // Old content that must be gone afterwards; appending to the file would show up in the final
    // comparison.
    std::ofstream(out) << "the previous run's output\n";
    auto c = command(sh(), {"-c", "echo out; echo err >&2; pwd; echo \"[$ONLY] [$HOME]\"; cat; exit 3"});
    c.Env = std::vector<std::string>{"ONLY=this"};
    c.Dir = tmp.path().string();
    c.Stdin = "given input\n";
    c.OutputFile = out.string();
    auto p = exec::Start(c);
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_GT(p->Pid(), 0);
    auto exit = waitLong(*p);
    ASSERT_TRUE(exit) << exit.error().Message();
    EXPECT_EQ(exit->ExitStatus, 3);
    EXPECT_EQ(exit->Code(), 3);
    EXPECT_TRUE(p->Exited());
    EXPECT_EQ(p->Status()->ExitStatus, 3);
    // Both streams share the file in the order written. `$HOME` is empty because `Env` replaced
    // the whole environment, and `cat` adds the given input last.
    EXPECT_EQ(slurp(out), "out\nerr\n" + tmp.path().string() + "\n[this] []\ngiven input\n");
    EXPECT_TRUE(reaped(p->Pid()));
}

TEST(Start, WhatCannotStartFails) {
    velmora::testing::TempDir tmp("velmora_exec");
    auto noDir = command(sh(), {"-c", "true"});
    noDir.Dir = (tmp / "absent").string();
    auto noFile = command(sh(), {"-c", "true"});
    // The missing directory is what makes this fail; a file that is merely missing would be
    // created.
    noFile.OutputFile = (tmp / "absent" / "out").string();
    for (const auto& c : {command((tmp / "absent").string()), noDir, noFile}) {
        auto p = exec::Start(c);
        EXPECT_FALSE(p) << c.Path << " in " << c.Dir << " to " << c.OutputFile;
    }
}

TEST(Start, LinesFromThePipe) {
    auto p = exec::Start(command(sh(), {"-c", "echo first; printf 'second\\nthird'"}));
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(readLine(*p), "first");
    EXPECT_EQ(readLine(*p), "second");
    EXPECT_EQ(readLine(*p), "third");
    auto end = p->ReadLine(context::Background());
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().Message(), "exec: end of output");
    ASSERT_TRUE(waitLong(*p));
}

TEST(Start, WaitAndReadStopAtTheDeadlineAndTheProgramRunsOn) {
    // The trap is set before "ready", so the signal finds it.
    auto p = exec::Start(command(sh(), {"-c", "trap 'exit 7' USR1; echo ready; while :; do sleep 0.05; done"}));
    ASSERT_TRUE(p) << p.error().Message();
    ASSERT_EQ(readLine(*p), "ready");
    {
        context::ScopedCancel limit(context::WithTimeout(context::Background(), std::chrono::milliseconds(200)));
        auto line = p->ReadLine(limit.ctx());
        ASSERT_FALSE(line);
        EXPECT_TRUE(context::IsDeadlineExceeded(line.error())) << line.error().Message();
        // Shares the context that the read above has already used up, so this checks a wait whose
        // deadline has passed.
        auto waited = p->Wait(limit.ctx());
        ASSERT_FALSE(waited);
        EXPECT_TRUE(context::IsDeadlineExceeded(waited.error())) << waited.error().Message();
    }
    EXPECT_FALSE(p->Exited());
    EXPECT_FALSE(p->Status());
    // The shell runs its trap once the current `sleep` ends, which is why the script loops over
    // short sleeps.
    ASSERT_TRUE(p->Signal(SIGUSR1));
    auto exit = waitLong(*p);
    ASSERT_TRUE(exit) << exit.error().Message();
    EXPECT_EQ(exit->ExitStatus, 7);
    // An ended program is signalled no more: its id may belong to another by now.
    auto again = p->Signal(SIGUSR1);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Message(), "exec: signal 10: the program has ended");
}

TEST(Start, StopAsksThenKillsTheWholeGroup) {
    // Ends on the asking signal.
    auto polite = exec::Start(command(sh(), {"-c", "echo ready; exec sleep 60"}));
    ASSERT_TRUE(polite) << polite.error().Message();
    // `exec` puts sleep in the shell's place under the same process id, so the signal sent to the
    // program alone reaches it.
    ASSERT_EQ(readLine(*polite), "ready");
    auto stopped = polite->Stop(kPatience);
    ASSERT_TRUE(stopped) << stopped.error().Message();
    EXPECT_EQ(stopped->Signal, SIGTERM);
    EXPECT_EQ(stopped->Code(), 128 + SIGTERM);

    // Ignores it, and has a child that ignores it too: both are killed after the grace.
    auto stubborn = exec::Start(command(sh(), {"-c", "trap '' TERM; sleep 60 & echo $!; wait"}));
    ASSERT_TRUE(stubborn) << stubborn.error().Message();
    // The trap is set before the id is printed, and an ignored signal stays ignored in children,
    // so by now both processes disregard SIGTERM.
    pid_t child = std::stoi(readLine(*stubborn));
    auto start = std::chrono::steady_clock::now();
    auto killed = stubborn->Stop(std::chrono::milliseconds(300));
    ASSERT_TRUE(killed) << killed.error().Message();
    EXPECT_EQ(killed->Signal, SIGKILL);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_TRUE(reaped(stubborn->Pid()));
    EXPECT_TRUE(diesSoon(child));
}

TEST(Start, NothingOutlivesTheHandle) {
    // A program that ends leaves no child behind once it is reaped.
    auto leaves = exec::Start(command(sh(), {"-c", "sleep 60 & echo $!"}));
    ASSERT_TRUE(leaves) << leaves.error().Message();
    // The sleeping child inherits the output pipe and keeps it open, so just one line is read
    // here, not everything up to the end of output.
    pid_t left = std::stoi(readLine(*leaves));
    auto exit = waitLong(*leaves);
    ASSERT_TRUE(exit) << exit.error().Message();
    EXPECT_TRUE(exit->Success());
    EXPECT_TRUE(diesSoon(left));

    // A handle that goes while the program runs takes it and its children, and reaps it.
    pid_t pid = -1, child = -1;
    {
        auto running = exec::Start(command(sh(), {"-c", "sleep 60 & echo $!; wait"}));
        ASSERT_TRUE(running) << running.error().Message();
        child = std::stoi(readLine(*running));
        // Moved handles own it once.
        exec::Process moved = std::move(*running);
        // The emptied handle no longer names the program, so its destruction leaves the program to
        // `moved`.
        EXPECT_EQ(running->Pid(), -1);
        pid = moved.Pid();
        EXPECT_FALSE(moved.Exited());
    }
    EXPECT_TRUE(reaped(pid));
    EXPECT_TRUE(diesSoon(child));
}

// A program that leaves a child behind: with EndWithUs the child goes when Run returns,
// and it would go with us too had we died (the watcher sees its pipe close either way).
TEST(Exec, EndWithUsLeavesNothingRunning) {
    // The redirections make the child let go of the output streams; otherwise it would hold them
    // open for 60 seconds after the shell had ended.
    exec::Command c = command(sh(), {"-c", "sleep 60 >/dev/null 2>&1 </dev/null & echo $!"});
    c.EndWithUs = true;
    auto r = exec::Run(context::Background(), c);
    ASSERT_TRUE(r && r->Success()) << (r ? r->Stderr : r.error().Message());
    pid_t left = std::stoi(r->Stdout);
    EXPECT_TRUE(diesSoon(left));
}

TEST(Exec, LookPath) {
    velmora::testing::TempDir dir("velmora_look");
    fs::create_directories(dir / "bin");
    std::ofstream(dir / "bin" / "tool") << "#!/bin/sh\n";
    std::ofstream(dir / "bin" / "plain") << "data\n";
    fs::permissions(dir / "bin" / "tool", fs::perms::owner_all);
    // Directories usually carry the execute bit too, so testing that bit alone would take this one
    // for a program.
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
    // A name with a slash is not searched for, so the search path plays no part.
    EXPECT_TRUE(exec::LookPath((dir / "bin" / "tool").string(), std::string()));
    // A file that cannot be executed is an error of Run itself, not a finished program with a
    // failing status.
    auto r = exec::Run(context::Background(), command((dir / "bin" / "plain").string()));
    EXPECT_FALSE(r);
}

}  // namespace
