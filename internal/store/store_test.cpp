/*
 * Exercises the store through its public calls, with most tests run once against memory and once
 * against PostgreSQL. The fixture prepares the tables, and Fresh empties them before building a
 * store, so postgres tests do not see each other's records. Expiry is driven by a hand-moved clock
 * passed in through the options; only the cleanup period and the waits for background work use
 * real time. Instance adds a second store, which shares its records with the first only under
 * postgres. The last test leaves the fixture and cuts the database connection to see how failures
 * surface.
 */
#include "internal/store/store.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "internal/store/postgres.hpp"
#include "platform/pg/pg.hpp"
#include "platform/pg/testing.hpp"

namespace store {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand.
class FakeClock {
  public:
    // The offset is atomic because a store's cleanup thread may read the clock while the test
    // moves it.
    TimePoint Now() const { return start_ + std::chrono::nanoseconds(offset_.load()); }
    void Advance(Clock::duration d) { offset_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }
    // Counts from the start, not from the present: Set(4min) and then Set(5min) stands at five
    // minutes, where two calls to Advance would reach nine.
    void Set(Clock::duration sinceStart) {
        offset_ = std::chrono::duration_cast<std::chrono::nanoseconds>(sinceStart).count();
    }
    TimePoint Start() const { return start_; }
    std::function<TimePoint()> Func() {
        // Holds a pointer to this clock, so the clock has to outlive every store that was given
        // the function.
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

// An empty agent or forwarded address leaves that header unset, which is how tests reach the
// fallback to the remote address.
http::Request request(std::string remote, std::string userAgent = "test-agent/1.0", std::string xff = "") {
    http::Request r;
    r.method = "GET";
    r.url.path = "/login";
    r.remoteAddr = std::move(remote);
    if (!userAgent.empty()) r.header.Set("User-Agent", std::move(userAgent));
    if (!xff.empty()) r.header.Set("X-Forwarded-For", std::move(xff));
    return r;
}

const context::Context& bg() {
    static const context::Context ctx = context::Background();
    return ctx;
}

template <class T>
T must(errors::Result<T> r) {
    // Not an ASSERT, since those return void. A failed result marks the test as failed and yields
    // a default T, so the caller carries on with an empty value.
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    if (!r) return T{};
    return std::move(*r);
}

int hit(Store& s, const http::Request& r, std::string_view path, int max = 5) {
    return must(s.TrackRedirect(&r, path, max)).Attempts;
}

// The default period is a real minute, so the background task stays out of tests that finish
// sooner and their Cleanup calls are the passes that count.
Options options(std::function<TimePoint()> now, std::shared_ptr<Backend> backend,
                std::chrono::steady_clock::duration cleanupInterval = kCleanupInterval) {
    Options o;
    o.now = std::move(now);
    o.cleanupInterval = cleanupInterval;
    o.backend = std::move(backend);
    return o;
}

enum class Kind { Memory, Postgres };

// Every behaviour holds for both backends. The postgres ones share this process's
// scratch database; each Fresh() store starts from empty tables.
class StoreTest : public ::testing::TestWithParam<Kind> {
  protected:
    // The pool is set before Fresh runs, because Fresh truncates only when there is a pool and
    // MakeBackend falls back to it.
    void SetUp() override {
        if (GetParam() == Kind::Postgres) {
            auto p = pg::testing::ScratchPool();
            ASSERT_TRUE(p) << p.error().Message();
            pool = *p;
            // The order matters: the second text adds columns to tables that the first one
            // creates. Both use IF NOT EXISTS, so running them again for each test changes
            // nothing.
            for (const char* sql : {postgres::kCreateTables, postgres::kCreateLimitTables}) {
                auto made = pool->Exec(bg(), sql);
                ASSERT_TRUE(made) << made.error().Message();
            }
        }
        store = Fresh();
    }

    // For memory the pool argument is ignored and each call returns new, empty maps; for postgres
    // each call returns another view of the same tables.
    std::shared_ptr<Backend> MakeBackend(std::shared_ptr<pg::Pool> on = nullptr, Limits limits = {}) {
        if (GetParam() == Kind::Memory) return NewMemoryBackend(limits);
        return NewPostgresBackend(on ? on : pool, limits);
    }

    // Under postgres this also empties the records of any store still alive on the same database.
    // A clock passed in has to outlive the returned store; without one the fixture's clock is
    // used.
    std::unique_ptr<Store> Fresh(FakeClock* clk = nullptr, Limits limits = {}) {
        if (pool) {
            auto r = pool->Exec(bg(), R"(TRUNCATE "store_registration_sessions", "store_redirect_tracks", )"
                                      R"("store_spent_states", "store_rate_buckets")");
            EXPECT_TRUE(r) << r.error().Message();
        }
        return std::make_unique<Store>(options((clk ? clk : &clock)->Func(), MakeBackend(nullptr, limits)));
    }

    // A second instance: its own store and, for postgres, its own pool on the same database.
    std::unique_ptr<Store> Instance() {
        std::shared_ptr<pg::Pool> other;
        // For memory no pool is needed, and the new store starts empty and stays apart from the
        // fixture's.
        if (pool) other = must(pg::testing::ScratchPool());
        return std::make_unique<Store>(options(clock.Func(), MakeBackend(other)));
    }

    std::size_t sessions() { return must(store->SessionCount()); }
    std::size_t tracks() { return must(store->TrackCount()); }

    // Declared before the store, hence destroyed after it: the store's cleanup thread reads this
    // clock until the destructor has joined it.
    FakeClock clock;
    std::shared_ptr<pg::Pool> pool;
    std::unique_ptr<Store> store;
    discord::User user = makeUser("80351110224678912", "nelly");
    discord::Token token = makeToken("access-1", "refresh-1");
};

INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, ::testing::Values(Kind::Memory, Kind::Postgres),
                         [](const auto& info) { return info.param == Kind::Memory ? "Memory" : "Postgres"; });

TEST_P(StoreTest, SessionLivesExactlyFiveMinutes) {
    // Quotes, angle brackets and a two-byte UTF-8 character have to survive the trip through the
    // backend's stored form unchanged.
    user.GlobalName = "Nelly \"N\" <Bly> \xc3\xa9";
    user.Discriminator = "0";
    user.Avatar = "a_0123";
    user.Email = "nelly@example.com";
    user.Verified = true;
    auto id = store->CreateRegistrationSession(bg(), &user, &token);
    ASSERT_TRUE(id) << id.error().Message();
    EXPECT_EQ(id->size(), 43u);
    EXPECT_EQ(id->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);

    clock.Set(4min);
    auto s = must(store->GetRegistrationSession(bg(), *id));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->DiscordUser.ID, "80351110224678912");
    EXPECT_EQ(s->DiscordUser.Username, "nelly");
    EXPECT_EQ(s->DiscordUser.GlobalName, user.GlobalName);
    EXPECT_EQ(s->DiscordUser.Discriminator, "0");
    EXPECT_EQ(s->DiscordUser.Avatar, "a_0123");
    EXPECT_EQ(s->DiscordUser.Email, "nelly@example.com");
    EXPECT_TRUE(s->DiscordUser.Verified);
    EXPECT_EQ(s->Token.AccessToken, "access-1");
    EXPECT_EQ(s->Token.TokenType, "Bearer");
    EXPECT_EQ(s->Token.ExpiresIn, 604800);
    EXPECT_EQ(s->Token.RefreshToken, "refresh-1");
    EXPECT_EQ(s->Token.Scope, "identify");
    // Counted from creation: the read at four minutes has not pushed the expiry back.
    EXPECT_EQ(s->ExpiresAt, clock.Start() + 5min);

