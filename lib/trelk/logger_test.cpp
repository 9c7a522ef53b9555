/*
 * Checks the logger by what comes out of it: most tests build a Config, pass it to NewLogger, log
 * a few entries, then compare the text of a temporary log file, a MemoryWriter or both. File
 * entries are batched, so a test flushes the logger, destroys it or waits before it reads the
 * file; a MemoryWriter is read straight after the call. Times vary from run to run and are
 * replaced by fixed marks before lines are compared. The colour tests change NO_COLOR and
 * descriptor 1, which belong to the whole process. The last test drives the line batcher directly
 * through a pipe.
 */
#include "lib/trelk/logger.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "lib/trelk/detail/batch.hpp"
#include "tests/support/tempdir.hpp"

namespace trelk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

using velmora::testing::TempDir;

// A file that cannot be opened gives the empty string, so a result of "" does not tell a missing
// file from an empty one.
std::string readFile(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Empty lines in the middle are kept and the final newline adds none: "a\n\nb\n" gives "a", "" and
// "b".
std::vector<std::string> splitLines(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream ss(s);
    for (std::string line; std::getline(ss, line);) out.push_back(line);
    return out;
}

// Replaces the volatile parts (the Unix time and the clock time) so lines compare exactly.
std::string stableJSON(const std::string& line) {
    // Both fields collapse into one mark, and only when "ts" directly follows "time"; a line with
    // another layout stays as it is and fails the comparison.
    return std::regex_replace(line, std::regex(R"("time":\d+,"ts":"[^"]+")"), "\"time\":T");
}
// The hour has no leading zero and runs from 1 to 12, so "3:07PM INF x" becomes "CLOCK INF x". A
// continuation line of a multi-line message has no clock and passes through unchanged.
std::string stableConsole(const std::string& line) {
    return std::regex_replace(line, std::regex(R"(^(1[0-2]|[1-9]):[0-5]\d(AM|PM))"), "CLOCK");
}

// Keeps NO_COLOR set for one scope. The destructor unsets the variable instead of restoring it, so
// a value from the environment does not outlive the first use.
class NoColor {
  public:
    NoColor() { setenv("NO_COLOR", "1", 1); }
    ~NoColor() { unsetenv("NO_COLOR"); }
};

// The default level lets entries of every level through, so a test that filters has to pass its
// own. The directory already exists, as the logger does not create it.
Config fileConfig(const TempDir& dir, std::string output = "both", Level level = Level::Trace) {
    Config c;
    c.LogLevel = level;
    c.LogOutput = std::move(output);
    c.LogDir = dir.path().string();
    c.LogFileName = "velmora.log";
    c.LogAppend = true;
    return c;
}

// Logs five entries through both outputs and compares the two layouts: the file keeps fields in
// call order with the message last, while the console puts the message first and sorts the fields
// by key.
TEST(Logger, SameEntriesOnBothLayouts) {
    NoColor nc;
    TempDir dir;
    Config cfg = fileConfig(dir);
    auto console = std::make_shared<MemoryWriter>();
    auto log = NewLogger(&cfg, console);
    ASSERT_TRUE(log.has_value()) << log.error().Message();

    (*log)
        ->Info()
        .Str("status_text", "OK")
        .Int("status", 200)
        .Dur("time_elapsed", 1500us)
        .Str("address", "")
        .Err(errors::Wrap(errors::New("refused"), "dial"))
        .Msg("Served");
    (*log)->Warn().Str("path", "/a b\"c").Send();
    (*log)->Debug().Dur("d", 2ms).Msg("two");
    // One of the two newlines is dropped and the other belongs to the message, yet the result
    // counts all 5 bytes given.
    auto n = (*log)->Write("abc\n\n");
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, 5u);
    (*log)->Printf("{} items", 3);

    (*log)->Flush();
    std::vector<std::string> file;
    for (auto& l : splitLines(readFile(dir.path() / "velmora.log"))) file.push_back(stableJSON(l));
    // Durations are in milliseconds, so 1500us reads 1.5 and 2ms reads 2. An entry ended with Send
    // has no "message" field at all, and one made by Write has no "level".
    EXPECT_THAT(file,
                ElementsAre(R"({"level":"info","status_text":"OK","status":200,"time_elapsed":1.5,)"
                            R"("address":"","error":"dial: refused","time":T,"message":"Served"})",
                            R"({"level":"warn","path":"/a b\"c","time":T})",
                            R"({"level":"debug","d":2,"time":T,"message":"two"})", R"({"time":T,"message":"abc\n"})",
                            R"({"level":"debug","time":T,"message":"3 items"})"));

    std::vector<std::string> lines;
    for (auto& l : splitLines(console->String())) lines.push_back(stableConsole(l));
    // Five entries give six lines, because the newline kept in "abc\n" leaves an empty line after
    // it. Values holding a space or a quote are quoted; an empty one is left bare, as in
    // "address=".
    EXPECT_THAT(
        lines, ElementsAre("CLOCK INF Served address= error=\"dial: refused\" status=200 status_text=OK "
                           "time_elapsed=1.5ms",
                           R"(CLOCK WRN path="/a b\"c")", "CLOCK DBG two d=2ms", "CLOCK abc", "", "CLOCK DBG 3 items"));
    // One write per entry on the console.
    EXPECT_EQ(console->Writes(), 5u);
}

