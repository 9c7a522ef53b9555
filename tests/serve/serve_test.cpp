// The serving mode of the real velmora binary: health route, request log,
// graceful stop on SIGINT or SIGTERM, hostile headers.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/port.hpp"
#include "tests/support/process.hpp"
#include "tests/support/site_env.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;

using velmora::testing::FreePort;
using velmora::testing::kPatience;

// A client connection on loopback, bounded by receive/send time-outs.
class Conn {
  public:
    // A failed connect is only remembered, not reported, so a caller has to look at ok() before it
    // sends.
    explicit Conn(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Set before connect, so a peer that stays silent holds a test for about 15 seconds on a
        // blocked call and not forever.
        timeval tv{15, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~Conn() { ::close(fd_); }
    bool ok() const { return ok_; }
    // One send call, and true only when the kernel took every byte. MSG_NOSIGNAL turns a
    // connection closed by the peer into a false return, where SIGPIPE would end the whole test
    // process.
    bool Send(std::string_view s) {
        return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
    }
    // Everything until the peer closes (or the time-out).
    std::string ReadAll() {
        // A close, a time-out and an error all end the loop alike, and what had arrived by then is
        // returned. Requests read this way carry "Connection: close" or provoke an error answer;
        // on a connection kept open the call would sit out the receive time-out.
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(fd_, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
        return out;
    }

  private:
    int fd_ = -1;
    bool ok_ = false;
};

// An empty string means that no connection was made or nothing came back, which the interrupt test
// uses to show that the port is closed.
std::string get(std::uint16_t port, const std::string& path) {
    Conn c(port);
    if (!c.ok()) return {};
    c.Send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    return c.ReadAll();
}

// Runs the binary in its own temporary directory with its output in a file there. Set-up is split
// into prepare() and launch(), so that derived fixtures can change env_ or occupy the port between
// the two.
class Serving : public ::testing::Test {
  protected:
    void SetUp() override {
        prepare();
        // A failed ASSERT inside prepare() returns from prepare() only, so the failure has to be
        // asked for here before going on.
        if (HasFatalFailure()) return;
        launch();
        if (HasFatalFailure()) return;
        // Ready once the binary's own probe has been served (the first /healthz entry, as
        // the test sends none before it) and answered.
        if (!waitFor("resource=/healthz", kPatience)) FAIL() << "velmora did not probe itself: " << output();
        // The log entry shows that the probe was served, not that its exchange is over; the pause
        // lets it finish before a test sends requests or signals.
        std::this_thread::sleep_for(200ms);
    }

    void prepare() {
        // The port is chosen before the program exists, because the origin and the listening port
        // in its environment must both name it.
        port_ = FreePort();
        std::ofstream(dir_ / ".env") << "";
        // The binary creates its tables at start-up: give it a database of this test process.
        auto env = velmora::testing::SiteEnvironment(
            {.Origin = "http://127.0.0.1:" + std::to_string(port_), .Port = port_, .LogLevel = "debug"});
        ASSERT_TRUE(env) << env.error().Message();
        env_ = std::move(*env);
    }

    void launch() {
        // The program's working directory is dir_, the one prepare() put .env in. The output file
        // "stdout" is also what servedIn() reads for the console cases.
        auto started = proc_.Start({VELMORA_BIN}, env_, dir_, dir_ / "stdout");
        ASSERT_TRUE(started) << started.error().Message();
    }

    bool exited() { return proc_.Exited(); }
    // Waits up to `limit` for the process to end; its exit status, or -1.
    int waitExit(Clock::duration limit) { return proc_.WaitExit(limit); }
    bool waitFor(const std::string& text, Clock::duration limit) { return proc_.WaitFor(text, limit); }
    std::string output() const { return proc_.Output(); }
    bool signal(int sig) { return proc_.Signal(sig); }

    // Declaration order matters here: dir_ is initialised from tmp_, and proc_ comes last so that
    // it is destroyed first, which ends a program still running before its directory object goes.
    velmora::testing::TempDir tmp_{"velmora_serve"};
    fs::path dir_ = tmp_.path();
    // Read at launch(), so changes made after that reach only a later start.
    velmora::testing::Environment env_;
    std::uint16_t port_ = 0;
    velmora::testing::Process proc_;
};

TEST_F(Serving, HealthzLoggedThenInterruptStopsCleanly) {
    EXPECT_THAT(get(port_, "/healthz"), ::testing::StartsWith("HTTP/1.1 200"));
    EXPECT_THAT(get(port_, "/nothing-here"), ::testing::StartsWith("HTTP/1.1 404"));
    // The client can have its answer before the entry is in the output, so the log is awaited
    // before it is copied and searched.
    ASSERT_TRUE(waitFor("resource=/nothing-here", kPatience)) << output();
    std::string out = output();
    EXPECT_THAT(out, HasSubstr("DBG Config loaded and logger started"));
    EXPECT_THAT(out, HasSubstr("INF Listening for requests address=127.0.0.1:" + std::to_string(port_)));
    // The space right after "remote_addr=" requires that value to be empty, and the request id
    // must be lower-case hexadecimal.
    EXPECT_THAT(out, ::testing::ContainsRegex("INF Served client_addr=127.0.0.1 method=GET peer=127.0.0.1:[0-9]+ "
                                              "remote_addr= request_id=[0-9a-f]+ resource=/healthz status=200 "
                                              "time_elapsed="));
    EXPECT_THAT(out, ::testing::ContainsRegex("INF Served client_addr=[^ ]+ method=GET peer=[^ ]+ remote_addr= "
                                              "request_id=[^ ]+ resource=/nothing-here status=404"));

    ASSERT_TRUE(signal(SIGINT));
    EXPECT_EQ(waitExit(kPatience), 0) << output();
    EXPECT_THAT(output(), HasSubstr("INF Shutting down"));
    EXPECT_THAT(output(), ::testing::Not(HasSubstr("Graceful shutdown failed")));
    EXPECT_EQ(get(port_, "/healthz"), "");  // nobody listens any more
}

TEST_F(Serving, OpenRequestCompletesAfterInterrupt) {
    // A request whose body is still on its way when the interrupt comes.
    Conn c(port_);
    ASSERT_TRUE(c.ok());
    // Content-Length promises 4 bytes and only "ab" follows the headers, so the request stays open
    // until the test sends the other two.
    ASSERT_TRUE(c.Send("GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\nConnection: close\r\n\r\nab"));
    // Gives the server time to read the headers, so that the request is under way when the signal
    // arrives.
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(signal(SIGINT));
    std::this_thread::sleep_for(500ms);
    // Half a second after the signal, a server that did not wait for its open requests would
    // already be gone.
    EXPECT_FALSE(exited()) << "did not wait for the open request: " << output();
    ASSERT_TRUE(c.Send("cd"));
    // The 404 is the normal answer for a path without a route; getting it after "cd" shows that
    // the connection survived the interrupt.
    EXPECT_THAT(c.ReadAll(), ::testing::StartsWith("HTTP/1.1 404"));
    EXPECT_EQ(waitExit(kPatience), 0) << output();
    EXPECT_THAT(output(), HasSubstr("resource=/slow status=404"));
    EXPECT_THAT(output(), HasSubstr("INF Shutting down"));
}

TEST_F(Serving, TerminateDrainsLikeInterrupt) {
    Conn c(port_);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.Send("GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\nConnection: close\r\n\r\nab"));
    std::this_thread::sleep_for(200ms);
    // The same exchange as for SIGINT, with 2 of 4 body bytes outstanding, so that the two signals
    // cannot drift apart in how they drain.
    ASSERT_TRUE(signal(SIGTERM));
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(exited()) << "did not wait for the open request: " << output();
    ASSERT_TRUE(c.Send("cd"));
    EXPECT_THAT(c.ReadAll(), ::testing::StartsWith("HTTP/1.1 404"));
    EXPECT_EQ(waitExit(kPatience), 0) << output();
    EXPECT_THAT(output(), HasSubstr("INF Shutting down"));
}

TEST_F(Serving, OversizedHeaderFieldsNeverEndTheProcess) {
    // Three ways to be too large: a long value (7 + 65534 = 65541 bytes with its name), a name of
    // 70000 bytes, and a cookie of about a million bytes.
    for (const std::string& field : {"X-Big: " + std::string(65534, 'v'), std::string(70000, 'n') + ": v",
                                     "Cookie: a=" + std::string(1000000, 'c')}) {
        Conn c(port_);
        ASSERT_TRUE(c.ok());
        // The result of Send is left alone, since the server may refuse and stop reading before it
        // has taken the whole field. The answer is what counts.
        c.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + field + "\r\n\r\n");
        std::string answer = c.ReadAll();
        // Only the first 10 characters of the field go into the failure message, enough to tell
        // the three cases apart.
        EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 431")) << field.substr(0, 10);
        // The engine's own answers carry the site's security headers.
        EXPECT_THAT(answer, HasSubstr("\r\nX-Content-Type-Options: nosniff\r\n"));
        EXPECT_THAT(answer, HasSubstr("\r\nContent-Security-Policy: default-src 'none'; frame-ancestors 'none'\r\n"));
        // A fresh connection after each field shows that the process still serves, and not merely
        // that it still exists.
        EXPECT_THAT(get(port_, "/healthz"), ::testing::StartsWith("HTTP/1.1 200")) << output();
    }
    EXPECT_FALSE(exited()) << output();
}

TEST_F(Serving, StuckRequestDoesNotHoldTheProcessAndSecondInterruptIsAbsorbed) {
    Conn c(port_);
    ASSERT_TRUE(c.ok());
    // Seven of the 100 promised body bytes are sent and the rest never follow, so this request
    // cannot complete and the drain has to run into its bound.
    ASSERT_TRUE(c.Send("POST /stuck HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\npartial"));
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(signal(SIGINT));
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(signal(SIGINT));  // during the drain: must not end the process early
    std::this_thread::sleep_for(500ms);
    // About 1.5 seconds after the first interrupt and 0.5 after the second, well inside the drain,
    // so an exit by now would come from the second signal or from not waiting at all.
    EXPECT_FALSE(exited()) << output();
    // The drain is bounded at 10 seconds; the bound here only guards against hanging.
    EXPECT_EQ(waitExit(kPatience), 0) << output();
    // Giving up on the request is logged as an error, yet the exit status expected above is still
    // 0.
    EXPECT_THAT(output(), HasSubstr("ERR Graceful shutdown failed error="));
    EXPECT_THAT(output(), HasSubstr("INF Shutting down"));
}

// The port is held by another listener before the binary starts.
class PortTaken : public Serving {
  protected:
    // Stops short of launch(), so each test decides what happens first. Some tests use the fixture
    // only for that and leave the port free.
    void SetUp() override { prepare(); }
};

TEST_F(PortTaken, ServingExitsWithTheErrorOnOneLine) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The socket listens before the launch and is closed only after the program has ended, so the
    // port is taken for the program's whole life.
    ASSERT_EQ(::listen(fd, 16), 0);
    launch();
    int status = waitExit(kPatience);
    ::close(fd);
    EXPECT_EQ(status, 1) << output();
    std::string out = output();
    ASSERT_FALSE(out.empty());
    ASSERT_EQ(out.back(), '\n');
    // Cuts out the last line. The search starts at size - 2 to step over the final newline: for
    // "a\nbc\n" (5 characters) it starts at 3, finds the newline at 1 and yields "bc\n". With a
    // single line rfind gives npos, and npos + 1 is 0, so the whole text is taken.
    std::string last = out.substr(out.rfind('\n', out.size() - 2) + 1);
    EXPECT_THAT(last, HasSubstr("Address already in use")) << out;
    EXPECT_THAT(last, HasSubstr("127.0.0.1:" + std::to_string(port_))) << out;
    EXPECT_THAT(out, ::testing::Not(HasSubstr("Listening for requests")));
}

