/*
 * Drives APIClient against the fixture's fake Discord server, and checks the header parsing and
 * duration printing on their own. A test queues faults on the fake, calls Do, and then looks at
 * the requests the fake received, the waits handed to the recording sleeper, and the log lines.
 * Faults change the answers that follow, so they are queued before the call they are meant for.
 * Tests that ask for real time do sleep and compare arrival times; where the sleep is replaced,
 * the recorded durations are compared instead.
 */
#include "internal/discord/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/discord/testing_test.hpp"

namespace discord {
namespace {

using namespace std::chrono_literals;
using testing::DiscordTest;
using ::testing::HasSubstr;
using testing::RecordingSleeper;
using ::testing::StartsWith;
using Route = fakediscord::Route;

// Must equal what RouteKey builds from userRequest, since RateLimit looks the key up as given.
constexpr const char* kUserRoute = "GET:/api/v9/users/@me";

// The fake doesn't know this bearer token and answers 401. Do passes on any status but 429 as a
// success, so tests can still assert that the call succeeded.
http::ClientRequest userRequest(const std::string& base, std::string body = {}) {
    http::ClientRequest req;
    req.method = "GET";
    req.url = base + "/api/v9/users/@me";
    req.header.Set("Authorization", "Bearer nobody");
    req.body = std::move(body);
    return req;
}

// A field left as nullopt is distinct from an empty string, which lets a test tell a missing
// bucket from a blank one.
fakediscord::Fault headers(std::optional<std::string> bucket, std::optional<std::string> limit,
                           std::optional<std::string> remaining, std::optional<std::string> resetAfter) {
    fakediscord::Fault f;
    f.kind = fakediscord::Fault::Kind::Headers;
    f.bucket = std::move(bucket);
    f.limit = std::move(limit);
    f.remaining = std::move(remaining);
    f.resetAfter = std::move(resetAfter);
    return f;
}

TEST(FormatDuration, PrintsCompactUnits) {
    struct Case {
        std::chrono::nanoseconds d;
        std::string want;
    };
    // The values step through the units and the carry between them: 3723.25 s is 1 h, 2 min and
    // 3.25 s, and an exact hour keeps its zero minutes and seconds.
    for (const Case& c : std::vector<Case>{{0s, "0s"},
                                           {1s, "1s"},
                                           {1500ms, "1.5s"},
                                           {45s, "45s"},
                                           {90s, "1m30s"},
                                           {31s, "31s"},
                                           {2600ms, "2.6s"},
                                           {3600s, "1h0m0s"},
                                           {3723s + 250ms, "1h2m3.25s"},
                                           {250ms, "250ms"},
                                           {1500us, "1.5ms"},
                                           {12ns, "12ns"},
                                           {-1500ms, "-1.5s"}}) {
        EXPECT_EQ(FormatDuration(c.d), c.want);
    }
}

TEST(ParseRetryAfter, ReadsPositiveSeconds) {
    struct Case {
        std::optional<std::string> value;
        std::optional<std::chrono::nanoseconds> want;
    };
    // "1s" fails because text is left after the number; "nan" and "inf" do parse as doubles and
    // are refused for not being finite. Zero and negative values give no delay.
    for (const Case& c : std::vector<Case>{{"1", 1s},
                                           {"1.5", 1500ms},
                                           {"0.25", 250ms},
                                           {"30", 30s},
                                           {std::nullopt, std::nullopt},
                                           {"", std::nullopt},
                                           {"0", std::nullopt},
                                           {"-2", std::nullopt},
                                           {"soon", std::nullopt},
                                           {"1s", std::nullopt},
                                           {"nan", std::nullopt},
                                           {"inf", std::nullopt}}) {
        http::Header h;
        if (c.value) h.Set("Retry-After", *c.value);
        EXPECT_EQ(parseRetryAfter(h), c.want) << c.value.value_or("<absent>");
    }
}

TEST(RouteKey, IsMethodAndPath) {
    http::ClientRequest req;
    req.method = "POST";
    req.url = "https://discord.com/api/v10/oauth2/token?x=1";
    EXPECT_EQ(RouteKey(req), "POST:/api/v10/oauth2/token");
    req.method = "GET";
    // The port is dropped with the host, "%40" is decoded to "@", and the fragment is cut.
    req.url = "http://127.0.0.1:1234/api/v9/users/%40me#frag";
    EXPECT_EQ(RouteKey(req), "GET:/api/v9/users/@me");
}

TEST_F(DiscordTest, NewAPIClientChecksItsArguments) {
    EXPECT_EQ(NewAPIClient(nullptr, logger, kTrustedHost).error().Message(), "config cannot be nil");
    EXPECT_EQ(NewAPIClient(cfg, nullptr, kTrustedHost).error().Message(), "logger cannot be nil");
    EXPECT_EQ(NewAPIClient(cfg, logger, "").error().Message(), "trustedhost cannot be empty");
    EXPECT_EQ(NewAPIClient(nullptr, nullptr, "").error().Message(), "config cannot be nil");
    EXPECT_TRUE(NewAPIClient(cfg, logger, kTrustedHost));

    auto client = newClient();
    EXPECT_EQ(client->Do(nullptr).error().Message(), "request cannot be nil");
}

// The one test that lets the proactive wait really sleep.
TEST_F(DiscordTest, ExhaustedRouteDelaysTheNextRequest) {
    auto client = newClient(/*realTime=*/true);
    fake->AddFault(Route::User, headers("bucket-a", "5", "0", "2.5"));
    auto req = userRequest(fake->URL());
    ASSERT_TRUE(client->Do(&req));
    auto second = client->Do(&req);
    ASSERT_TRUE(second) << second.error().Message();

    auto got = fake->Requests(Route::User);
    ASSERT_EQ(got.size(), 2u);
    // The wait is 2.5 s plus the 100 ms margin. Asking for 2.55 s proves that some margin was
    // added while leaving 50 ms of slack for the arrival times measured at the fake.
    EXPECT_GE(got[1].at - got[0].at, 2550ms);
    EXPECT_TRUE(logged("DBG Proactively waiting for rate limit reset bucket=GET:/api/v9/users/@me wait_duration="));
}

TEST_F(DiscordTest, ProactiveWaitIsResetPlusMargin) {
    // The client's clock reads this counter, so time moves only where the test adds to it. A
    // shared pointer keeps it alive for the copies of the lambda held by the client.
    auto t = std::make_shared<std::atomic<std::int64_t>>(0);
    ClientOptions o;
    o.sleep = sleeper.Func();
    o.now = [t] { return SteadyClock::time_point(std::chrono::nanoseconds(t->load())); };
    auto client = NewAPIClient(cfg, logger, kTrustedHost, o).value();
    auto req = userRequest(fake->URL());

    fake->AddFault(Route::User, headers("bucket-a", "5", "0", "2.5"));
    ASSERT_TRUE(client->Do(&req));
    *t += std::chrono::nanoseconds(1s).count();  // one second later the wait is shorter
    ASSERT_TRUE(client->Do(&req));
    ASSERT_EQ(sleeper.Waits().size(), 1u);
    // 2.5 s to the reset, less the second that passed, plus 100 ms.
    EXPECT_EQ(sleeper.Waits()[0], 1600ms);

    // Remaining requests left, or a reset already past: no wait.
    fake->AddFault(Route::User, headers("bucket-a", "5", "1", "2.5"));
    ASSERT_TRUE(client->Do(&req));
    ASSERT_TRUE(client->Do(&req));
    fake->AddFault(Route::User, headers("bucket-a", "5", "0", "2.5"));
    ASSERT_TRUE(client->Do(&req));
    *t += std::chrono::nanoseconds(3s).count();
    // The reset was stored at 2.5 s ahead and the clock has moved 3 s, so Remaining 0 no longer
    // matters.
    ASSERT_TRUE(client->Do(&req));
    EXPECT_EQ(sleeper.Waits().size(), 1u);
}

TEST_F(DiscordTest, RecordsRateLimitHeaders) {
    auto client = newClient();
    auto req = userRequest(fake->URL());
    ASSERT_TRUE(client->Do(&req));
    auto first = client->RateLimit(kUserRoute);
    ASSERT_TRUE(first);
    // 50 and 49 are the fake's ordinary headers; the later checks rely on them to tell the kept
    // state from the fault's 7 and 0.
    EXPECT_EQ(first->Limit, 50);
    EXPECT_EQ(first->Remaining, 49);
    EXPECT_FALSE(first->Bucket.empty());
    EXPECT_TRUE(logged("DBG Rate limit state updated bucket=" + first->Bucket + " limit=50 remaining=49 reset_in="));

    // No bucket: the stored state stays as it was, whatever else the answer says.
    fake->AddFault(Route::User, headers(std::nullopt, "7", "0", "60"));
    ASSERT_TRUE(client->Do(&req));
    fake->AddFault(Route::User, headers("", "7", "0", "60"));
    ASSERT_TRUE(client->Do(&req));
    auto kept = client->RateLimit(kUserRoute);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->Bucket, first->Bucket);
    EXPECT_EQ(kept->Limit, 50);
    EXPECT_EQ(kept->Remaining, 49);
    // Reset is taken from the clock on each store, so equality shows that neither answer was
    // stored again.
    EXPECT_EQ(kept->Reset, first->Reset);