TEST(Logger, JSONValuesAreEscaped) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain text", R"("plain text")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\n\r\t", R"("\n\r\t")"},
        {std::string("x\x01y\x1fz\0", 6), R"("x\u0001y\u001fz\u0000")"},
        {"caf\xc3\xa9!", "\"caf\xc3\xa9!\""},             // UTF-8 kept
        {"bad\xff\xc3(end", R"("bad\ufffd\ufffd(end")"},  // not UTF-8
        {"", R"("")"},
    };
    TempDir dir;
    Config cfg = fileConfig(dir, "file");
    auto log = NewLogger(&cfg, nullptr);
    ASSERT_TRUE(log.has_value()) << log.error().Message();
    for (const auto& [value, want] : cases) (*log)->Info().Str("v", value).Send();
    (*log)->Flush();
    auto lines = splitLines(readFile(dir.path() / "velmora.log"));
    // Has to stop the test on a mismatch, since the loop below indexes lines by case number.
    ASSERT_EQ(lines.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(stableJSON(lines[i]), R"({"level":"info","v":)" + cases[i].second + R"(,"time":T})") << i;
    }
}

// Each entry's clock time is its own Unix time in local time, across second boundaries too.
TEST(Logger, ClockTimeFollowsTheUnixTime) {
    TempDir dir;
    Config cfg = fileConfig(dir, "file");
    auto log = NewLogger(&cfg, nullptr);
    ASSERT_TRUE(log.has_value()) << log.error().Message();
    for (int i = 0; i < 5; ++i) {
        (*log)->Info().Int("i", i).Send();
        std::this_thread::sleep_for(300ms);  // five entries over more than a second
    }
    (*log)->Flush();
    // Captures the Unix seconds, the local date and time down to the second, and the zone.
    // Milliseconds and zone must be well formed, but their values are not compared.
    std::regex entry(R"re(.*"time":(\d+),"ts":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)\.\d{3}(Z|[+-]\d\d:\d\d)"\})re");
    std::set<std::string> seconds;
    for (const auto& line : splitLines(readFile(dir.path() / "velmora.log"))) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, entry)) << line;
        std::time_t secs = std::stoll(m[1]);
        std::tm tm{};
        localtime_r(&secs, &tm);
        char want[32];
        std::strftime(want, sizeof want, "%Y-%m-%dT%H:%M:%S", &tm);
        EXPECT_EQ(m[2].str(), want) << line;
        seconds.insert(m[2]);
    }
    // The first and last entries lie four sleeps apart, at least 1.2 s, so they cannot share one
    // clock second.
    EXPECT_GE(seconds.size(), 2u);
}

TEST(Logger, FiltersBelowMinimumLevel) {
    NoColor nc;
    Config cfg;
    cfg.LogLevel = Level::Warn;
    auto console = std::make_shared<MemoryWriter>();
    auto log = NewLogger(&cfg, console);
    ASSERT_TRUE(log.has_value());
    const Logger& l = **log;

    l.Trace().Msg("trace");
    l.Debug().Str("k", "v").Msg("debug");
    l.Info().Msg("info");
    // Printf logs at debug level, so a minimum of Warn drops it too.
    l.Printf("printf {}", 1);
    EXPECT_EQ(console->String(), "");
    EXPECT_FALSE(l.Info().Enabled());

    l.Warn().Msg("warn");
    l.Error().Msg("error");
    l.WithLevel(Level::Warn).Msg("dynamic");
    (void)l.Write("no level");
    std::vector<std::string> lines;
    for (auto& s : console->Lines()) lines.push_back(stableConsole(s));
    // The entry from Write has no level and passes although the minimum is Warn.
    EXPECT_THAT(lines, ElementsAre("CLOCK WRN warn", "CLOCK ERR error", "CLOCK WRN dynamic", "CLOCK no level"));
    EXPECT_THROW(l.Panic().Msg("boom"), PanicError);
}