// The "Served" entries for /nothing-here in `log`, of JSON lines or console lines.
int servedIn(const fs::path& log, bool json) {
    // A log that cannot be opened counts as 0 entries, so a missing file shows up as a wrong count
    // in the caller.
    std::ifstream in(log);
    int n = 0;
    // The JSON patterns have no space after the colon, so they match compact output only; a change
    // of the JSON layout would bring the counts to 0.
    const char* message = json ? R"("message":"Served")" : " Served ";
    const char* resource = json ? R"("resource":"/nothing-here")" : " resource=/nothing-here";
    for (std::string line; std::getline(in, line);) {
        // Both patterns must be on the same line; the resulting bool adds 0 or 1.
        n += line.find(message) != std::string::npos && line.find(resource) != std::string::npos;
    }
    return n;
}

// Entries go to the log file and to standard output in batches; a stop must not lose any.
struct LogOutput {
    const char* output;  // LOG_OUTPUT: the file, or standard output ("console")
    const char* format;  // LOG_FORMAT
};

class LoggingInBatches : public Serving, public ::testing::WithParamInterface<LogOutput> {
  protected:
    // Replaces the base set-up, because the settings must change before the launch, and because
    // the base waits for a log entry in standard output, which need not appear there when the log
    // goes to a file. Readiness is asked over HTTP here.
    void SetUp() override {
        prepare();
        if (HasFatalFailure()) return;
        env_["LOG_OUTPUT"] = GetParam().output;
        env_["LOG_FORMAT"] = GetParam().format;
        env_["LOG_DIR"] = dir_.string();
        env_["LOG_FILE_NAME"] = "velmora.log";
        // Replaces the "debug" that prepare() asked for; the "Served" entries are at info level
        // and still appear.
        env_["LOG_LEVEL"] = "info";
        launch();
        // Ends early when the program has exited, so a failed start is reported at once and not
        // after the full patience. These /healthz requests do not disturb served(), which counts
        // another path.
        for (auto until = Clock::now() + kPatience; Clock::now() < until && !exited();) {
            if (get(port_, "/healthz").starts_with("HTTP/1.1 200")) return;
            std::this_thread::sleep_for(50ms);
        }
        FAIL() << "velmora did not answer: " << output();
    }

