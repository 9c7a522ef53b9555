// Request handlers wait for PostgreSQL on fibers: with one I/O thread, requests held at the
// database leave the thread free for the others.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/http/server.hpp"
#include "platform/http/testing_test.hpp"
#include "platform/pg/pg.hpp"
#include "platform/pg/testing.hpp"

namespace http {
namespace {

using namespace std::chrono_literals;
using testing::RawConn;

// Fails the test without stopping it and returns null, since a fatal assertion cannot be used in a
// function that returns a value. Callers assert the pointer before using it.
std::shared_ptr<pg::Pool> openPool(const std::string& conninfo, int maxConns) {
    auto p = pg::Pool::Open(conninfo, pg::PoolOptions{.MaxConns = maxConns});
    if (!p) ADD_FAILURE() << p.error().Message();
    return p ? *p : nullptr;
}

// The test's own transaction holds a lock that the /held requests ask for, so they stay unanswered
// until it commits. Whatever is answered before that shows that the single I/O thread was not
// blocked by them.
TEST(RequestFibers, WaitsOnTheDatabaseLeaveTheThreadFree) {
    auto conninfo = pg::testing::ScratchConnInfo();
    ASSERT_TRUE(conninfo) << conninfo.error().Message();
    // Three connections for six requests: three wait at the server for the test's lock, three
    // for a connection. Statements with a deadline have a pool of their own.
    auto held = openPool(*conninfo, 3), timed = openPool(*conninfo, 1), admin = openPool(*conninfo, 2);
    ASSERT_TRUE(held && timed && admin);
    auto lock = admin->Begin(context::Background());
    ASSERT_TRUE(lock) << lock.error().Message();
    // Held until the transaction ends. The handlers ask for the same key in shared mode, which
    // conflicts with this exclusive lock but not among themselves, so one commit lets them all
    // through.
    ASSERT_TRUE(lock->Exec("SELECT pg_advisory_xact_lock(4242)"));

    ServerOptions o;
    o.threads = 1;

    o.handler = [&](ResponseWriter& w, const Request& r) {
        if (r.url.path == "/held") {
            auto row = held->QueryRow(r.ctx, "SELECT 'released' FROM pg_advisory_xact_lock_shared(4242)");
            (void)w.Write(row ? std::string(row->Text(0)) : row.error().Message());
        } else if (r.url.path == "/deadline") {
            context::ScopedCancel limited(context::WithTimeout(r.ctx, 300ms));
            // The sleep is a hundred times the 300ms deadline, so an early answer can only come
            // from the deadline.
            auto res = timed->Exec(limited.ctx(), "SELECT pg_sleep(30)");
            (void)w.Write(res ? "slept" : res.error().Message());
        } else {
            (void)w.Write("free");
        }
    };
    // Declared after the pools and the options, so it is destroyed before the objects the handler
    // captures by reference.
    testing::TestServer ts(o);

    constexpr int kHeld = 6;
    std::vector<std::unique_ptr<RawConn>> waiting;
    for (int i = 0; i < kHeld; ++i) {
        waiting.push_back(std::make_unique<RawConn>(ts.port()));
        ASSERT_TRUE(waiting.back()->Send("GET /held HTTP/1.1\r\nHost: t\r\n\r\n"));
    }
    auto waitingAtTheLock = [&] {
        // pg_locks covers the whole cluster, hence the database filter. A one-argument advisory
        // key has its low 32 bits in objid, so 4242 appears there whole. A failed query gives -1,
        // which matches no expected count.
        auto n = admin->QueryRow(
            context::Background(),
            "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND objid = 4242 AND NOT granted "
            "AND database = (SELECT oid FROM pg_database WHERE datname = current_database())");
        return n ? *n->Int64(0) : -1;
    };
    // Polls for about five seconds at most and leaves early once three requests are at the lock
    // and 6 - 3 = 3 are queued at the pool. Running out of time is reported by the expectations
    // below.
    for (int i = 0; i < 250 && (waitingAtTheLock() < 3 || held->Stats().Waiting < kHeld - 3); ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(waitingAtTheLock(), 3);
    EXPECT_EQ(held->Stats().Waiting, kHeld - 3) << "the others wait for a connection";

    {  // meanwhile the thread answers other requests
        RawConn c(ts.port());
        ASSERT_TRUE(c.Send("GET /free HTTP/1.1\r\nHost: t\r\n\r\n"));
        // The lock is still held here, so this answer cannot be owed to the held requests having
        // finished.
        auto r = c.ReadResponse(3s);
        ASSERT_TRUE(r) << "a request held at the database stopped the server";
        EXPECT_EQ(r->body, "free");
    }
    {  // a statement past its deadline is still cancelled at the server
        RawConn c(ts.port());
        auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(c.Send("GET /deadline HTTP/1.1\r\nHost: t\r\n\r\n"));
        auto r = c.ReadResponse(10s);
        ASSERT_TRUE(r);
        EXPECT_NE(r->body.find("deadline exceeded"), std::string::npos) << r->body;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        // The backend reports itself idle just after its answer.
        std::int64_t running = -1;
        // Starting from -1 makes the first check run at once, without a sleep. The state has to be
        // tested as well as the text, because an idle backend still shows its last query.
        for (int i = 0; i < 100 && running != 0; ++i) {
            if (i > 0) std::this_thread::sleep_for(20ms);
            auto n = admin->QueryRow(context::Background(),
                                     "SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(30)' "
                                     "AND state = 'active'");
            ASSERT_TRUE(n) << n.error().Message();
            running = *n->Int64(0);
        }
        EXPECT_EQ(running, 0) << "the statement still runs";
    }

    // Frees the three at the lock. Their connections then go to the three still queued, which find
    // the lock free, so all six answer the same.
    ASSERT_TRUE(lock->Commit());
    for (auto& c : waiting) {
        auto r = c->ReadResponse(10s);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "released");
    }
}

// Connections released together go to the waiters in the order they came, each taken off the list
// at once: no waiter sleeps while a connection lies idle.
TEST(RequestFibers, ReleasedConnectionsGoToTheWaitersInOrder) {
    auto conninfo = pg::testing::ScratchConnInfo();
    ASSERT_TRUE(conninfo) << conninfo.error().Message();
    auto admin = openPool(*conninfo, 2), gate = openPool(*conninfo, 1);
    ASSERT_TRUE(admin && gate);
    for (int waiters : {2, 8}) {
        SCOPED_TRACE(fmt::format("{} waiters", waiters));
        auto pool = openPool(*conninfo, waiters);
        ASSERT_TRUE(pool);
        std::mutex mu;
        std::vector<std::pair<int, std::chrono::steady_clock::time_point>> got;  // waiter, when
        ServerOptions o;
        o.threads = 1;
        o.handler = [&](ResponseWriter& w, const Request& r) {
            if (r.url.path == "/hold") {
                // Takes every connection and, once the test lets its lock go, gives them all back
                // before any waiter runs.
                std::vector<pg::Tx> held;
                for (int i = 0; i < waiters; ++i) {
                    auto tx = pool->Begin(r.ctx);
                    if (!tx) return (void)w.Write(tx.error().Message());
                    held.push_back(std::move(*tx));
                }
                auto opened = gate->Exec(r.ctx, "SELECT pg_advisory_xact_lock_shared(4343)");
                for (auto& tx : held) (void)tx.Commit();
                return (void)w.Write(opened ? "held" : opened.error().Message());
            }
            auto tx = pool->Begin(r.ctx);
            if (!tx) return (void)w.Write(tx.error().Message());
            {
                std::lock_guard lk(mu);
                got.emplace_back(std::stoi(r.url.rawQuery.substr(2)), std::chrono::steady_clock::now());
            }
            // Keeps its connection until every waiter has one.
            auto kept = tx->Exec("SELECT pg_advisory_xact_lock_shared(4344)");
            (void)w.Write(kept ? "got" : kept.error().Message());
        };
        testing::TestServer ts(o);
        auto settled = [](auto done) {
            for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(1ms);
            return done();
        };

        std::vector<std::chrono::steady_clock::duration> gaps;
        for (int round = 0; round < 16; ++round) {
            SCOPED_TRACE(fmt::format("round {}", round));
            got.clear();
            auto lock = admin->Begin(context::Background()), keep = admin->Begin(context::Background());
            ASSERT_TRUE(lock && keep);
            ASSERT_TRUE(lock->Exec("SELECT pg_advisory_xact_lock(4343)"));
            ASSERT_TRUE(keep->Exec("SELECT pg_advisory_xact_lock(4344)"));
            RawConn holder(ts.port());
            ASSERT_TRUE(holder.Send("GET /hold HTTP/1.1\r\nHost: t\r\n\r\n"));
            ASSERT_TRUE(settled([&] { return pool->Stats().Open == waiters && pool->Stats().Idle == 0; }));
            std::vector<std::unique_ptr<RawConn>> conns;
            for (int i = 0; i < waiters; ++i) {  // one at a time, so that the order they wait in is known
                conns.push_back(std::make_unique<RawConn>(ts.port()));
                ASSERT_TRUE(conns.back()->Send(fmt::format("GET /wait?i={} HTTP/1.1\r\nHost: t\r\n\r\n", i)));
                ASSERT_TRUE(settled([&] { return pool->Stats().Waiting == i + 1; }));
            }
            ASSERT_TRUE(lock->Commit());
            ASSERT_TRUE(settled([&] {
                std::lock_guard lk(mu);
                return got.size() == static_cast<std::size_t>(waiters);
            }));
            ASSERT_TRUE(keep->Commit());
            auto held = holder.ReadResponse(10s);
            ASSERT_TRUE(held);
            EXPECT_EQ(held->body, "held");
            for (auto& c : conns) {
                auto r = c->ReadResponse(10s);
                ASSERT_TRUE(r);
                EXPECT_EQ(r->body, "got");
            }
            std::lock_guard lk(mu);
            ASSERT_EQ(got.size(), static_cast<std::size_t>(waiters));
            for (int i = 0; i < waiters; ++i) EXPECT_EQ(got[i].first, i) << "handed out out of order";
            gaps.push_back(got.back().second - got.front().second);
        }
        // The median round: a busy machine delays a round now and then, while a waiter that
        // sleeps with a connection idle (a wake-up slice of 50 ms) delays most rounds.
        std::sort(gaps.begin(), gaps.end());
        EXPECT_LT(gaps[gaps.size() / 2], 20ms) << "a waiter slept while a connection was idle";
    }
}

}  // namespace
}  // namespace http