TEST(Logger, PanicThrowsAfterWriting) {
    NoColor nc;
    Config cfg;
    auto console = std::make_shared<MemoryWriter>();
    auto log = NewLogger(&cfg, console);
    ASSERT_TRUE(log.has_value());
    try {
        (*log)->Panic().Str("k", "v").Msg("it broke");
        // Reached only if Msg returns normally, which a panic entry must not do.
        FAIL() << "no exception";
    } catch (const PanicError& e) {
        EXPECT_STREQ(e.what(), "it broke");
    }
    // Checked after the throw, which shows that the entry was written first. Its field k appears
    // here but not in the exception's text.
    EXPECT_THAT(console->String(), HasSubstr("PNC it broke k=v"));
}

// What one entry logged through standard output looks like with standard output on a
// terminal (a pseudo-terminal here).
std::string loggedOnTerminal(const Config& cfg) {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    // Every caller looks for a substring that "no pty" lacks, so a system without pseudo-terminals
    // fails the test instead of passing it unnoticed.
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return "no pty";
    // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
    // process.
    int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    // Text still buffered by stdio belongs to the real standard output; left there, it could come
    // out on the terminal once descriptor 1 is switched.
    std::fflush(stdout);
    int saved = ::dup(STDOUT_FILENO);
    ::dup2(slave, STDOUT_FILENO);
    // Built only after descriptor 1 refers to the terminal, so what the logger finds out about
    // standard output holds for the terminal. The flush below must likewise come before descriptor
    // 1 is restored, or the entry could miss the terminal.
    auto log = NewLogger(&cfg, StdoutWriter());
    if (log) {
        (*log)->Info().Str("k", "v").Msg("m");
        (*log)->Flush();  // standard output gets its entries in batches
    }
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(slave);
    char buf[512];
    // With the slave side closed, this returns what was buffered; if nothing was written, Linux
    // reports an error instead of blocking, and the result is empty. The terminal may turn "\n"
    // into "\r\n", so callers search for substrings.
    ssize_t n = ::read(master, buf, sizeof buf);
    ::close(master);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

TEST(Logger, ColoursOnlyOnATerminalUnlessNoColor) {
    Config cfg;
    unsetenv("NO_COLOR");
    EXPECT_THAT(loggedOnTerminal(cfg), HasSubstr("\x1b["));
    setenv("NO_COLOR", "", 1);  // empty counts as unset
    EXPECT_THAT(loggedOnTerminal(cfg), HasSubstr("\x1b["));
    {
        NoColor nc;
        auto plain = loggedOnTerminal(cfg);
        EXPECT_THAT(plain, HasSubstr("INF m k=v"));
        EXPECT_EQ(plain.find('\x1b'), std::string::npos);
    }
    // Anything else, a file, a pipe or the journal, gets plain text.
    unsetenv("NO_COLOR");
    // NO_COLOR is unset here, so the plain text can only come from the writer not being a
    // terminal.
    auto console = std::make_shared<MemoryWriter>();
    auto log = NewLogger(&cfg, console);
    ASSERT_TRUE(log.has_value());
    (*log)->Info().Str("k", "v").Msg("m");
    EXPECT_EQ(console->String().find('\x1b'), std::string::npos);
}

TEST(Logger, NewLoggerFailures) {
    TempDir dir;
    auto console = std::make_shared<MemoryWriter>();
    struct Case {
        std::string name;
        std::string output, logDir, fileName;
        bool withConsole;
        std::string want;
    };
    std::string missing = (dir.path() / "nope").string();
    // Each case leaves one thing wrong: the "no dir" case, for one, does pass a console, so the
    // missing writer cannot be what fails. Messages are compared by their start, because the text
    // after the path in the last case depends on the system.
    std::vector<Case> cases = {
        {"no writer for console", "console", "", "", false, "No Writer provided for log output."},
        {"no writer for both", "both", dir.path().string(), "a.log", false, "No Writer provided for log output."},
        {"no dir", "both", "", "a.log", true, "LOG_DIR must be set when LOG_OUTPUT is 'file' or 'both'"},
        {"no file name", "file", dir.path().string(), "", true,
         "LOG_FILE_NAME must be set when LOG_OUTPUT is 'file' or 'both'"},
        {"missing dir", "file", missing, "a.log", true, "newLogFile: openLogFile: open " + missing + "/a.log"},
    };
    for (const auto& c : cases) {
        Config cfg;
        cfg.LogOutput = c.output;
        cfg.LogDir = c.logDir;
        cfg.LogFileName = c.fileName;
        auto log = NewLogger(&cfg, c.withConsole ? console : nullptr);
        ASSERT_FALSE(log.has_value()) << c.name;
        EXPECT_THAT(log.error().Message(), ::testing::StartsWith(c.want)) << c.name;
    }
    // A missing log directory is reported, not created.
    EXPECT_FALSE(fs::exists(missing));

    auto none = NewLogger(nullptr, console);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().Message(), "No config provided");
}