    // The "Served" entries for the path in the log file, or on standard output.
    int served() {
        // Compared as string_view, since == on two const char* would compare addresses. A file is
        // counted as JSON whatever the format parameter says.
        bool file = std::string_view(GetParam().output) == "file";
        return servedIn(file ? dir_ / "velmora.log" : dir_ / "stdout",
                        file || std::string_view(GetParam().format) == "json");
    }
};

TEST_P(LoggingInBatches, EveryRequestIsLoggedAfterTerminate) {
    // 10 connections with 1000 requests each must leave exactly 10000 entries.
    constexpr int kConns = 10, kEach = 1000;
    std::vector<std::thread> clients;
    std::vector<int> answered(kConns, 0);
    for (int c = 0; c < kConns; ++c) {
        // Each thread writes only its own element of a vector that is not resized, and the main
        // thread reads after the joins, so no lock is needed.
        clients.emplace_back([this, c, &answered] {
            Conn conn(port_);
            std::string requests;
            for (int i = 0; i < kEach; ++i) {
                requests += "GET /nothing-here HTTP/1.1\r\nHost: 127.0.0.1\r\n";
                // All requests are sent in one go before any answer is read. Only the last asks
                // for the close, which is what lets ReadAll() return.
                requests += i + 1 == kEach ? "Connection: close\r\n\r\n" : "\r\n";
            }
            if (!conn.ok() || !conn.Send(requests)) return;
            std::string got = conn.ReadAll();
            for (std::size_t at = 0; (at = got.find("HTTP/1.1 404", at)) != std::string::npos; ++at) ++answered[c];
        });
    }
    for (auto& t : clients) t.join();
    // Checked before the log is counted, so that an unanswered request is not mistaken for a lost
    // entry.
    for (int c = 0; c < kConns; ++c) ASSERT_EQ(answered[c], kEach) << "connection " << c;
    // Sent right after the last answer, when entries may still be waiting in a batch; the stop has
    // to write them out.
    ASSERT_TRUE(signal(SIGTERM));
    // The console output can hold some 10000 entries, so the failure message is cut to 2000
    // characters.
    ASSERT_EQ(waitExit(kPatience), 0) << output().substr(0, 2000);
    EXPECT_EQ(served(), kConns * kEach);
}