    clock.Set(5min);  // still valid at the instant of expiry, and not consumed by use
    EXPECT_TRUE(must(store->GetRegistrationSession(bg(), *id)));
    EXPECT_TRUE(must(store->GetRegistrationSession(bg(), *id)));

    // A microsecond is the finest step a PostgreSQL timestamp can hold, so this is the first
    // instant at which both backends can see the session as lapsed.
    clock.Set(5min + 1us);
    EXPECT_FALSE(must(store->GetRegistrationSession(bg(), *id)));
    // No cleanup pass was called; the failed read itself removed the lapsed entry.
    EXPECT_EQ(sessions(), 0u);

    // Unknown IDs, and cookie values that cannot be IDs, are simply not found.
    for (std::string bad : {std::string(43, 'A'), std::string("short"), std::string(42, 'A') + "\xff", std::string()}) {
        // The first value has the right length and alphabet and goes on to the backend. The others
        // stop at the shape check: too short, 43 bytes with one outside the alphabet, and empty.
        EXPECT_FALSE(must(store->GetRegistrationSession(bg(), bad))) << bad;
    }
}

TEST_P(StoreTest, SessionNeedsUserAndToken) {
    // With both missing, the user is the one reported, because it is checked first.
    auto noUser = store->CreateRegistrationSession(bg(), nullptr, nullptr);
    ASSERT_FALSE(noUser);
    EXPECT_EQ(noUser.error().Message(), "user cannot be nil");
    EXPECT_FALSE(noUser.error().Location().has_value());
    auto noToken = store->CreateRegistrationSession(bg(), &user, nullptr);
    ASSERT_FALSE(noToken);
    EXPECT_EQ(noToken.error().Message(), "token cannot be nil");
    EXPECT_FALSE(noToken.error().Location().has_value());
    EXPECT_EQ(sessions(), 0u);

    auto a = store->CreateRegistrationSession(bg(), &user, &token);
    auto b = store->CreateRegistrationSession(bg(), &user, &token);
    ASSERT_TRUE(a && b);
    // The same user and token give two separate sessions, since the ID comes from random bytes and
    // not from what is stored.
    EXPECT_NE(*a, *b);

    // A registration removes its own session only; removing it twice is no error.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(store->DeleteRegistrationSession(bg(), *a));
    EXPECT_FALSE(must(store->GetRegistrationSession(bg(), *a)));
    EXPECT_TRUE(must(store->GetRegistrationSession(bg(), *b)));
    EXPECT_EQ(sessions(), 1u);
}

TEST_P(StoreTest, TrackWindowSlides) {
    struct Hit {
        // Time since the clock's start, as given to Set, not the gap since the previous hit.
        Clock::duration at;
        int count;
        bool reached;
    };
    struct Case {
        std::string name;
        int max;
        std::vector<Hit> hits;
    };
    // Each hit moves the expiry to five minutes after itself. In the first case the hit at 4 moves
    // it to 9, so the one at 8 still counts although the first hit is eight minutes old. In the
    // last case the hit at 1 sets it to 6, so the one at 7 starts over at 1.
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
        // Declared before the store so that it outlives it. Fresh also clears the tables, which
        // lets every case reuse the same client and path.
        FakeClock clk;
        auto s = Fresh(&clk);
        auto r = request("192.0.2.1:1234");
        for (const Hit& h : c.hits) {
            clk.Set(h.at);
            TrackResult got = must(s->TrackRedirect(&r, "/login", c.max));
            EXPECT_EQ(got.Attempts, h.count) << c.name << " at " << h.at.count();
            EXPECT_EQ(got.MaxReached, h.reached) << c.name << " at " << h.at.count();
            ASSERT_TRUE(got.Track) << c.name;
            EXPECT_EQ(got.Track->Attempts, h.count) << c.name;
            // Holds for a hit that opens a track as well as for one that adds to it.
            EXPECT_EQ(got.Track->ExpiresAt, clk.Now() + 5min) << c.name;
        }
    }
}