// The directory and file name are both valid here, so only the "console" setting keeps the file
// from being made.
TEST(Logger, ConsoleOutputOpensNoFile) {
    TempDir dir;
    Config cfg = fileConfig(dir, "console");
    auto log = NewLogger(&cfg, std::make_shared<MemoryWriter>());
    ASSERT_TRUE(log.has_value());
    (*log)->Info().Msg("x");
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(Logger, FileOutputWritesFileAndConsoleWhenGiven) {
    TempDir dir;
    Config cfg = fileConfig(dir, "file");
    auto console = std::make_shared<MemoryWriter>();
    {
        // Nothing flushes this logger; the end of the scope destroys it, and the entry must be in
        // the file by then.
        auto log = NewLogger(&cfg, console);
        ASSERT_TRUE(log.has_value());
        (*log)->Info().Msg("both places");
    }
    EXPECT_THAT(readFile(dir.path() / "velmora.log"), HasSubstr("both places"));
    EXPECT_THAT(console->String(), HasSubstr("both places"));

    // Without a console writer the file alone.
    auto fileOnly = NewLogger(&cfg, nullptr);
    ASSERT_TRUE(fileOnly.has_value());
    (*fileOnly)->Info().Msg("file only");
    (*fileOnly)->Flush();
    EXPECT_THAT(readFile(dir.path() / "velmora.log"), HasSubstr("file only"));

    struct stat st {};
    ASSERT_EQ(stat((dir.path() / "velmora.log").c_str(), &st), 0);
    // Others get no access at all: mode 0640 would pass, 0644 would leave 4 and fail. The group
    // bits are not checked.
    EXPECT_EQ(st.st_mode & 0007, 0u);
}

TEST(Logger, AppendKeepsAndTruncateEmpties) {
    TempDir dir;
    fs::path file = dir.path() / "velmora.log";
    // The temporary stream closes at the end of this statement, so the old line is in the file
    // before a logger opens it.
    std::ofstream(file) << "old line\n";
    Config cfg = fileConfig(dir, "file");

    cfg.LogAppend = true;
    {
        auto log = NewLogger(&cfg, nullptr);
        ASSERT_TRUE(log.has_value());
        (*log)->Info().Msg("appended");
    }
    auto kept = splitLines(readFile(file));
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0], "old line");

    cfg.LogAppend = false;
    auto log = NewLogger(&cfg, nullptr);
    ASSERT_TRUE(log.has_value());
    // No entry has been logged yet: opening the file is what empties it.
    EXPECT_EQ(readFile(file), "");
}

TEST(Logger, ConcurrentEntriesStayWhole) {
    NoColor nc;
    TempDir dir;
    Config cfg = fileConfig(dir);
    auto console = std::make_shared<MemoryWriter>();
    auto log = NewLogger(&cfg, console);
    ASSERT_TRUE(log.has_value());
    constexpr int kThreads = 8, kEach = 200;
    std::string big(300, 'x');
    {
        // The jthreads join at the end of this scope, so all 1600 entries have been logged before
        // the flush and the counts. The lambda copies t, which the loop goes on changing, and
        // refers to the rest, which outlives the threads.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) (*log)->Info().Int("t", t).Str("pad", big).Msg("entry");
            });
        }
    }
    (*log)->Flush();
    auto file = splitLines(readFile(dir.path() / "velmora.log"));
    ASSERT_EQ(file.size(), std::size_t{kThreads * kEach});
    for (const auto& l : file) {
        // The pattern must match the whole line, so a line cut short or mixed with another
        // thread's fails even when the number of lines is right.
        ASSERT_THAT(stableJSON(l),
                    MatchesRegex(R"(\{"level":"info","t":[0-7],"pad":"x{300}","time":T,"message":"entry"\})"));
    }
    auto lines = console->Lines();
    ASSERT_EQ(lines.size(), std::size_t{kThreads * kEach});
    for (const auto& l : lines) ASSERT_THAT(stableConsole(l), MatchesRegex("CLOCK INF entry pad=x{300} t=[0-7]"));
}

