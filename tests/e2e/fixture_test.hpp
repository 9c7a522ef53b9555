#pragma once
// The whole site as a visitor meets it: the real velmora binary on a loopback port,
// the stand-in Discord as a process of its own, the PostgreSQL of scripts/test (a
// scratch database per test process), and a client that keeps cookies and follows
// redirects only when told to.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/jwt/jwt.hpp"
#include "platform/http/client.hpp"
#include "platform/pg/testing.hpp"
#include "tests/support/port.hpp"
#include "tests/support/process.hpp"
#include "tests/support/site_env.hpp"
#include "tests/support/tempdir.hpp"

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using velmora::testing::FreePort;
using velmora::testing::kPatience;
using velmora::testing::Process;

inline std::string readFile(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Cookies by name, as a browser keeps them for one site.
class CookieJar {
  public:
    void Take(const http::Header& header) {
        for (const std::string& sc : header.Values("Set-Cookie")) {
            auto eq = sc.find('=');
            if (eq == std::string::npos) continue;
            std::string name = sc.substr(0, eq);
            auto semi = sc.find(';');
            std::string value = sc.substr(eq + 1, semi == std::string::npos ? std::string::npos : semi - eq - 1);
            std::string attrs = semi == std::string::npos ? "" : sc.substr(semi);
            bool gone = value.empty() || attrs.find("Max-Age=0") != std::string::npos ||
                        attrs.find("Max-Age=-") != std::string::npos;
            if (gone) {
                cookies_.erase(name);
            } else {
                cookies_[name] = value;
            }
        }
    }
    std::string Header() const {
        std::string h;
        for (const auto& [k, v] : cookies_) h += (h.empty() ? "" : "; ") + k + "=" + v;
        return h;
    }
    bool Has(const std::string& name) const { return cookies_.contains(name); }
    std::string Get(const std::string& name) const {
        auto it = cookies_.find(name);
        return it == cookies_.end() ? "" : it->second;
    }
    void Erase(const std::string& name) { cookies_.erase(name); }
    void Clear() { cookies_.clear(); }

  private:
    std::map<std::string, std::string> cookies_;
};

// A visitor: requests with the jar's cookies, redirects left to the caller.
// One jar serves every loopback host, which is enough for the site and the stand-in.
class Visitor {
  public:
    http::ClientResponse Send(const std::string& method, const std::string& url, const std::string& body = "",
                              std::map<std::string, std::string> headers = {}) {
        http::ClientRequest req;
        req.method = method;
        req.url = url;
        req.body = body;
        if (!body.empty()) req.header.Set("Content-Type", "application/x-www-form-urlencoded");
        req.header.Set("User-Agent", "velmora-e2e");
        if (auto c = jar.Header(); !c.empty()) req.header.Set("Cookie", c);
        for (const auto& [k, v] : headers) req.header.Set(k, v);
        auto res = client_.Do(req);
        if (!res) {
            ADD_FAILURE() << method << " " << url << ": " << res.error().Message();
            return {};
        }
        jar.Take(res->header);
        return *res;
    }
    http::ClientResponse Get(const std::string& url, std::map<std::string, std::string> headers = {}) {
        return Send("GET", url, "", std::move(headers));
    }
    http::ClientResponse Post(const std::string& url, const std::string& body = "",
                              std::map<std::string, std::string> headers = {}) {
        return Send("POST", url, body, std::move(headers));
    }

    CookieJar jar;

  private:
    http::Client client_{http::ClientOptions{.timeout = 20s, .followRedirects = false, .maxRedirects = 0}};
};

// Polls the readiness of the velmora at `base` until it answers 200 (or kPatience passes);
// the last answer.
inline http::ClientResponse AwaitReady(const std::string& base) {
    http::ClientResponse ready;
    Visitor probe;
    for (auto until = Clock::now() + kPatience; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
        ready = probe.Get(base + "/readyz");
        if (ready.status == 200) break;
    }
    return ready;
}

inline std::string binDir() { return fs::path(VELMORA_BIN).parent_path().string(); }

// The binary the site tests start: this build's, or VELMORA_E2E_BIN (another build's,
// for instance, to see a test fail before a change).
inline std::string velmoraBin() {
    const char* other = std::getenv("VELMORA_E2E_BIN");
    return other != nullptr && *other != '\0' ? other : VELMORA_BIN;
}

// The stand-in Discord, started with the client and redirect address the site uses.
class FakeDiscord {
  public:
    static constexpr const char* kClientID = velmora::testing::kDiscordClientID;
    static constexpr const char* kClientSecret = velmora::testing::kDiscordClientSecret;

    void Start(const fs::path& dir, const std::string& redirectURI) {
        fs::path out = dir / "fake_discord.out";
        auto started = proc_.Start({FAKE_DISCORD_BIN, "-listen", "127.0.0.1:0", "-client-id", kClientID,
                                    "-client-secret", kClientSecret, "-redirect-uri", redirectURI},
                                   {}, dir, out);
        ASSERT_TRUE(started) << started.error().Message();
        auto deadline = Clock::now() + kPatience;
        while (Clock::now() < deadline && !proc_.Exited()) {
            std::string text = proc_.Output();
            if (auto nl = text.find('\n'); nl != std::string::npos && text.starts_with("http://")) {
                url_ = text.substr(0, nl);
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
        FAIL() << "the stand-in Discord did not start: " << proc_.Output();
    }
    ~FakeDiscord() {
        if (proc_.Pid() > 0) proc_.Stop(5s);
    }
    const std::string& URL() const { return url_; }

  private:
    Process proc_;
    std::string url_;
};

// velmora serving on a free loopback port with a scratch database of this process.
class Site : public ::testing::Test {
  protected:
    void SetUp() override {
        std::ofstream(dir_ / ".env") << "";
        port_ = FreePort();
        base_ = "http://127.0.0.1:" + std::to_string(port_);
        auto env = velmora::testing::SiteEnvironment({.Origin = base_, .Port = port_, .LogLevel = "debug"});
        ASSERT_TRUE(env) << env.error().Message();
        env_ = std::move(*env);
    }

    void TearDown() override {
        if (velmora_.Pid() > 0) velmora_.Stop(15s, SIGINT);
    }

    // Starts the stand-in and points the site at it.
    void WithDiscord() {
        discord_.Start(dir_, base_ + "/auth/callback");
        velmora::testing::UseDiscord(env_, discord_.URL());
    }

    // Starts velmora and waits until it is ready. Until its first connection to the database
    // (seconds on a busy machine) every page answers 503 "starting: waiting for the database".
    void StartVelmora(std::vector<std::string> flags = {}) {
        StartVelmoraLive(std::move(flags));
        if (::testing::Test::HasFatalFailure()) return;
        auto ready = AwaitReady(base_);
        ASSERT_EQ(ready.status, 200) << "velmora was not ready: " << ready.body << velmora_.Output();
    }

    // Starts velmora and waits until it has answered its own health probe, ready or not.
    void StartVelmoraLive(std::vector<std::string> flags = {}) {
        std::vector<std::string> argv{velmoraBin()};
        argv.insert(argv.end(), flags.begin(), flags.end());
        auto started = velmora_.Start(argv, env_, dir_, dir_ / "velmora.out");
        ASSERT_TRUE(started) << started.error().Message();
        ASSERT_TRUE(velmora_.WaitFor("resource=/healthz", kPatience)) << "velmora did not start: " << velmora_.Output();
    }

    // Brings the schema up with the operator's own command (the shared store needs its tables).
    // It runs in the test's folder, away from the source tree's migrations folder: there the
    // command would first compile every migration to validate it, which the migration tests
    // cover and which takes minutes on a busy machine.
    void MigrateUp() {
        Process migrate;
        auto env = env_;
        env["PATH"] = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
        auto started = migrate.Start({velmoraBin(), "-envfile", (dir_ / ".env").string(), "-migrate-up", "-no-backup"},
                                     env, dir_, dir_ / "migrate.out");
        ASSERT_TRUE(started) << started.error().Message();
        ASSERT_EQ(migrate.WaitExit(120s), 0) << migrate.Output();
    }

    // Interrupts velmora; its exit status (-1 when it did not end within kPatience).
    int StopVelmora() {
        velmora_.Signal(SIGINT);
        return velmora_.WaitExit(kPatience);
    }

    std::string Log() const { return velmora_.Output(); }

    // An access token for `user` signed as the site signs: checking it takes the database.
    std::string AccessToken(std::int64_t user) {
        auto gen = jwt::CreateGenerator(jwt::GeneratorConfig{.AccessExpireAfter = 5,
                                                             .RefreshExpireAfter = 60,
                                                             .FreshExpireAfter = 5,
                                                             .TrustedHost = base_,
                                                             .SecretKey = env_["ZORVAUTH_SECRET_KEY"],
                                                             .DB = nullptr,
                                                             .DBType = {"postgres", "15"},
                                                             .TableConfig = {}},
                                        {});
        EXPECT_TRUE(gen) << gen.error().Message();
        if (!gen) return "";
        auto access = (*gen)->NewAccess(user, false, false);
        EXPECT_TRUE(access) << access.error().Message();
        return access ? access->Token : "";
    }

    velmora::testing::TempDir tmp_{"velmora_e2e"};
    fs::path dir_ = tmp_.path();
    std::uint16_t port_ = 0;
    std::string base_;
    velmora::testing::Environment env_;
    FakeDiscord discord_;
    Process velmora_;
    Visitor visitor_;
};

}  // namespace e2e