TEST_P(StoreTest, TrackRecordsTheClientAndKeepsFirstSeen) {
    // The brackets and the port are stripped, so the recorded address below is the bare IPv6 text.
    auto r = request("[2001:db8::1]:443", "agent/2");
    TrackResult first = must(store->TrackRedirect(&r, "/callback", 5));
    clock.Advance(2min);
    TrackResult second = must(store->TrackRedirect(&r, "/callback", 5));
    ASSERT_TRUE(first.Track && second.Track);
    EXPECT_EQ(second.Track->IP, "2001:db8::1");
    EXPECT_EQ(second.Track->UserAgent, "agent/2");
    EXPECT_EQ(second.Track->Path, "/callback");
    EXPECT_EQ(second.Track->FirstSeen, clock.Start());
    // The second hit came at two minutes and set the expiry five minutes on, while FirstSeen kept
    // the time of the first.
    EXPECT_EQ(second.Track->ExpiresAt, clock.Start() + 7min);
    // The first copy is not touched by the later hit.
    EXPECT_EQ(first.Track->Attempts, 1);
    EXPECT_EQ(first.Track->ExpiresAt, clock.Start() + 5min);

    // Without a request there is no client to count: the result is a success with zero attempts
    // and no track.
    TrackResult none = must(store->TrackRedirect(nullptr, "/callback", 5));
    EXPECT_EQ(none.Attempts, 0);
    EXPECT_FALSE(none.Track);
}