TEST(LoggerDeathTest, FatalWritesThenExitsOne) {
    TempDir dir;
    Config cfg = fileConfig(dir, "file");
    // The statement runs in a child process, which builds its own logger and exits with it still
    // alive. The entry must therefore reach the file before Fatal ends the process; the parent
    // then reads it. The empty pattern accepts any error output.
    EXPECT_EXIT(
        {
            auto log = NewLogger(&cfg, nullptr);
            (*log)->Fatal().Str("k", "v").Msg("going down");
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_THAT(stableJSON(readFile(dir.path() / "velmora.log")),
                HasSubstr(R"({"level":"fatal","k":"v","time":T,"message":"going down"})"));
}

TEST(LoggerDeathTest, SuppressedFatalStillExitsOne) {
    TempDir dir;
    // Panic ranks above Fatal, so the fatal entry is dropped, but finishing it must still end the
    // process.
    Config cfg = fileConfig(dir, "file", Level::Panic);
    EXPECT_EXIT(
        {
            auto log = NewLogger(&cfg, nullptr);
            (*log)->Fatal().Msg("quiet");
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_EQ(readFile(dir.path() / "velmora.log"), "");
}

// File entries go out in batches: each one whole, each thread's in order, none lost at the
// end, and a lone entry written soon without anyone asking.
TEST(Logger, BatchedFileEntriesArriveWholeInOrderAndSoon) {
    TempDir dir;
    Config cfg = fileConfig(dir, "file");
    constexpr int kThreads = 4, kEach = 5000;
    {
        auto log = NewLogger(&cfg, nullptr);
        ASSERT_TRUE(log.has_value());
        (*log)->Info().Msg("alone");
        bool seen = false;
        // Waits for the entry without calling Flush, and stops as soon as it shows up; the 10 s
        // only bound a failing run.
        for (auto until = std::chrono::steady_clock::now() + 10s; !seen && std::chrono::steady_clock::now() < until;) {
            seen = readFile(dir.path() / "velmora.log").find("alone") != std::string::npos;
            if (!seen) std::this_thread::sleep_for(5ms);
        }
        EXPECT_TRUE(seen) << "the entry stayed in its batch";

        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&log, t] {
                for (int i = 0; i < kEach; ++i) (*log)->Info().Int("t", t).Int("i", i).Msg("many");
            });
        }
        // The threads use the logger by reference and must end before the scope destroys it. That
        // destruction writes out whatever is still batched.
        for (auto& th : threads) th.join();
    }
    std::vector<int> next(kThreads, 0);
    int lines = 0;
    std::regex entry(R"(\{"level":"info","t":(\d),"i":(\d+),"time":\d+,"ts":"[^"]+","message":"many"\})");
    for (const auto& l : splitLines(readFile(dir.path() / "velmora.log"))) {
        if (l.find("alone") != std::string::npos) continue;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, entry)) << l;
        int t = std::stoi(m[1]);
        ASSERT_EQ(std::stoi(m[2]), next[t]) << "thread " << t;
        ++next[t];
        ++lines;
    }
    EXPECT_EQ(lines, kThreads * kEach);
}

// Each line is written soon however its append meets the flusher: one that arrives while the
// flusher goes back to sleep after a write must still wake it (it once slept on, and the line
// with every later one stayed in the batch until it was full or the program ended).
TEST(LineBatcher, EveryLineWakesTheFlusherWhateverItMeets) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        // The batcher gets the pipe's write end through a callback. The inner scope destroys the
        // batcher before that descriptor is closed.
        detail::LineBatcher batcher([w = fds[1]] { return w; }, 0ms);
        char buf[64];
        // Repeated many times so that appends meet the flusher at different moments.
        for (int i = 0; i < 5000; ++i) {
            batcher.Append("x\n");
            // A poll result of 0 means that 5 s passed without data, so the line was never
            // written.
            pollfd p{fds[0], POLLIN, 0};
            ASSERT_EQ(::poll(&p, 1, 5000), 1) << "line " << i << " stayed in its batch";
            // Exactly the 2 bytes of "x\n" are expected. Reading them empties the pipe, so the
            // next poll can succeed only through the next line.
            ASSERT_EQ(::read(fds[0], buf, sizeof buf), 2);
        }
    }
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
}  // namespace trelk