// The generator names the cases file_json, console_json and console_console; test names may hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Outputs, LoggingInBatches,
                         ::testing::Values(LogOutput{"file", "json"}, LogOutput{"console", "json"},
                                           LogOutput{"console", "console"}),
                         [](const auto& info) { return std::string(info.param.output) + "_" + info.param.format; });

// The log file with logrotate's steps between the requests.
class LogRotation : public LoggingInBatches {};

// What logrotate does: the file is moved away, SIGHUP makes the program open a new one at the
// configured path. Requests keep coming throughout; each lands in one of the two files.
TEST_P(LogRotation, HangupReopensTheFileAndLosesNothing) {
    // Both are shared between the client thread and the test's own thread, hence atomic.
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::thread client([&] {
        // The flag is read only between rounds of 50 requests, so a round that has begun is still
        // sent and its answers counted.
        while (!stop) {
            Conn conn(port_);
            std::string requests;
            for (int i = 0; i < 50; ++i) {
                requests += "GET /nothing-here HTTP/1.1\r\nHost: 127.0.0.1\r\n";
                requests += i + 1 == 50 ? "Connection: close\r\n\r\n" : "\r\n";
            }
            if (!conn.ok() || !conn.Send(requests)) return;
            std::string got = conn.ReadAll();
            for (std::size_t at = 0; (at = got.find("HTTP/1.1 404", at)) != std::string::npos; ++at) ++answered;
        }
    });
    // Returns silently on time-out or when the program has ended; the expectations further down
    // report what went wrong.
    auto waitAnswered = [&](int n) {
        for (auto until = Clock::now() + kPatience; Clock::now() < until && answered < n && !exited();)
            std::this_thread::sleep_for(10ms);
    };
    waitAnswered(500);
    // A rename does not touch the program's open descriptor, so its entries keep going to the
    // moved file until it reopens the configured path.
    fs::rename(dir_ / "velmora.log", dir_ / "velmora.log.1");
    int beforeHangup = answered;
    ASSERT_TRUE(signal(SIGHUP));
    for (auto until = Clock::now() + kPatience; Clock::now() < until && !fs::exists(dir_ / "velmora.log") && !exited();)
        std::this_thread::sleep_for(10ms);
    // At least 500 more answers after the rename, waited for once the new file exists, so that
    // entries reach that file too.
    waitAnswered(beforeHangup + 500);
    stop = true;
    // After the join, answered is final. The program is then stopped before counting, so that its
    // last batch is in the files.
    client.join();
    EXPECT_FALSE(exited()) << "SIGHUP ended the process: " << output();
    ASSERT_TRUE(fs::exists(dir_ / "velmora.log")) << "no new log file after SIGHUP";
    ASSERT_TRUE(signal(SIGTERM));
    ASSERT_EQ(waitExit(kPatience), 0) << output();

    int moved = servedIn(dir_ / "velmora.log.1", true), fresh = servedIn(dir_ / "velmora.log", true);
    EXPECT_GE(moved, 500);
    EXPECT_GE(fresh, 1) << "nothing was written to the new file";
    // A lost entry makes the sum too small and one written twice makes it too large, wherever the
    // switch of files fell.
    EXPECT_EQ(moved + fresh, answered.load()) << moved << " in the moved file, " << fresh << " in the new one";
}