    // Unreadable numbers count as zero.
    fake->AddFault(Route::User, headers("bucket-b", "many", std::nullopt, "later"));
    // An unreadable Reset-After counts as zero, which puts Reset at the moment of the update,
    // between this reading and the one below.
    auto before = SteadyClock::now();
    ASSERT_TRUE(client->Do(&req));
    auto odd = client->RateLimit(kUserRoute);
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->Bucket, "bucket-b");
    EXPECT_EQ(odd->Limit, 0);
    EXPECT_EQ(odd->Remaining, 0);
    EXPECT_GE(odd->Reset, before);
    EXPECT_LE(odd->Reset, SteadyClock::now());
    // Remaining 0 with a reset already reached does not wait.
    ASSERT_TRUE(client->Do(&req));
    EXPECT_TRUE(sleeper.Waits().empty());

    EXPECT_FALSE(client->RateLimit("POST:/api/v10/oauth2/token"));
}

TEST_F(DiscordTest, RetriesOnceAfterRetryAfterWithTheSameRequest) {
    auto client = newClient(/*realTime=*/true);
    fake->RateLimitNext(Route::User, 1, "1");
    auto req = userRequest(fake->URL(), "same body");
    req.header.Set("X-Probe", "p1");
    auto resp = client->Do(&req);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, 401);  // the stand-in's normal answer to an unknown token

    auto got = fake->Requests(Route::User);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_GE(got[1].at - got[0].at, 1s);
    // The retry must carry the same body, method and headers as the first attempt, so the client
    // mustn't consume the request when it sends it.
    EXPECT_EQ(got[1].body, "same body");
    EXPECT_EQ(got[1].body, got[0].body);
    EXPECT_EQ(got[1].method, got[0].method);
    EXPECT_EQ(got[1].header.Get("Authorization"), "Bearer nobody");
    EXPECT_EQ(got[1].header.Get("X-Probe"), "p1");
    EXPECT_TRUE(logged("Rate limited, waiting before retry"));
}