TEST_P(StoreTest, TracksAreKeptPerClientAndPath) {
    // Exactly as long as the part of the agent that goes into the key, so the suffixes added below
    // fall outside it and do not separate clients.
    const std::string longUA(100, 'u');
    auto a = request("192.0.2.1:1000", longUA + "-first");
    auto sameFirst100 = request("192.0.2.1:2000", longUA + "-second");  // another port, same host
    // Still 100 bytes, but the first one differs, which is enough for a key of its own.
    auto otherUA = request("192.0.2.1:1000", "v" + longUA.substr(1));
    auto otherIP = request("192.0.2.2:1000", longUA + "-first");

    EXPECT_EQ(hit(*store, a, "/login"), 1);
    TrackResult shared = must(store->TrackRedirect(&sameFirst100, "/login", 5));
    EXPECT_EQ(shared.Attempts, 2);
    EXPECT_EQ(shared.Track->UserAgent, longUA + "-first");  // the track keeps the header of its first hit
    EXPECT_EQ(hit(*store, otherUA, "/login"), 1);
    EXPECT_EQ(hit(*store, otherIP, "/login"), 1);
    EXPECT_EQ(hit(*store, a, "/register"), 1);

    ASSERT_TRUE(store->ClearRedirectTrack(&a, "/login"));
    ASSERT_TRUE(store->ClearRedirectTrack(nullptr, "/login"));
    // Clearing through one request also reset this one, as both build the same key. The count for
    // "/register" below goes on, because the path is part of the key.
    EXPECT_EQ(hit(*store, sameFirst100, "/login"), 1);
    EXPECT_EQ(hit(*store, a, "/register"), 2);

    // Header bytes that are not UTF-8, cut in the middle of a character at 100 bytes,
    // count like any other and come back as they were sent.
    const std::string latin1 = std::string(99, 'x') + "\xc3\xa9 caf\xe9";
    // Byte 100 is the first half of a two-byte character, so the key ends in broken UTF-8, and the
    // agent and address hold invalid bytes too. The key, address and agent columns are BYTEA; a
    // TEXT column in a UTF-8 database would refuse them.
    auto odd = request("192.0.2.9:1", latin1, "203.0.113.\xff");
    EXPECT_EQ(hit(*store, odd, "/login"), 1);
    TrackResult again = must(store->TrackRedirect(&odd, "/login", 5));
    EXPECT_EQ(again.Attempts, 2);
    EXPECT_EQ(again.Track->UserAgent, latin1);
    EXPECT_EQ(again.Track->IP, "203.0.113.\xff");
}