// The derived fixture needs its own instantiation, and only the file output has a file to rotate.
INSTANTIATE_TEST_SUITE_P(File, LogRotation, ::testing::Values(LogOutput{"file", "json"}));

// The binary under taskset, on two of the CPUs this test may use.
class Pinned : public Serving {
  protected:
    void SetUp() override {
        cpu_set_t mask;
        ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
        // Takes the first two CPUs of the test's own mask and not simply 0 and 1, which may be
        // denied to it: with 4, 6 and 7 allowed it picks 4 and 6.
        for (int i = 0; i < CPU_SETSIZE && cpus_.size() < 2; ++i) {
            if (CPU_ISSET(i, &mask)) cpus_.push_back(i);
        }
        if (cpus_.size() < 2) GTEST_SKIP() << "needs two CPUs";
        prepare();
    }

    // The "io_threads" the start-up entry reports.
    std::string ioThreads() {
        // Failures come back as text, so that the comparison with the expected number prints the
        // reason.
        std::string list = std::to_string(cpus_[0]) + "," + std::to_string(cpus_[1]);
        // taskset replaces itself with the binary by exec, so signals sent through proc_ reach the
        // binary itself.
        auto started = proc_.Start({"/usr/bin/taskset", "-c", list, VELMORA_BIN}, env_, dir_, dir_ / "stdout");
        if (!started) return "not started: " + started.error().Message();
        if (!waitFor("Listening for requests", kPatience)) return "never listened: " + output();
        std::string out = output();
        // The program is stopped before returning, because the next call starts another one on the
        // same port.
        signal(SIGTERM);
        waitExit(kPatience);
        auto at = out.find("io_threads=");
        if (at == std::string::npos) return "no count: " + out;
        // "io_threads=" is 11 characters long. Found at 40 with the next space at 52, the value
        // starts at 51 and has 52 - 40 - 11 = 1 character.
        return out.substr(at + 11, out.find_first_of(" \n", at) - at - 11);
    }