TEST_F(DiscordTest, RetryAfterDecidesWhetherToRetry) {
    struct Case {
        std::optional<std::string> retryAfter;
        std::optional<std::chrono::nanoseconds> waited;  // retried after this wait; else failed at once
        std::string error;
        std::string log;
    };
    const std::string noHeader = "discord API rate limited but no Retry-After header provided";
    const std::vector<Case> cases = {
        {"30", 30s, "", "Rate limited, waiting before retry"},
        {"1.5", 1500ms, "", "Rate limited, waiting before retry"},
        {"31", std::nullopt, "discord API rate limited (retry after 31s exceeds 30s cap)",
         "Rate limited with Retry-After exceeding 30s cap, not retrying"},
        {"90", std::nullopt, "discord API rate limited (retry after 1m30s exceeds 30s cap)",
         "Rate limited with Retry-After exceeding 30s cap, not retrying"},
        {std::nullopt, std::nullopt, noHeader, "Rate limited but no Retry-After header provided"},
        {"0", std::nullopt, noHeader, "Rate limited but no Retry-After header provided"},
        {"-1", std::nullopt, noHeader, "Rate limited but no Retry-After header provided"},
        {"soon", std::nullopt, noHeader, "Rate limited but no Retry-After header provided"},
    };
    for (const Case& c : cases) {
        const std::string name = c.retryAfter.value_or("<absent>");
        // Faults, requests and logs of the previous case would otherwise count in this one. A new
        // client below also starts without a stored rate limit, whose wait would show up in the
        // sleeper.
        fake->Reset();
        logs->Clear();
        RecordingSleeper local;
        ClientOptions o;
        o.sleep = local.Func();
        auto client = NewAPIClient(cfg, logger, kTrustedHost, o).value();
        fake->RateLimitNext(Route::User, 1, c.retryAfter);
        auto req = userRequest(fake->URL());
        auto resp = client->Do(&req);
        if (c.waited) {
            ASSERT_TRUE(resp) << name << ": " << resp.error().Message();
            EXPECT_EQ(resp->status, 401) << name;
            EXPECT_EQ(fake->Requests(Route::User).size(), 2u) << name;
            // One entry equal to Retry-After: a proactive wait would have added another. The row
            // with 30 sits right at the cap and is retried, 31 is not.
            EXPECT_EQ(local.Waits(), std::vector<std::chrono::nanoseconds>{*c.waited}) << name;
        } else {
            ASSERT_FALSE(resp) << name;
            EXPECT_EQ(resp.error().Message(), c.error) << name;
            EXPECT_EQ(fake->Requests(Route::User).size(), 1u) << name;
            EXPECT_TRUE(local.Waits().empty()) << name;
        }
        EXPECT_TRUE(logged(c.log)) << name;
    }
}

