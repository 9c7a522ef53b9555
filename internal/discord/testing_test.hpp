#pragma once
// Shared set-up of the client tests: a stand-in Discord on loopback and a client pointed at it.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/discord/client.hpp"
#include "lib/trelk/logger.hpp"
#include "tests/fakes/discord/fake_discord.hpp"

namespace discord::testing {

// Records the waits asked for instead of sleeping.
struct RecordingSleeper {
    std::mutex mu;
    std::vector<std::chrono::nanoseconds> waits;

    // The returned function keeps a pointer to this object, which must therefore outlive any
    // client that uses it and must not move.
    std::function<void(const context::Context&, std::chrono::nanoseconds)> Func() {
        return [this](const context::Context&, std::chrono::nanoseconds d) {
            std::lock_guard lock(mu);
            waits.push_back(d);
        };
    }
    // Returns a copy made under the lock, so a test can read it while a client is still recording.
    std::vector<std::chrono::nanoseconds> Waits() {
        std::lock_guard lock(mu);
        return waits;
    }
};

class DiscordTest : public ::testing::Test {
  protected:
    static constexpr const char* kClientID = "fake-client-1";
    static constexpr const char* kClientSecret = "fake-secret-1";
    static constexpr const char* kTrustedHost = "http://127.0.0.1:3000";

    // A failed ASSERT here leaves SetUp early, and GoogleTest then skips the test body, so tests
    // can use the members unchecked.
    void SetUp() override {
        fakediscord::Options opt;
        opt.clientID = kClientID;
        opt.clientSecret = kClientSecret;
        auto started = fakediscord::Server::Start(opt);
        ASSERT_TRUE(started) << started.error().Message();
        fake = std::move(*started);

        auto c = std::make_shared<Config>();
        c->ClientID = kClientID;
        c->ClientSecret = kClientSecret;
        c->OAuthScopes = kOAuthScopes;
        c->RedirectPath = "auth/callback";
        c->APIURL = fake->URL();
        c->WebURL = fake->URL();
        cfg = c;

        setenv("NO_COLOR", "1", 1);  // plain console lines to search
        logs = std::make_shared<trelk::MemoryWriter>();
        trelk::Config lc;
        lc.LogLevel = trelk::Level::Debug;
        auto lg = trelk::NewLogger(&lc, logs);
        ASSERT_TRUE(lg) << lg.error().Message();
        logger = *lg;
    }

    // A client whose sleeps are recorded, not slept, unless `realTime`.
    std::shared_ptr<APIClient> newClient(bool realTime = false,
                                         std::chrono::steady_clock::duration timeout = std::chrono::seconds(30)) {
        ClientOptions o;
        if (!realTime) o.sleep = sleeper.Func();
        o.requestTimeout = timeout;
        auto c = NewAPIClient(cfg, logger, kTrustedHost, o);
        // ASSERT can't be used in a function that returns a value, so a failure is recorded and
        // the caller gets a null pointer.
        EXPECT_TRUE(c) << c.error().Message();
        return c ? *c : nullptr;
    }

    // Searches the text logged since SetUp, as each test has its own writer.
    bool logged(std::string_view message) const { return logs->String().find(message) != std::string::npos; }

    std::unique_ptr<fakediscord::Server> fake;
    std::shared_ptr<const Config> cfg;
    std::shared_ptr<trelk::MemoryWriter> logs;
    std::shared_ptr<trelk::Logger> logger;
    RecordingSleeper sleeper;
};

}  // namespace discord::testing
