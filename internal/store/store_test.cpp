#include "internal/store/store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace store {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand.
class FakeClock {
  public:
    TimePoint Now() const { return start_ + std::chrono::nanoseconds(offset_.load()); }
    void Advance(Clock::duration d) { offset_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }
    void Set(Clock::duration sinceStart) {
        offset_ = std::chrono::duration_cast<std::chrono::nanoseconds>(sinceStart).count();
    }
    TimePoint Start() const { return start_; }
    std::function<TimePoint()> Func() {
        return [this] { return Now(); };
    }

  private:
    TimePoint start_ = TimePoint(std::chrono::seconds(1'800'000'000));
    std::atomic<std::int64_t> offset_{0};
};

discord::User makeUser(std::string id, std::string name) {
    discord::User u;
    u.ID = std::move(id);
    u.Username = std::move(name);
    return u;
}

discord::Token makeToken(std::string access, std::string refresh = "") {
    discord::Token t;
    t.AccessToken = std::move(access);
    t.TokenType = "Bearer";
    t.ExpiresIn = 604800;
    t.RefreshToken = std::move(refresh);
    t.Scope = "identify";
    return t;
}

http::Request request(std::string remote, std::string userAgent = "test-agent/1.0", std::string xff = "") {
    http::Request r;
    r.method = "GET";
    r.url.path = "/login";
    r.remoteAddr = std::move(remote);
    if (!userAgent.empty()) r.header.Set("User-Agent", std::move(userAgent));
    if (!xff.empty()) r.header.Set("X-Forwarded-For", std::move(xff));
    return r;
}

class StoreTest : public ::testing::Test {
  protected:
    FakeClock clock;
    Store store{Options{clock.Func()}};
    discord::User user = makeUser("80351110224678912", "nelly");
    discord::Token token = makeToken("access-1", "refresh-1");
};

TEST_F(StoreTest, SessionLivesExactlyFiveMinutes) {
    auto id = store.CreateRegistrationSession(&user, &token);
    ASSERT_TRUE(id) << id.error().Message();
    EXPECT_EQ(id->size(), 43u);
    EXPECT_EQ(id->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);

    clock.Set(4min);
    auto s = store.GetRegistrationSession(*id);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->DiscordUser.ID, "80351110224678912");
    EXPECT_EQ(s->DiscordUser.Username, "nelly");
    EXPECT_EQ(s->Token.AccessToken, "access-1");
    EXPECT_EQ(s->Token.RefreshToken, "refresh-1");
    EXPECT_EQ(s->ExpiresAt, clock.Start() + 5min);

    clock.Set(5min);  // still valid at the instant of expiry, and not consumed by use
    EXPECT_TRUE(store.GetRegistrationSession(*id));
    EXPECT_TRUE(store.GetRegistrationSession(*id));

    clock.Set(5min + 1ns);
    EXPECT_FALSE(store.GetRegistrationSession(*id));
    EXPECT_EQ(store.SessionCount(), 0u);

    EXPECT_FALSE(store.GetRegistrationSession("unknown"));
}

TEST_F(StoreTest, SessionNeedsUserAndToken) {
    auto noUser = store.CreateRegistrationSession(nullptr, nullptr);
    ASSERT_FALSE(noUser);
    EXPECT_EQ(noUser.error().Message(), "user cannot be nil");
    EXPECT_FALSE(noUser.error().Location().has_value());
    auto noToken = store.CreateRegistrationSession(&user, nullptr);
    ASSERT_FALSE(noToken);
    EXPECT_EQ(noToken.error().Message(), "token cannot be nil");
    EXPECT_FALSE(noToken.error().Location().has_value());
    EXPECT_EQ(store.SessionCount(), 0u);

    auto a = store.CreateRegistrationSession(&user, &token);
    auto b = store.CreateRegistrationSession(&user, &token);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
}

TEST_F(StoreTest, TrackWindowSlides) {
    struct Hit {
        Clock::duration at;
        int count;
        bool reached;
    };
    struct Case {
        std::string name;
        int max;
        std::vector<Hit> hits;
    };
    const std::vector<Case> cases = {
        {"hits under five minutes apart keep counting", 5, {{0min, 1, false}, {4min, 2, false}, {8min, 3, false}}},
        {"six minutes apart starts over", 5, {{0min, 1, false}, {6min, 1, false}}},
        {"exactly five minutes apart still counts", 5, {{0min, 1, false}, {5min, 2, false}}},
        {"max 1: first hit never reports", 1, {{0min, 1, false}, {1s, 2, true}}},
        {"max 3: the third hit is the first to report",
         3,
         {{0min, 1, false}, {1min, 2, false}, {2min, 3, true}, {3min, 4, true}}},
        {"a fresh window after expiry does not report",
         2,
         {{0min, 1, false}, {1min, 2, true}, {7min, 1, false}, {8min, 2, true}}},
    };
    for (const Case& c : cases) {
        FakeClock clk;
        Store s{Options{clk.Func()}};
        auto r = request("192.0.2.1:1234");
        for (const Hit& h : c.hits) {
            clk.Set(h.at);
            TrackResult got = s.TrackRedirect(&r, "/login", c.max);
            EXPECT_EQ(got.Attempts, h.count) << c.name << " at " << h.at.count();
            EXPECT_EQ(got.MaxReached, h.reached) << c.name << " at " << h.at.count();
            ASSERT_TRUE(got.Track) << c.name;
            EXPECT_EQ(got.Track->Attempts, h.count) << c.name;
            EXPECT_EQ(got.Track->ExpiresAt, clk.Now() + 5min) << c.name;
        }
    }
}

TEST_F(StoreTest, TrackRecordsTheClientAndKeepsFirstSeen) {
    auto r = request("[2001:db8::1]:443", "agent/2");
    TrackResult first = store.TrackRedirect(&r, "/callback", 5);
    clock.Advance(2min);
    TrackResult second = store.TrackRedirect(&r, "/callback", 5);
    ASSERT_TRUE(first.Track && second.Track);
    EXPECT_EQ(second.Track->IP, "2001:db8::1");
    EXPECT_EQ(second.Track->UserAgent, "agent/2");
    EXPECT_EQ(second.Track->Path, "/callback");
    EXPECT_EQ(second.Track->FirstSeen, clock.Start());
    EXPECT_EQ(second.Track->ExpiresAt, clock.Start() + 7min);
    // The first copy is not touched by the later hit.
    EXPECT_EQ(first.Track->Attempts, 1);
    EXPECT_EQ(first.Track->ExpiresAt, clock.Start() + 5min);

    EXPECT_EQ(store.TrackRedirect(nullptr, "/callback", 5).Attempts, 0);
    EXPECT_FALSE(store.TrackRedirect(nullptr, "/callback", 5).Track);
}

TEST_F(StoreTest, TracksAreKeptPerClientAndPath) {
    const std::string longUA(100, 'u');
    auto a = request("192.0.2.1:1000", longUA + "-first");
    auto sameFirst100 = request("192.0.2.1:2000", longUA + "-second");  // another port, same host
    auto otherUA = request("192.0.2.1:1000", "v" + longUA.substr(1));
    auto otherIP = request("192.0.2.2:1000", longUA + "-first");

    EXPECT_EQ(store.TrackRedirect(&a, "/login", 5).Attempts, 1);
    TrackResult shared = store.TrackRedirect(&sameFirst100, "/login", 5);
    EXPECT_EQ(shared.Attempts, 2);
    EXPECT_EQ(shared.Track->UserAgent, longUA + "-first");  // the track keeps the full header of its first hit
    EXPECT_EQ(store.TrackRedirect(&otherUA, "/login", 5).Attempts, 1);
    EXPECT_EQ(store.TrackRedirect(&otherIP, "/login", 5).Attempts, 1);
    EXPECT_EQ(store.TrackRedirect(&a, "/register", 5).Attempts, 1);

    store.ClearRedirectTrack(&a, "/login");
    store.ClearRedirectTrack(nullptr, "/login");
    EXPECT_EQ(store.TrackRedirect(&sameFirst100, "/login", 5).Attempts, 1);
    EXPECT_EQ(store.TrackRedirect(&a, "/register", 5).Attempts, 2);
}

// One-off clients (a new agent and forwarded address each time) cannot make the store
// grow without bound, while a browser that keeps looping is still caught.
TEST_F(StoreTest, ClientsCannotGrowTheStoreWithoutBound) {
    Store small{Options{clock.Func(), kCleanupInterval, 64, 640}};
    int oneOff = 0;
    auto flood = [&](int n) {
        for (int i = 0; i < n; ++i, ++oneOff) {
            auto r = request("192.0.2.1:1", std::string(4000, 'a') + std::to_string(oneOff),
                             std::string(3000, '9') + std::to_string(oneOff));
            clock.Advance(1ms);
            small.TrackRedirect(&r, "/callback", 5);
            ASSERT_TRUE(small.CreateRegistrationSession(&user, &token));
        }
    };
    flood(5000);
    EXPECT_LE(small.TrackCount(), 640u + 64u);
    EXPECT_LE(small.SessionCount(), 64u + 64u);

    auto looping = request("198.51.100.7:1", std::string(4000, 'u'), std::string(3000, '7'));
    TrackResult hit;
    for (int attempt = 0; attempt < 5; ++attempt) {
        flood(100);
        clock.Advance(1s);
        hit = small.TrackRedirect(&looping, "/login", 5);
    }
    EXPECT_EQ(hit.Attempts, 5);
    EXPECT_TRUE(hit.MaxReached);
    // What the client wrote is kept only in part.
    ASSERT_TRUE(hit.Track);
    EXPECT_EQ(hit.Track->IP, std::string(kClientAddressBytes, '7'));
    EXPECT_EQ(hit.Track->UserAgent, std::string(kTrackedUserAgentBytes, 'u'));
}

TEST(ClientAddress, FollowsForwardedForThenRemoteAddress) {
    struct Case {
        std::string remote;
        std::string xff;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"10.0.0.9:5555", "203.0.113.7, 10.0.0.1", "203.0.113.7"},
        {"10.0.0.9:5555", "  198.51.100.2  ", "198.51.100.2"},
        {"10.0.0.9:5555", "2001:db8::7,10.0.0.1", "2001:db8::7"},
        {"192.0.2.1:1234", "", "192.0.2.1"},
        {"[2001:db8::1]:443", "", "2001:db8::1"},
        {"2001:db8::1", "", "2001:db8::1"},  // no port: used whole
        {"localhost", "", "localhost"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ClientAddress(request(c.remote, "ua", c.xff)), c.want) << c.remote << " / " << c.xff;
    }
    auto r = request("192.0.2.1:1234", "");
    EXPECT_EQ(TrackKey(r, "/login"), "192.0.2.1::/login");
    auto longUA = request("192.0.2.1:1234", std::string(150, 'x'));
    EXPECT_EQ(TrackKey(longUA, "/p"), "192.0.2.1:" + std::string(100, 'x') + ":/p");
}