TEST_F(DiscordTest, TwoRateLimitsInARowFail) {
    auto client = newClient();
    fake->RateLimitNext(Route::User, 2, "1");
    auto req = userRequest(fake->URL());
    auto resp = client->Do(&req);
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().Message(),
              "discord API still rate limited after retry (waited 1s), Discord may be experiencing issues");
    EXPECT_EQ(fake->Requests(Route::User).size(), 2u);
    // A single wait and two requests show that the second 429 ends the call rather than starting
    // another round.
    EXPECT_EQ(sleeper.Waits(), std::vector<std::chrono::nanoseconds>{1s});
    // The delay is logged in milliseconds, so 1 s appears as 1000.
    EXPECT_TRUE(
        logged("WRN Rate limited, waiting before retry bucket=GET:/api/v9/users/@me method=GET "
               "path=/api/v9/users/@me retry_after=1000"));
    EXPECT_TRUE(
        logged("ERR Still rate limited after retry, Discord may be experiencing issues "
               "bucket=GET:/api/v9/users/@me method=GET path=/api/v9/users/@me"));
}

TEST_F(DiscordTest, TellsTimeoutsFromOtherFailures) {
    auto client = newClient(false, 300ms);
    auto req = userRequest(fake->URL());

    fake->DelayNext(Route::User, 1, 3s);
    auto slow = client->Do(&req);
    ASSERT_FALSE(slow);
    EXPECT_THAT(slow.error().Message(), StartsWith("request timed out: "));

    fake->Reset();
    // The 429 comes at once and the delay meets the retry, as the "retry" prefix in the expected
    // error shows.
    fake->RateLimitNext(Route::User, 1, "1");
    fake->DelayNext(Route::User, 1, 3s);
    auto slowRetry = client->Do(&req);
    ASSERT_FALSE(slowRetry);
    EXPECT_THAT(slowRetry.error().Message(), StartsWith("retry request timed out: "));

    // A port that nothing listens on any more.
    auto gone = fakediscord::Server::Start({});
    ASSERT_TRUE(gone);
    // The address is read while the server still runs; after Stop a connection to it fails
    // outright rather than timing out.
    std::string deadURL = (*gone)->URL();
    (*gone)->Stop();
    auto refusedReq = userRequest(deadURL);
    auto refused = client->Do(&refusedReq);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().Message(), StartsWith("http request failed: "));
}

TEST_F(DiscordTest, SharedByManyThreads) {
    auto client = newClient();
    constexpr int kThreads = 8;
    constexpr int kEach = 6;
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // Even threads revoke, odd ones fetch the user, so updates to two routes run against one
        // client. The index is copied because the loop goes on changing it while the thread runs.
        threads.emplace_back([&, i] {
            for (int n = 0; n < kEach; ++n) {
                Token t;
                t.AccessToken = "t" + std::to_string(i);
                auto req = userRequest(fake->URL());
                if (i % 2 == 0 ? client->RevokeToken(&t).has_value() : client->Do(&req).has_value()) ok++;
            }
        });
    }
    // The threads use locals by reference, so they have to end before the counter is read and the
    // locals go away.
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), kThreads * kEach);
    EXPECT_TRUE(client->RateLimit(kUserRoute));
    EXPECT_TRUE(client->RateLimit("POST:/api/v10/oauth2/token/revoke"));
}

}  // namespace
}  // namespace discord