// One-off clients (a new agent and forwarded address each time) cannot make the store
// grow without bound, in memory or in the database, while a browser that keeps looping
// is still caught.
TEST_P(StoreTest, ClientsCannotGrowTheStoreWithoutBound) {
    // With 64 shards, a bound of 64 leaves one entry to a shard and a bound of 640 leaves ten.
    auto bounded = Fresh(nullptr, Limits{.sessions = 64, .tracks = 640, .spentStates = 64, .buckets = 640});
    Store& small = *bounded;
    int oneOff = 0;
    // The counter lives outside the lambda and goes on climbing between calls, so every round
    // spends a new nonce and opens a new bucket.
    auto flood = [&](int n) {
        for (int i = 0; i < n; ++i, ++oneOff) {
            auto r = request("192.0.2.1:1", std::string(4000, 'a') + std::to_string(oneOff),
                             std::string(3000, '9') + std::to_string(oneOff));
            // Gives each session and state a later expiry than the one before, so that which
            // lapses first is well defined. All the rounds together take seconds on this clock,
            // far below five minutes: sessions and states stay bounded by making room, not by
            // lapsing.
            clock.Advance(1ms);
            ASSERT_TRUE(small.TrackRedirect(&r, "/callback", 5));
            ASSERT_TRUE(small.CreateRegistrationSession(bg(), &user, &token));
            ASSERT_TRUE(small.SpendState(bg(), "nonce-" + std::to_string(oneOff), clock.Now() + 5min));
            ASSERT_TRUE(small.TakeToken(bg(), "signin:" + std::to_string(oneOff), Rate{1, 20}));
        }
    };
    flood(3000);
    const std::size_t tracksAtFirst = must(small.TrackCount());
    EXPECT_LE(tracksAtFirst, 640u);
    EXPECT_LE(must(small.SessionCount()), 64u);
    flood(2000);
    // Flat at the bound, not growing with the flood.
    EXPECT_EQ(must(small.TrackCount()), tracksAtFirst);
    EXPECT_LE(must(small.SessionCount()), 64u);
    // The store offers no count for spent states or buckets, so the tables are read directly,
    // which only postgres allows.
    if (pool) {
        for (const char* table : {"store_spent_states", "store_rate_buckets"}) {
            auto n = pool->QueryRow(bg(), fmt::format(R"(SELECT count(*) FROM "{}")", table));
            ASSERT_TRUE(n) << n.error().Message();
            EXPECT_LE(*n->Int64(0), std::string_view(table) == "store_spent_states" ? 64 : 640) << table;
        }
    }

    auto looping = request("198.51.100.7:1", std::string(4000, 'u'), std::string(3000, '7'));
    TrackResult last;
    // Each turn moves the clock by 100 rounds of 1 ms plus a second, so the hits lie 1.1 seconds
    // apart, well inside the window, and the fifth reaches the maximum of 5.
    for (int attempt = 0; attempt < 5; ++attempt) {
        flood(100);
        clock.Advance(1s);
        last = must(small.TrackRedirect(&looping, "/login", 5));
    }
    EXPECT_EQ(last.Attempts, 5);
    EXPECT_TRUE(last.MaxReached);
    // What the client wrote is kept only in part.
    ASSERT_TRUE(last.Track);
    // The 3000 bytes of address were cut to 64 and the 4000 of agent to 512 before being stored.
    EXPECT_EQ(last.Track->IP, std::string(kClientAddressBytes, '7'));
    EXPECT_EQ(last.Track->UserAgent, std::string(kTrackedUserAgentBytes, 'u'));
}

// A state spends once, on every instance; concurrent spends of one state let exactly
// one through; a mark lapses with the state it stands for.
TEST_P(StoreTest, StateIsSpentOnce) {
    const TimePoint lapses = clock.Now() + 5min;
    EXPECT_TRUE(must(store->SpendState(bg(), "nonce-a", lapses)));
    EXPECT_FALSE(must(store->SpendState(bg(), "nonce-a", lapses)));
    EXPECT_TRUE(must(store->SpendState(bg(), "nonce-b", lapses)));
    // A second memory store has maps of its own and would let the nonce through, so this is asked
    // of postgres only.
    if (GetParam() == Kind::Postgres) {
        EXPECT_FALSE(must(Instance()->SpendState(bg(), "nonce-a", lapses)));
    }

    std::atomic<int> through{0};
    std::vector<std::thread> racers;
    for (int i = 0; i < 8; ++i) {
        racers.emplace_back([&] {
            if (must(store->SpendState(bg(), "nonce-raced", lapses))) ++through;
        });
    }
    for (auto& t : racers) t.join();
    // All eight threads spend the same nonce. A backend that looked first and wrote afterwards
    // could let several through.
    EXPECT_EQ(through.load(), 1);

    clock.Advance(5min + 1s);
    // The lapsed mark gives way within the spend itself; no cleanup pass has to come first.
    EXPECT_TRUE(must(store->SpendState(bg(), "nonce-a", clock.Now() + 5min)));
    ASSERT_TRUE(store->Cleanup());
    EXPECT_FALSE(must(store->SpendState(bg(), "nonce-a", clock.Now() + 5min))) << "cleanup keeps live marks";
}