TEST_F(StoreTest, ConcurrentHitsOnOneKeyAreEachCountedOnce) {
    constexpr int kThreads = 16;
    constexpr int kHits = 500;
    auto r = request("192.0.2.1:1234");
    std::vector<std::vector<int>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            for (int n = 0; n < kHits; ++n) seen[i].push_back(store.TrackRedirect(&r, "/login", 1 << 30).Attempts);
        });
    }
    for (auto& t : threads) t.join();
    std::vector<int> all;
    for (auto& v : seen) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), std::size_t(kThreads * kHits));
    for (int i = 0; i < kThreads * kHits; ++i) ASSERT_EQ(all[i], i + 1) << "every count is handed out exactly once";
}

TEST_F(StoreTest, CleanupDropsOnlyLapsedEntries) {
    auto oldSession = store.CreateRegistrationSession(&user, &token).value();
    auto oldClient = request("192.0.2.1:1");
    store.TrackRedirect(&oldClient, "/login", 5);
    clock.Set(3min);
    auto newSession = store.CreateRegistrationSession(&user, &token).value();
    auto newClient = request("192.0.2.2:1");
    store.TrackRedirect(&newClient, "/login", 5);

    clock.Set(5min);  // not yet before now
    store.Cleanup();
    EXPECT_EQ(store.SessionCount(), 2u);
    EXPECT_EQ(store.TrackCount(), 2u);

    clock.Set(6min);
    store.Cleanup();
    EXPECT_EQ(store.SessionCount(), 1u);
    EXPECT_EQ(store.TrackCount(), 1u);
    EXPECT_TRUE(store.GetRegistrationSession(newSession));
    EXPECT_EQ(store.TrackRedirect(&newClient, "/login", 5).Attempts, 2);
}

TEST(StoreTask, CleanupRunsPeriodicallyAndStops) {
    FakeClock clock;
    auto s = NewStore(Options{clock.Func(), 10ms});
    discord::User user = makeUser("1", "u");
    discord::Token token = makeToken("a");
    ASSERT_TRUE(s->CreateRegistrationSession(&user, &token));
    clock.Advance(10min);
    // Polled with a generous bound: only the task removes the entry here.
    for (int i = 0; i < 500 && s->SessionCount() != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(s->SessionCount(), 0u);
    s->Stop();
    s->Stop();

    ASSERT_TRUE(s->CreateRegistrationSession(&user, &token));
    clock.Advance(10min);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(s->SessionCount(), 1u) << "no cleanup after Stop";
}

}  // namespace
}  // namespace store
