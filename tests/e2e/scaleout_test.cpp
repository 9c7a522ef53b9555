// Three velmora instances on one database behind nginx, round-robin without
// stickiness: with DB_STORE=postgres a visitor's steps may land anywhere; with the
// default memory store the registration fails once the form lands on an instance
// other than the one that opened its session. Which instance served a step is read
// from the instances' own logs: every step carries a forwarded address of its own.
// The test holds each instance's listening socket and hands it over as systemd's socket
// activation does, so that a restarted instance's connections wait in its backlog.

#include <gmock/gmock.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

#include "tests/e2e/fixture_test.hpp"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kLoggedIn = "hx-post=\"/logout\"";
constexpr const char* kLoggedOut = "href=\"/login\"";
constexpr int kInstances = 3;
// The graceful stop of a rolling restart.
constexpr int kStopSignal = SIGTERM;

std::optional<std::string> nginxBinary() {
    for (const char* p : {"/usr/sbin/nginx", "/usr/bin/nginx"}) {
        if (::access(p, X_OK) == 0) return p;
    }
    return std::nullopt;
}

bool accepting(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// nginx in the foreground with a generated configuration: one worker, so that
// round-robin takes the instances strictly in turn, a fresh upstream connection per
// request, and a refused connection passed on to the next instance.
class Nginx {
  public:
    void Start(const std::string& bin, const fs::path& dir, std::uint16_t port,
               const std::vector<std::uint16_t>& upstreams) {
        fs::create_directories(dir / "temp");
        // The worker may run as an unprivileged user: it must reach its folders.
        const auto reach = fs::perms::group_exec | fs::perms::others_exec;
        fs::permissions(dir.parent_path(), reach, fs::perm_options::add);
        fs::permissions(dir, reach, fs::perm_options::add);
        fs::permissions(dir / "temp", fs::perms::all, fs::perm_options::add);
        std::string servers;
        // nginx's default upstream settings (max_fails=1 fail_timeout=10s): one refused
        // connection takes an instance out for ten seconds.
        for (auto p : upstreams) servers += "        server 127.0.0.1:" + std::to_string(p) + ";\n";
        std::ofstream(dir / "nginx.conf")
            << "daemon off;\n"
               "worker_processes 1;\n"
               "pid "
            << (dir / "nginx.pid").string()
            << ";\n"
               "error_log "
            << (dir / "error.log").string()
            << " warn;\n"
               "events { worker_connections 1024; }\n"
               "http {\n"
               "    access_log off;\n"
               "    client_body_temp_path "
            << (dir / "temp").string()
            << ";\n"
               "    proxy_temp_path "
            << (dir / "temp").string()
            << ";\n"
               "    upstream velmora {\n"
            << servers
            << "    }\n"
               "    server {\n"
               "        listen 127.0.0.1:"
            << port
            << ";\n"
               "        location / {\n"
               "            proxy_pass http://velmora;\n"
               "            proxy_set_header Host $http_host;\n"
               "            proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
               "            proxy_next_upstream error timeout;\n"
               "            proxy_connect_timeout 2s;\n"
               "        }\n"
               "    }\n"
               "}\n";
        auto started =
            proc_.Start({bin, "-p", dir.string(), "-c", (dir / "nginx.conf").string()}, {}, dir, dir / "nginx.out");
        ASSERT_TRUE(started) << started.error().Message();
        auto deadline = Clock::now() + kPatience;
        while (!accepting(port)) {
            if (proc_.Exited() || Clock::now() > deadline) {
                FAIL() << "nginx did not start: " << proc_.Output() << readFile(dir / "error.log");
            }
            std::this_thread::sleep_for(10ms);
        }
    }

    // SIGTERM to the master, which takes its worker with it.
    ~Nginx() {
        if (proc_.Pid() > 0) proc_.Stop(10s);
    }

  private:
    Process proc_;
};

// A loopback socket that listens on a port of its own, as a socket unit's does.
int listeningSocket(std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    port = ntohs(addr.sin_port);
    return fd;
}

class ScaleOut : public ::testing::Test {
  protected:
    void SetUp() override {
        auto bin = nginxBinary();
        if (!bin) GTEST_SKIP() << "nginx is not installed (scripts/deps installs nginx-light); no proxy to test behind";
        nginxBin_ = *bin;
        std::ofstream(dir_ / ".env") << "";
        proxyPort_ = FreePort();
        base_ = "http://127.0.0.1:" + std::to_string(proxyPort_);
        for (auto& i : instances_) {
            i.listener = listeningSocket(i.port);
            ASSERT_GE(i.listener, 0) << std::strerror(errno);
        }

        auto env = velmora::testing::SiteEnvironment({.Origin = base_, .LogLevel = "info"});
        ASSERT_TRUE(env) << env.error().Message();
        env_ = std::move(*env);
        // Tests of one process share the database: each starts without users (the
        // tables are missing before the first start, which is as good).
        if (auto pool = pg::testing::ScratchPool()) {
            (void)(*pool)->Exec(context::Background(), "TRUNCATE users, discord_tokens");
            (void)(*pool)->Close();
        }
        discord_.Start(dir_, base_ + "/auth/callback");
        if (HasFatalFailure()) return;
        velmora::testing::UseDiscord(env_, discord_.URL());
    }

    void TearDown() override {
        for (auto& i : instances_) {
            if (i.proc.Pid() > 0 && !i.proc.Exited()) i.proc.Signal(SIGINT);
        }
        for (auto& i : instances_) {
            if (i.proc.Pid() > 0) i.proc.WaitExit(kPatience);
        }
        nginx_.reset();
        for (auto& i : instances_) {
            if (i.listener >= 0) ::close(i.listener);
        }
    }

    // The schema (for postgres, through the operator's own command, in the test's folder so it
    // checks the compiled-in migrations rather than compiling the source tree's), the three
    // instances and the proxy in front of them.
    void StartAll(const std::string& store) {
        env_["DB_STORE"] = store;
        if (store == "postgres") {
            Process migrate;
            auto env = env_;
            env["PATH"] = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
            auto started =
                migrate.Start({VELMORA_BIN, "-envfile", (dir_ / ".env").string(), "-migrate-up", "-no-backup"}, env,
                              dir_, dir_ / "migrate.out");
            ASSERT_TRUE(started) << started.error().Message();
            ASSERT_EQ(migrate.WaitExit(120s), 0) << migrate.Output();
        }
        for (int n = 0; n < kInstances; ++n) {
            StartInstance(n);
            if (HasFatalFailure()) return;
        }
        std::vector<std::uint16_t> ports;
        for (auto& i : instances_) ports.push_back(i.port);
        nginx_ = std::make_unique<Nginx>();
        nginx_->Start(nginxBin_, dir_ / "nginx", proxyPort_, ports);
    }

    // As a service manager starts a socket-activated service: the listening socket as
    // descriptor 3, LISTEN_FDS and LISTEN_PID naming the program's own process (the shell's
    // until it execs the program). ZORV_PORT names the same port, which is taken: binding
    // it instead of serving the socket would fail.
    void StartInstance(int n) {
        Instance& i = instances_[n];
        auto env = env_;
        env["ZORV_PORT"] = std::to_string(i.port);
        i.log = dir_ / ("velmora-" + std::to_string(n) + "-" + std::to_string(i.starts++) + ".out");
        auto started = i.proc.Start(
            {"/bin/sh", "-c", "export LISTEN_FDS=1 LISTEN_PID=$$ LISTEN_FDNAMES=velmora.socket; exec \"$0\" \"$@\"",
             velmoraBin(), "-envfile", (dir_ / ".env").string()},
            env, dir_, i.log, {i.listener});
        ASSERT_TRUE(started) << started.error().Message();
        ASSERT_TRUE(i.proc.WaitFor("resource=/healthz", kPatience)) << "instance " << n << ": " << i.proc.Output();
        ASSERT_THAT(i.proc.Output(), HasSubstr("passed by the service manager"));
        auto ready = AwaitReady("http://127.0.0.1:" + std::to_string(i.port));
        ASSERT_EQ(ready.status, 200) << "instance " << n << " was not ready: " << ready.body << i.proc.Output();
    }

    // The instance whose log shows the request tagged `tag` (and only that one), with its status.
    struct Landing {
        int instance = -1;
        int status = 0;
    };
    Landing Where(const std::string& tag, const std::string& resource) {
        // Entries reach the output in batches, a few milliseconds after the answer.
        auto logged = [&] {
            for (int n = 0; n < kInstances; ++n) {
                std::string log = readFile(instances_[n].log);
                for (auto at = log.find(tag); at != std::string::npos; at = log.find(tag, at + 1)) {
                    auto begin = log.rfind('\n', at), end = log.find('\n', at);
                    std::string line = log.substr(begin == std::string::npos ? 0 : begin, end - begin);
                    if (line.find("Served") != std::string::npos &&
                        line.find("resource=" + resource + " ") != std::string::npos)
                        return true;
                }
            }
            return false;
        };
        for (auto until = Clock::now() + 10s; !logged() && Clock::now() < until;) std::this_thread::sleep_for(10ms);
        Landing at;
        for (int n = 0; n < kInstances; ++n) {
            std::istringstream log(readFile(instances_[n].log));
            for (std::string line; std::getline(log, line);) {
                if (line.find("Served") == std::string::npos || line.find(tag) == std::string::npos ||
                    line.find("resource=" + resource + " ") == std::string::npos) {
                    continue;
                }
                EXPECT_EQ(at.instance, -1) << tag << " " << resource << " served twice";
                at.instance = n;
                auto s = line.find("status=");
                if (s != std::string::npos) at.status = std::atoi(line.c_str() + s + 7);
            }
        }
        EXPECT_NE(at.instance, -1) << tag << " " << resource << " is in no instance's log";
        return at;
    }

    // How many requests tagged `tag` instance n served.
    int Served(int n, const std::string& tag) {
        int count = 0;
        std::istringstream log(readFile(instances_[n].log));
        for (std::string line; std::getline(log, line);) {
            if (line.find("Served") != std::string::npos && line.find(tag) != std::string::npos) ++count;
        }
        return count;
    }

    // A request as a visitor behind its own forwarding proxy: `tag` marks it in the logs.
    static std::map<std::string, std::string> As(const std::string& tag, std::map<std::string, std::string> h = {}) {
        h["X-Forwarded-For"] = tag;
        return h;
    }

    // From "/login" through the stand-in's authorisation page to the site's answer to the callback.
    http::ClientResponse SignIn(const std::string& loginTag, const std::string& callbackTag,
                                const std::string& user = "") {
        auto login = visitor_.Get(base_ + "/login", As(loginTag));
        EXPECT_EQ(login.status, 303) << login.body;
        std::string authorize = login.header.Get("Location");
        if (!user.empty()) authorize += "&user=" + user;
        auto discord = visitor_.Get(authorize);
        EXPECT_TRUE(discord.status == 302 || discord.status == 303) << discord.status << " " << discord.body;
        std::string callback = discord.header.Get("Location");
        EXPECT_EQ(callback.rfind(base_ + "/auth/callback?", 0), 0u) << callback;
        return visitor_.Get(callback, As(callbackTag));
    }

    std::string Logs() {
        std::string all;
        for (int n = 0; n < kInstances; ++n)
            all += "--- instance " + std::to_string(n) + "\n" + readFile(instances_[n].log);
        return all;
    }

    struct Instance {
        Process proc;
        std::uint16_t port = 0;
        int listener = -1;  // outlives the instance's restarts
        fs::path log;
        int starts = 0;
    };

    std::string nginxBin_;
    velmora::testing::TempDir tmp_{"velmora_scaleout"};
    fs::path dir_ = tmp_.path();
    std::uint16_t proxyPort_ = 0;
    std::string base_;
    velmora::testing::Environment env_;
    FakeDiscord discord_;
    std::array<Instance, kInstances> instances_;
    std::unique_ptr<Nginx> nginx_;
    Visitor visitor_;
};

TEST_F(ScaleOut, SharedStoreLetsEveryStepLandOnAnotherInstance) {
    StartAll("postgres");
    ASSERT_FALSE(HasFatalFailure());

    auto cb = SignIn("203.0.113.11", "203.0.113.12");
    ASSERT_EQ(cb.status, 303) << cb.body << Logs();
    ASSERT_EQ(cb.header.Get("Location"), "/register");
    auto posted = visitor_.Post(base_ + "/register", "username=ferris", As("203.0.113.13", {{"HX-Request", "true"}}));
    ASSERT_EQ(posted.status, 200) << posted.body << Logs();
    ASSERT_TRUE(visitor_.jar.Has("access") && visitor_.jar.Has("refresh"));

    // Renewal: the refresh token alone gets a new pair.
    std::string oldRefresh = visitor_.jar.Get("refresh");
    visitor_.jar.Erase("access");
    auto renewed = visitor_.Get(base_ + "/", As("203.0.113.14"));
    EXPECT_THAT(renewed.body, HasSubstr(kLoggedIn));
    ASSERT_TRUE(visitor_.jar.Has("access"));
    EXPECT_NE(visitor_.jar.Get("refresh"), oldRefresh);
    CookieJar signedIn = visitor_.jar;

    auto out = visitor_.Post(base_ + "/logout", "", As("203.0.113.15", {{"HX-Request", "true"}}));
    ASSERT_EQ(out.status, 200) << out.body;
    EXPECT_FALSE(visitor_.jar.Has("access"));

    // The ended login's cookies, replayed at once on the two other instances, sign nobody in.
    for (const char* tag : {"203.0.113.16", "203.0.113.17"}) {
        visitor_.jar = signedIn;
        auto replay = visitor_.Get(base_ + "/", As(tag));
        EXPECT_EQ(replay.status, 200);
        EXPECT_THAT(replay.body, HasSubstr(kLoggedOut)) << tag;
        EXPECT_FALSE(replay.header.Has("Set-Cookie") && visitor_.jar.Get("access") != signedIn.Get("access"))
            << "a revoked login was renewed";
    }

    Landing signIn = Where("203.0.113.12", "/auth/callback");
    Landing registration = Where("203.0.113.13", "/register");
    Landing renewal = Where("203.0.113.14", "/");
    Landing logout = Where("203.0.113.15", "/logout");
    Landing replay1 = Where("203.0.113.16", "/");
    Landing replay2 = Where("203.0.113.17", "/");
    EXPECT_EQ(signIn.status, 303);
    EXPECT_EQ(registration.status, 200);
    EXPECT_EQ(renewal.status, 200);
    EXPECT_EQ(logout.status, 200);
    EXPECT_NE(signIn.instance, registration.instance) << Logs();
    EXPECT_NE(registration.instance, renewal.instance) << Logs();
    EXPECT_NE(renewal.instance, logout.instance) << Logs();
    EXPECT_NE(signIn.instance, renewal.instance) << "the three steps did not use all three instances";
    EXPECT_NE(replay1.instance, logout.instance);
    EXPECT_NE(replay2.instance, logout.instance);
    EXPECT_NE(replay1.instance, replay2.instance);
}

TEST_F(ScaleOut, RedirectLoopIsCountedAcrossInstances) {
    StartAll("postgres");
    ASSERT_FALSE(HasFatalFailure());
    // A browser that drops its cookies comes back to the form without a session.
    std::vector<int> statuses;
    for (int i = 0; i < 3; ++i) {
        visitor_.jar.Clear();
        auto res = visitor_.Get(base_ + "/register", As("203.0.113.21"));
        statuses.push_back(res.status);
        if (i == 2) {
            EXPECT_THAT(res.body, HasSubstr("Cookies appear to be blocked or disabled"));
        }
    }
    EXPECT_THAT(statuses, ::testing::ElementsAre(303, 303, 400)) << Logs();
    // One hit on each instance; the entries reach the output in batches, a moment after the answers.
    std::array<int, kInstances> hits{};
    auto logged = [&] {
        int total = 0;
        for (int n = 0; n < kInstances; ++n) total += hits[n] = Served(n, "203.0.113.21");
        return total;
    };
    for (auto until = Clock::now() + 10s; logged() < 3 && Clock::now() < until;) std::this_thread::sleep_for(10ms);
    EXPECT_THAT(hits, ::testing::Each(1)) << Logs();
}

// The default store keeps each instance's sessions to itself: the reason for DB_STORE.
TEST_F(ScaleOut, MemoryStoreLosesTheRegistrationOnAnotherInstance) {
    StartAll("memory");
    ASSERT_FALSE(HasFatalFailure());

    auto cb = SignIn("203.0.113.31", "203.0.113.32");
    ASSERT_EQ(cb.status, 303) << cb.body;
    ASSERT_EQ(cb.header.Get("Location"), "/register");
    auto posted = visitor_.Post(base_ + "/register", "username=ferris", As("203.0.113.33", {{"HX-Request", "true"}}));
    EXPECT_EQ(posted.status, 303);
    EXPECT_EQ(posted.header.Get("Location"), "/login");
    EXPECT_FALSE(visitor_.jar.Has("access"));
    Landing signIn = Where("203.0.113.32", "/auth/callback");
    Landing registration = Where("203.0.113.33", "/register");
    EXPECT_NE(signIn.instance, registration.instance);
    EXPECT_EQ(registration.status, 303);

    // And a loop is never caught: every instance counts its own share.
    for (int i = 0; i < 3; ++i) {
        visitor_.jar.Clear();
        EXPECT_EQ(visitor_.Get(base_ + "/register", As("203.0.113.34")).status, 303) << "hit " << i;
    }
}

// Each instance in turn stops gracefully and starts again while a steady load runs
// through the proxy, which keeps nginx's default upstream settings; not one request fails.
// A stopping instance serves what it has accepted; what arrives meanwhile waits in the
// socket's backlog for the next one, so nginx never sees a refused connection.
TEST_F(ScaleOut, RollingRestartLosesNoRequest) {
    StartAll("postgres");
    ASSERT_FALSE(HasFatalFailure());
    auto cb = SignIn("203.0.113.41", "203.0.113.42");
    ASSERT_EQ(cb.status, 303) << cb.body;
    ASSERT_EQ(visitor_.Post(base_ + "/register", "username=quill", {{"HX-Request", "true"}}).status, 200);
    const std::string cookies = visitor_.jar.Header();

    std::atomic<bool> stop{false};
    std::atomic<int> served{0}, failed{0};
    std::mutex mu;
    std::vector<std::string> failures;
    std::vector<std::thread> load;
    const auto limit = Clock::now() + 120s;  // bounded even if the restarts hang
    // Anonymous and logged-in pages, and a POST, which nginx never passes on to
    // another instance once sent: only a graceful stop keeps it from failing.
    for (int t = 0; t < 6; ++t) {
        load.emplace_back([&, t] {
            // nginx's own wait for an answer (proxy_read_timeout): a request may wait out a restart.
            http::Client client{http::ClientOptions{.timeout = 60s, .followRedirects = false, .maxRedirects = 0}};
            const int kind = t % 3;
            while (!stop && Clock::now() < limit) {
                http::ClientRequest req;
                req.method = kind == 2 ? "POST" : "GET";
                req.url = base_ + (kind == 2 ? "/htmx/isusernameunique" : "/");
                req.header.Set("User-Agent", "velmora-e2e-load");
                if (kind == 1) req.header.Set("Cookie", cookies);
                if (kind == 2) {
                    req.header.Set("Content-Type", "application/x-www-form-urlencoded");
                    req.body = "username=quill";  // taken
                }
                auto res = client.Do(req);
                std::string problem;
                if (!res) {
                    problem = res.error().Message();
                } else if (res->status != (kind == 2 ? 409 : 200)) {
                    problem = req.method + " status " + std::to_string(res->status);
                } else if (kind != 2 && res->body.find(kind == 1 ? kLoggedIn : kLoggedOut) == std::string::npos) {
                    problem = "page of the wrong visitor";
                }
                if (problem.empty()) {
                    ++served;
                } else {
                    ++failed;
                    std::lock_guard lock(mu);
                    failures.push_back(problem);
                }
            }
        });
    }
    auto waitServed = [&](int more) {
        int target = served + more;
        while (served < target && failed == 0 && Clock::now() < limit) std::this_thread::sleep_for(5ms);
    };
    waitServed(50);
    for (int n = 0; n < kInstances; ++n) {
        // Restarted at once, as systemctl restart does: the requests nginx sends it meanwhile
        // wait in its socket's backlog, and sooner or later every load thread is waiting there.
        instances_[n].proc.Signal(kStopSignal);
        EXPECT_EQ(instances_[n].proc.WaitExit(kPatience), 0) << "instance " << n << ": " << instances_[n].proc.Output();
        StartInstance(n);
        if (HasFatalFailure()) break;
        waitServed(50);
    }
    stop = true;
    for (auto& t : load) t.join();

    EXPECT_EQ(failed.load(), 0) << ::testing::PrintToString(failures);
    EXPECT_GT(served.load(), 200);
    // The restarted instances took their share again.
    for (int n = 0; n < kInstances; ++n) {
        EXPECT_THAT(readFile(instances_[n].log), HasSubstr("resource=/ status=200")) << "instance " << n;
    }
}

}  // namespace
}  // namespace e2e