    std::vector<int> cpus_;
};

TEST_F(Pinned, IOThreadsFollowTheCpuMaskUnlessSet) {
    EXPECT_EQ(ioThreads(), "2");
    // 3 differs from the two CPUs of the mask, so that number can only come from the setting.
    env_["ZORV_IO_THREADS"] = "3";
    EXPECT_EQ(ioThreads(), "3");
}

// "configuration OK" means serving gets past its configuration: with only the required
// settings, from the environment alone (no .env file), the check passes and serving
// listens.
TEST_F(PortTaken, CheckedConfigurationServes) {
    fs::remove(dir_ / ".env");
    // A handle and an output file of its own keep the check's text apart from that of the serving
    // process.
    velmora::testing::Process check;
    ASSERT_TRUE(check.Start({VELMORA_BIN, "-checkenv"}, env_, dir_, dir_ / "check.out"));
    EXPECT_EQ(check.WaitExit(kPatience), 0) << check.Output();
    // Compared as a whole, so a warning or any other extra line fails the test as well.
    EXPECT_EQ(check.Output(), "configuration OK\n");
    launch();
    EXPECT_TRUE(waitFor("Listening for requests", kPatience)) << output();
    ASSERT_TRUE(signal(SIGINT));
    EXPECT_EQ(waitExit(kPatience), 0) << output();
}

// -checkenv asks the database how many connections it takes and warns when the stated
// instances' pools together would pass it; the configuration is still fine.
TEST_F(PortTaken, CheckenvWarnsWhenThePoolsPassMaxConnections) {
    struct Case {
        std::string instances;
        bool warns;
    };
    // With pools of 10, one instance needs 10 connections and 1000 need 10000. Only the second may
    // warn, and both must exit with 0.
    for (const Case& c : {Case{"1", false}, Case{"1000", true}}) {
        auto env = env_;
        env["DB_POOL_SIZE"] = "10";
        env["DB_INSTANCES"] = c.instances;
        velmora::testing::Process check;
        ASSERT_TRUE(check.Start({VELMORA_BIN, "-checkenv"}, env, dir_, dir_ / "check.out"));
        EXPECT_EQ(check.WaitExit(kPatience), 0) << check.Output();
        EXPECT_THAT(check.Output(), HasSubstr("configuration OK\n"));
        if (c.warns) {
            EXPECT_THAT(check.Output(), HasSubstr("warning: DB_POOL_SIZE: 1000 instances (DB_INSTANCES) x 10 "
                                                  "connections = 10000, more than the "));
        } else {
            EXPECT_THAT(check.Output(), ::testing::Not(HasSubstr("warning"))) << c.instances;
        }
    }
}