// A bucket of 3 refilled at one a second: 3 at once, then one a second; refusals take
// nothing and say when to come back; buckets do not share tokens.
TEST_P(StoreTest, TokenBucketsRefillAtTheirRate) {
    const Rate rate{1, 3};
    std::vector<bool> allowed;
    for (int i = 0; i < 4; ++i) allowed.push_back(must(store->TakeToken(bg(), "a", rate)).Allowed);
    EXPECT_THAT(allowed, ::testing::ElementsAre(true, true, true, false));
    // The clock has not moved, so the bucket stands at zero and a whole token is one second away.
    EXPECT_EQ(must(store->TakeToken(bg(), "a", rate)).RetryAfter, 1s);
    EXPECT_TRUE(must(store->TakeToken(bg(), "b", rate)).Allowed);

    // Adds 1.5 tokens to an empty bucket: the next take leaves 0.5, and the one after it is
    // refused.
    clock.Advance(1500ms);
    EXPECT_TRUE(must(store->TakeToken(bg(), "a", rate)).Allowed);
    auto refused = must(store->TakeToken(bg(), "a", rate));
    EXPECT_FALSE(refused.Allowed);
    EXPECT_EQ(refused.RetryAfter, 1s);  // half a token there: half a second, rounded up

    // An hour at one token a second would bring 3600, but the bucket stops at its burst of 3.
    clock.Advance(1h);  // never more than the burst
    allowed.clear();
    for (int i = 0; i < 4; ++i) allowed.push_back(must(store->TakeToken(bg(), "a", rate)).Allowed);
    EXPECT_THAT(allowed, ::testing::ElementsAre(true, true, true, false));

    // Concurrent takes share the burst exactly, on every instance.
    std::atomic<int> granted{0};
    std::vector<std::thread> takers;
    for (int i = 0; i < 8; ++i) {
        // The capture is evaluated in the test's own thread, so the instances are made one after
        // another, and each lives as long as its thread's closure. Under postgres the odd threads
        // get an instance of their own.
        takers.emplace_back([&, other = GetParam() == Kind::Postgres && i % 2 == 1 ? Instance() : nullptr] {
            Store& s = other ? *other : *store;
            for (int j = 0; j < 5; ++j) {
                // Eight threads with five takes each ask for 40 tokens against a burst of 10. The
                // clock stands still meanwhile, so no refill can add an eleventh.
                if (must(s.TakeToken(bg(), "shared", Rate{0.001, 10})).Allowed) ++granted;
            }
        });
    }
    for (auto& t : takers) t.join();
    EXPECT_EQ(granted.load(), 10);
}

TEST(ClientAddress, FollowsForwardedForThenRemoteAddress) {
    struct Case {
        std::string remote;
        std::string xff;
        std::string want;
    };
    // A forwarded address wins over the remote one; it is cut at the first comma and trimmed, but
    // not searched for a port, so an IPv6 address there stays whole. The remote address loses its
    // port only when it has the form of host and port.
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
    // A missing agent leaves its place empty, hence the two colons in a row.
    EXPECT_EQ(TrackKey(r, "/login"), "192.0.2.1::/login");
    auto longUA = request("192.0.2.1:1234", std::string(150, 'x'));
    EXPECT_EQ(TrackKey(longUA, "/p"), "192.0.2.1:" + std::string(100, 'x') + ":/p");
}

// Threads (and, for postgres, two instances) counting the same client at once:
// every count is handed out once.
TEST_P(StoreTest, ConcurrentHitsOnOneKeyAreEachCountedOnce) {
    // Makes 8000 hits for memory and 480 for postgres, where each hit is a trip to the database.
    const int threads = GetParam() == Kind::Memory ? 16 : 8;
    const int hits = GetParam() == Kind::Memory ? 500 : 60;
    std::vector<std::unique_ptr<Store>> instances;
    // The fixture's store pointer is null from here on, so sessions() and tracks() cannot be used
    // in the rest of this test.
    instances.push_back(std::move(store));
    if (GetParam() == Kind::Postgres) instances.push_back(Instance());
    auto r = request("192.0.2.1:1234");
    // One list per thread, sized before the threads start, so each thread appends to its own
    // without a lock.
    std::vector<std::vector<int>> seen(threads);
    // Hides the fixture's database pool of the same name for the rest of the test.
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) {
        pool.emplace_back([&, i] {
            Store& s = *instances[i % instances.size()];
            for (int n = 0; n < hits; ++n) {
                auto got = s.TrackRedirect(&r, "/login", 1 << 30);
                // A failed hit is recorded as -1, which sorts to the front and breaks the
                // comparison with 1 below.
                seen[i].push_back(got ? got->Attempts : -1);
            }
        });
    }
    for (auto& t : pool) t.join();
    std::vector<int> all;
    for (auto& v : seen) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), std::size_t(threads * hits));
    // Once sorted, the counts have to read 1, 2, 3 and so on: a lost update shows up as a repeated
    // number.
    for (int i = 0; i < threads * hits; ++i) ASSERT_EQ(all[i], i + 1) << "every count is handed out exactly once";
}

TEST_P(StoreTest, CleanupDropsOnlyLapsedEntriesAndIsIdempotent) {
    auto oldSession = must(store->CreateRegistrationSession(bg(), &user, &token));
    auto oldClient = request("192.0.2.1:1");
    hit(*store, oldClient, "/login");
    // The entries made here lapse at eight minutes, those made at the start lapse at five.
    clock.Set(3min);
    auto newSession = must(store->CreateRegistrationSession(bg(), &user, &token));
    auto newClient = request("192.0.2.2:1");
    hit(*store, newClient, "/login");

    clock.Set(5min);  // not yet before now
    ASSERT_TRUE(store->Cleanup());
    EXPECT_EQ(sessions(), 2u);
    EXPECT_EQ(tracks(), 2u);

    // Two instances cleaning at once, then again: the same two entries go, no more.
    clock.Set(6min);
    // Under postgres both passes work on the same tables at once; under memory the other store has
    // only its own empty maps to clean.
    auto other = Instance();
    std::thread t([&] { EXPECT_TRUE(other->Cleanup()); });
    ASSERT_TRUE(store->Cleanup());
    t.join();
    ASSERT_TRUE(store->Cleanup());
    EXPECT_EQ(sessions(), 1u);
    EXPECT_EQ(tracks(), 1u);
    EXPECT_TRUE(must(store->GetRegistrationSession(bg(), newSession)));
    // The surviving track was kept with its count, so this hit is its second and not a first.
    EXPECT_EQ(hit(*store, newClient, "/login"), 2);
}

// What one instance stores, another finds; a clear on one is seen by the other.
TEST_P(StoreTest, InstancesShareTheRecords) {
    if (GetParam() == Kind::Memory) GTEST_SKIP() << "memory is per process by design";
    auto other = Instance();
    auto id = must(store->CreateRegistrationSession(bg(), &user, &token));
    auto found = must(other->GetRegistrationSession(bg(), id));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->DiscordUser.ID, user.ID);

    auto r = request("192.0.2.1:1");
    EXPECT_EQ(hit(*store, r, "/login"), 1);
    // The count goes on from the hit made through the first instance, so neither keeps a private
    // number.
    EXPECT_EQ(hit(*other, r, "/login"), 2);
    EXPECT_EQ(hit(*store, r, "/login"), 3);
    ASSERT_TRUE(other->ClearRedirectTrack(&r, "/login"));
    EXPECT_EQ(hit(*store, r, "/login"), 1);
}