// For a pipeline that reads standard output: one JSON object a line, each with an RFC 3339
// time (milliseconds and zone), the request's id and the client's address on "Served".
class JSONLines : public Serving {
  protected:
    void SetUp() override {
        prepare();
        env_["LOG_FORMAT"] = "json";
    }
};

TEST_F(JSONLines, EveryLineParsesWithItsTimeAndServedCarriesTheRequest) {
    launch();
    ASSERT_TRUE(waitFor(R"("resource":"/healthz")", kPatience)) << output();
    Conn c(port_);
    ASSERT_TRUE(c.ok());
    // The id is chosen by the client, so the test can look for it both in the answer's header and
    // in the log entry.
    c.Send("GET /nothing-here HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Request-Id: trace-7\r\nConnection: close\r\n\r\n");
    EXPECT_THAT(c.ReadAll(), HasSubstr("X-Request-Id: trace-7"));
    ASSERT_TRUE(waitFor(R"("request_id":"trace-7")", kPatience)) << output();
    // Parsing waits for the exit, so that no half-written line is read.
    ASSERT_TRUE(signal(SIGTERM));
    EXPECT_EQ(waitExit(kPatience), 0) << output();

    const std::regex rfc3339(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}(Z|[+-]\d{2}:\d{2}))");
    std::istringstream lines(output());
    int served = 0, n = 0;
    for (std::string line; std::getline(lines, line); ++n) {
        boost::system::error_code ec;
        // The overload with an error code does not throw on bad input, so the failure can name the
        // offending line.
        boost::json::value v = boost::json::parse(line, ec);
        ASSERT_FALSE(ec) << "line " << n << " is not JSON: " << line;
        ASSERT_TRUE(v.is_object()) << line;
        const auto& o = v.as_object();
        ASSERT_TRUE(o.contains("ts") && o.at("ts").is_string()) << line;
        EXPECT_TRUE(std::regex_match(std::string(o.at("ts").as_string()), rfc3339)) << line;
        // The message is tested first because at() throws on a missing key, and entries other than
        // "Served" need not have a resource.
        if (o.contains("message") && o.at("message") == "Served" && o.at("resource") == "/nothing-here") {
            ++served;
            EXPECT_EQ(o.at("status"), 404);
            EXPECT_EQ(o.at("request_id"), "trace-7");
            EXPECT_THAT(std::string(o.at("peer").as_string()), ::testing::StartsWith("127.0.0.1:"));
        }
    }
    // Without a minimum number of lines an empty output would pass the loop unchecked.
    EXPECT_GT(n, 3);
    EXPECT_EQ(served, 1) << output();
}

// Type=notify: READY once listening with the database answering, STOPPING at the stop,
// as datagrams on the socket NOTIFY_SOCKET names (here one of the test's).
TEST_F(PortTaken, NotifiesTheServiceManager) {
    const fs::path path = dir_ / "notify.sock";
    // Bound before the launch, so that the address exists when the program first sends. A datagram
    // socket keeps message borders: each receive() yields exactly one notification.
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Strictly smaller, which leaves room for the terminating NUL that strcpy writes.
    ASSERT_LT(path.string().size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A notification that never comes ends as an empty string and a failed comparison, not as a
    // hang.
    timeval tv{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto receive = [&] {
        char buf[512];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    };
    env_["NOTIFY_SOCKET"] = path.string();
    launch();
    EXPECT_EQ(receive(), "READY=1\nSTATUS=Serving");
    EXPECT_THAT(output(), HasSubstr("Listening for requests"));
    // No polling is needed here: once READY has been received, the first request must already
    // succeed.
    EXPECT_THAT(get(port_, "/healthz"), ::testing::StartsWith("HTTP/1.1 200"));
    ASSERT_TRUE(signal(SIGTERM));
    EXPECT_EQ(receive(), "STOPPING=1");
    EXPECT_EQ(waitExit(kPatience), 0) << output();
    ::close(fd);
}

}  // namespace