TEST_P(StoreTest, CleanupRunsPeriodicallyAndStops) {
    // The 10 ms are real time, while the time by which entries lapse is still the fixture's clock.
    auto s = NewStore(options(clock.Func(), MakeBackend(), 10ms));
    ASSERT_TRUE(s->CreateRegistrationSession(bg(), &user, &token));
    // Puts the session past its five minutes, so the next pass finds it lapsed. The loop below
    // waits up to five seconds for that.
    clock.Advance(10min);
    // Polled with a generous bound: only the task removes the entry here.
    for (int i = 0; i < 500 && must(s->SessionCount()) != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(must(s->SessionCount()), 0u);
    s->Stop();
    // The second call finds no thread left to join and returns.
    s->Stop();

    // Only the cleanup task has ended; the store goes on taking and serving records.
    ASSERT_TRUE(s->CreateRegistrationSession(bg(), &user, &token));
    clock.Advance(10min);
    // Five cleanup periods, enough for a task still running to have removed the entry. The count
    // includes it although it has lapsed.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(must(s->SessionCount()), 1u) << "no cleanup after Stop";
}

// With the database gone every operation fails, and says so, instead of reporting
// "no session" or a count of nothing; the failed cleanup pass is reported.
TEST(PostgresStore, FailuresAreErrorsNotAnswers) {
    // The pool connects through this relay, so the test can cut the connection while the database
    // keeps its records.
    auto relayed = pg::testing::StartScratchRelay();
    ASSERT_TRUE(relayed) << relayed.error().Message();
    auto& relay = relayed->Proxy;
    auto pool = pg::Pool::Open(relayed->ConnInfo);
    ASSERT_TRUE(pool) << pool.error().Message();
    ASSERT_TRUE((*pool)->Exec(bg(), postgres::kCreateTables));
    ASSERT_TRUE((*pool)->Exec(bg(), postgres::kCreateLimitTables));

    // Atomic because the callback runs on the store's cleanup thread, and declared before the
    // store so that it is still there for the last call.
    std::atomic<int> reported{0};
    // A null clock makes the store read the system clock, so the session made below stays valid
    // for five real minutes, longer than the outage.
    Options o = options(nullptr, NewPostgresBackend(*pool), 10ms);
    o.onCleanupError = [&](const errors::Error&) { ++reported; };
    Store s(std::move(o));
    discord::User user = makeUser("1", "u");
    discord::Token token = makeToken("a");
    auto id = must(s.CreateRegistrationSession(bg(), &user, &token));
    auto r = request("192.0.2.1:1");

    relay->Stop();
    EXPECT_FALSE(s.CreateRegistrationSession(bg(), &user, &token));
    // False here means that the call failed. A session that was merely not found would be a
    // success holding an empty optional, and this check would not pass.
    EXPECT_FALSE(s.GetRegistrationSession(bg(), id));
    EXPECT_FALSE(s.TrackRedirect(&r, "/login", 5));
    EXPECT_FALSE(s.ClearRedirectTrack(&r, "/login"));
    EXPECT_FALSE(s.SpendState(bg(), "nonce", std::chrono::system_clock::now() + 5min));
    EXPECT_FALSE(s.TakeToken(bg(), "bucket", Rate{1, 1}));
    // Waits up to five seconds for a pass to fail and be reported.
    for (int i = 0; i < 500 && reported == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GT(reported.load(), 0);

    ASSERT_TRUE(relay->Resume());
    // The pool replaces the broken connections by itself.
    errors::Result<std::optional<RegistrationSession>> back = errors::Fail(errors::New("not tried"));
    // The assignment inside the condition keeps the last result for the checks below. The first
    // tries may still meet a broken connection, so up to 20 are made, 50 ms apart.
    for (int i = 0; i < 20 && !(back = s.GetRegistrationSession(bg(), id)); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(back) << back.error().Message();
    // The check above covers the call, this one the session inside: it was stored before the cut
    // and is still found.
    EXPECT_TRUE(*back);
}

}  // namespace
}  // namespace store
