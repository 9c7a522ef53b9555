#include "platform/pg/pg.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/fiber/fiber.hpp"
#include "platform/pg/testing.hpp"

namespace {

using namespace std::chrono_literals;

// The name lookups of this process pass through `getaddrinfo` below: a test can slow the
// lookups of one name and see on which threads they run, or have a name be unknown.
struct Lookups {
    std::mutex mu;
    std::string slow;  // looked up after `delay`
    std::chrono::milliseconds delay{0};
    std::string unknown;                   // answered "unknown" without a lookup
    std::vector<std::thread::id> threads;  // where `slow` was looked up
};
Lookups& lookups() {
    static Lookups l;
    return l;
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
    using Real = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "getaddrinfo"));
    auto& l = lookups();
    std::chrono::milliseconds delay{0};
    if (node) {
        std::lock_guard lk(l.mu);
        if (!l.unknown.empty() && l.unknown == node) return EAI_NONAME;
        if (!l.slow.empty() && l.slow == node) {
            l.threads.push_back(std::this_thread::get_id());
            delay = l.delay;
        }
    }
    std::this_thread::sleep_for(delay);
    return real(node, service, hints, res);
}

namespace {

std::shared_ptr<pg::Pool> scratchPool(pg::PoolOptions opts = {}) {
    auto p = pg::testing::ScratchPool(opts);
    if (!p) ADD_FAILURE() << p.error().Message();
    return p ? *p : nullptr;
}

context::Context bg() { return context::Background(); }

// One loop for the fibers of every test, on a thread of its own, for as long as the tests run:
// pooled connections outlive a test's fibers. Started by the first test that needs it (a death
// test's child must not inherit a running thread it cannot join) and joined after the last test.
class FiberLoop : public ::testing::Environment {
  public:
    void TearDown() override {
        if (!thread_.joinable()) return;
        loop_.Stop();
        thread_.join();
    }
    fiber::Loop& loop() {
        std::call_once(started_, [this] { thread_ = std::thread([this] { loop_.Run(); }); });
        return loop_;
    }

  private:
    fiber::Loop loop_;
    std::once_flag started_;
    std::thread thread_;
};
auto* const fiberLoop = static_cast<FiberLoop*>(::testing::AddGlobalTestEnvironment(new FiberLoop));

// Runs the bodies on fibers of that loop until every one has ended.
void onFibers(std::vector<std::function<void()>> bodies) {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t left = bodies.size();
    for (auto& b : bodies) {
        fiberLoop->loop().Spawn([&, b = std::move(b)] {
            b();
            std::lock_guard lk(mu);
            if (--left == 0) cv.notify_all();
        });
    }
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return left == 0; });
}

std::int64_t backendPID(pg::Tx& tx) {
    auto row = tx.QueryRow("SELECT pg_backend_pid()");
    EXPECT_TRUE(row) << row.error().Message();
    return row ? *row->Int64(0) : 0;
}

// Ends a backend from another session and waits until the server has let it go.
void terminate(std::int64_t pid) {
    auto admin = scratchPool();
    ASSERT_TRUE(admin);
    auto r = admin->Exec(bg(), "SELECT pg_terminate_backend($1)", {pid});
    ASSERT_TRUE(r) << r.error().Message();
    for (int i = 0; i < 200; ++i) {
        auto left = admin->QueryRow(bg(), "SELECT count(*) FROM pg_stat_activity WHERE pid = $1", {pid});
        ASSERT_TRUE(left) << left.error().Message();
        if (*left->Int64(0) == 0) return;
        std::this_thread::sleep_for(10ms);
    }
    FAIL() << "backend " << pid << " still there";
}

TEST(Pool, StatementsTakeValuesAsParameters) {
    auto pool = scratchPool();
    ASSERT_TRUE(pool);
    ASSERT_TRUE(pool->Exec(bg(), "CREATE TABLE params (id BIGSERIAL PRIMARY KEY, name TEXT, n BIGINT, ok BOOLEAN)"));

    auto tx = pool->Begin(bg());
    ASSERT_TRUE(tx) << tx.error().Message();
    const std::string hostile = "x'); DROP TABLE params; --";
    auto ins = tx->Exec("INSERT INTO params (name, n, ok) VALUES ($1, $2, $3), ($4, $5, $6)",
                        {hostile, std::int64_t{-7}, true, nullptr, nullptr, false});
    ASSERT_TRUE(ins) << ins.error().Message();
    EXPECT_EQ(ins->RowsAffected(), 2);
    ASSERT_TRUE(tx->Commit());

    auto rows = pool->Exec(bg(), "SELECT id, name, n, ok FROM params ORDER BY id");
    ASSERT_TRUE(rows) << rows.error().Message();
    ASSERT_EQ(rows->Size(), 2);
    EXPECT_EQ(rows->ColumnIndex("ok"), 3);

    std::int64_t id;
    std::string name;
    std::int64_t n;
    bool ok;
    ASSERT_TRUE((*rows)[0].Scan(id, name, n, ok));
    EXPECT_EQ(name, hostile);
    EXPECT_EQ(n, -7);
    EXPECT_TRUE(ok);

    std::optional<std::string> maybeName;
    std::optional<std::int64_t> maybeN;
    ASSERT_TRUE((*rows)[1].Scan(id, maybeName, maybeN, ok));
    EXPECT_FALSE(maybeName);
    EXPECT_FALSE(maybeN);

    // A value the text protocol would cut short is refused, not shortened.
    auto nul = pool->Exec(bg(), "SELECT $1::text", {std::string("ab\0c", 4)});
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().Message(), "pg: parameter $1 contains a NUL byte");

    // A NULL into a plain variable, and a column count that does not match, are errors.
    auto st = (*rows)[1].Scan(id, name, n, ok);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find("NULL"), std::string::npos) << st.error().Message();
    EXPECT_FALSE((*rows)[0].Scan(id, name));
}

TEST(Pool, NoRowsIsRecognisable) {
    auto pool = scratchPool();
    ASSERT_TRUE(pool);
    auto tx = pool->Begin(bg());
    ASSERT_TRUE(tx) << tx.error().Message();
    auto none = tx->QueryRow("SELECT 1 WHERE false");
    ASSERT_FALSE(none);
    EXPECT_TRUE(pg::IsNoRows(none.error()));
    EXPECT_TRUE(pg::IsNoRows(errors::Wrap(none.error(), "tx.Select")));

    auto broken = tx->QueryRow("SELECT * FROM no_such_table");
    ASSERT_FALSE(broken);
    EXPECT_FALSE(pg::IsNoRows(broken.error()));
    EXPECT_EQ(pg::SQLState(broken.error()), "42P01");
    EXPECT_NE(broken.error().Message().find("no_such_table"), std::string::npos) << broken.error().Message();
}

TEST(Tx, CommitOnceRollbackOtherwise) {
    auto pool = scratchPool();
    ASSERT_TRUE(pool);
    ASSERT_TRUE(pool->Exec(bg(), "CREATE TABLE life (v TEXT UNIQUE)"));
    auto count = [&](const std::string& v) {
        auto r = pool->QueryRow(bg(), "SELECT count(*) FROM life WHERE v = $1", {v});
        EXPECT_TRUE(r) << r.error().Message();
        return r ? *r->Int64(0) : -1;
    };

    {  // committed
        auto tx = pool->Begin(bg());
        ASSERT_TRUE(tx);
        ASSERT_TRUE(tx->Exec("INSERT INTO life VALUES ($1)", {"kept"}));
        ASSERT_TRUE(tx->Commit());
        EXPECT_FALSE(tx->Active());
        auto again = tx->Commit();
        ASSERT_FALSE(again);
        EXPECT_NE(again.error().Message().find("already ended"), std::string::npos);
        EXPECT_TRUE(tx->Rollback()) << "a rollback after the commit does nothing";
        EXPECT_FALSE(tx->Exec("SELECT 1"));
    }
    EXPECT_EQ(count("kept"), 1);

    {  // left without commit: the destructor rolls back
        auto tx = pool->Begin(bg());
        ASSERT_TRUE(tx);
        ASSERT_TRUE(tx->Exec("INSERT INTO life VALUES ($1)", {"dropped"}));
    }
    EXPECT_EQ(count("dropped"), 0);

    {  // a failed statement dooms the transaction: the commit says so
        auto tx = pool->Begin(bg());
        ASSERT_TRUE(tx);
        ASSERT_TRUE(tx->Exec("INSERT INTO life VALUES ($1)", {"doomed"}));
        auto dup = tx->Exec("INSERT INTO life VALUES ($1)", {"kept"});
        ASSERT_FALSE(dup);
        EXPECT_TRUE(pg::IsUniqueViolation(dup.error())) << dup.error().Message();
        auto st = tx->Commit();
        ASSERT_FALSE(st);
        EXPECT_NE(st.error().Message().find("rolled back"), std::string::npos) << st.error().Message();
    }
    EXPECT_EQ(count("doomed"), 0);

    // The first statement failing, whichever way it travels, dooms the transaction too.
    static const pg::Statement broken("SELEC 1");
    struct First {
        const char* name;
        std::function<errors::Result<pg::Rows>(pg::Tx&)> run;
    } firsts[] = {
        {"script", [](pg::Tx& tx) { return tx.Exec("INSERT INTO life VALUES ('kept')"); }},
        {"with arguments", [](pg::Tx& tx) { return tx.Exec("INSERT INTO life VALUES ($1)", {"kept"}); }},
        {"prepared", [](pg::Tx& tx) { return tx.Exec(broken); }},
    };
    for (auto& f : firsts) {
        auto tx = pool->Begin(bg());
        ASSERT_TRUE(tx);
        auto r = f.run(*tx);
        ASSERT_FALSE(r) << f.name;
        auto after = tx->Exec("INSERT INTO life VALUES ($1)", {"after"});
        ASSERT_FALSE(after) << f.name << ": statements after a failure must not run on their own";
        EXPECT_EQ(pg::SQLState(after.error()), "25P02") << after.error().Message();
        auto st = tx->Commit();
        ASSERT_FALSE(st) << f.name;
    }
    EXPECT_EQ(count("after"), 0);

    // The connection went back clean each time and is reused.
    auto stats = pool->Stats();
    EXPECT_EQ(stats.Open, 1);
    EXPECT_EQ(stats.Idle, 1);
}

TEST(Tx, DeferredStatementsTravelWithTheNextOne) {
    auto pool = scratchPool(pg::PoolOptions{.MaxConns = 2});
    ASSERT_TRUE(pool);
    ASSERT_TRUE(pool->Exec(bg(), "CREATE TABLE later (v TEXT UNIQUE)"));
    static const pg::Statement insert("INSERT INTO later VALUES ($1)");
    static const pg::Statement count("SELECT count(*) FROM later WHERE v = $1");
    auto stored = [&](const std::string& v) {
        auto r = pool->QueryRow(bg(), "SELECT count(*) FROM later WHERE v = $1", {v});
        EXPECT_TRUE(r) << r.error().Message();
        return r ? *r->Int64(0) : -1;
    };

    {  // runs before the statement it travels with, in order, inside the transaction
        auto tx = pool->BeginLazy(bg());
        auto first = tx.Defer(insert, {"a"});
        auto seen = tx.Defer(count, {"a"});
        auto row = tx.QueryRow(count, {"a"});
        ASSERT_TRUE(row) << row.error().Message();
        EXPECT_EQ(*row->Int64(0), 1);
        auto s = tx.Take(seen);
        ASSERT_TRUE(s) << s.error().Message();
        EXPECT_EQ(*(*s)[0].Int64(0), 1);
        EXPECT_TRUE(tx.Take(first));
        EXPECT_FALSE(tx.Take(first)) << "rows are handed out once";
        EXPECT_EQ(stored("a"), 0) << "not committed yet";
        ASSERT_TRUE(tx.Commit());
    }
    EXPECT_EQ(stored("a"), 1);

    {  // taken alone, it is sent alone; a commit sends what is still queued
        auto tx = pool->BeginLazy(bg());
        auto alone = tx.Defer(count, {"a"});
        auto r = tx.Take(alone);
        ASSERT_TRUE(r) << r.error().Message();
        EXPECT_EQ(*(*r)[0].Int64(0), 1);
        tx.Defer(insert, {"at commit"});
        ASSERT_TRUE(tx.Commit());
    }
    EXPECT_EQ(stored("at commit"), 1);

    {  // a rollback drops it unsent
        auto tx = pool->BeginLazy(bg());
        auto dropped = tx.Defer(insert, {"dropped"});
        ASSERT_TRUE(tx.Rollback());
        auto r = tx.Take(dropped);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().Message().find("rolled back"), std::string::npos) << r.error().Message();
    }
    EXPECT_EQ(stored("dropped"), 0);

    {  // its failure dooms what travels with it
        auto tx = pool->BeginLazy(bg());
        auto dup = tx.Defer(insert, {"a"});
        auto after = tx.Exec(insert, {"after"});
        ASSERT_FALSE(after);
        auto d = tx.Take(dup);
        ASSERT_FALSE(d);
        EXPECT_TRUE(pg::IsUniqueViolation(d.error())) << d.error().Message();
        EXPECT_FALSE(tx.Commit());
    }
    EXPECT_EQ(stored("after"), 0);
    auto stats = pool->Stats();
    EXPECT_EQ(stats.Idle, stats.Open) << "the connections went back clean";
}

TEST(Tx, CommitTravelsWithTheNextStatement) {
    auto pool = scratchPool(pg::PoolOptions{.MaxConns = 2});
    ASSERT_TRUE(pool);
    ASSERT_TRUE(pool->Exec(bg(), "CREATE TABLE travel (v TEXT UNIQUE)"));
    static const pg::Statement insert("INSERT INTO travel VALUES ($1)");
    auto stored = [&](const std::string& v) {
        auto r = pool->QueryRow(bg(), "SELECT count(*) FROM travel WHERE v = $1", {v});
        EXPECT_TRUE(r) << r.error().Message();
        return r ? *r->Int64(0) : -1;
    };
    auto clean = [&] {
        auto stats = pool->Stats();
        EXPECT_EQ(stats.Idle, stats.Open) << "the connections went back clean";
    };

    {  // committed (deferred statements too) once the statement is back; what follows is a new transaction
        auto tx = pool->BeginLazy(bg());
        tx.Defer(insert, {"deferred"});
        tx.CommitWithNext();
        ASSERT_TRUE(tx.Exec(insert, {"with commit"}));
        EXPECT_EQ(stored("deferred"), 1);
        EXPECT_EQ(stored("with commit"), 1);
        clean();
        ASSERT_TRUE(tx.Exec(insert, {"after"}));
        EXPECT_EQ(stored("after"), 0) << "not committed yet";
        ASSERT_TRUE(tx.Commit());
        EXPECT_EQ(stored("after"), 1);
    }
    {  // a failing statement rolls back what it travelled with, and Commit says so
        auto tx = pool->BeginLazy(bg());
        ASSERT_TRUE(tx.Exec(insert, {"lost"}));
        tx.CommitWithNext();
        auto dup = tx.Exec(insert, {"deferred"});
        ASSERT_FALSE(dup);
        EXPECT_TRUE(pg::IsUniqueViolation(dup.error())) << dup.error().Message();
        clean();
        auto st = tx.Commit();
        ASSERT_FALSE(st);
        EXPECT_NE(st.error().Message().find("commit"), std::string::npos) << st.error().Message();
        EXPECT_FALSE(tx.Commit()) << "once";
    }
    EXPECT_EQ(stored("lost"), 0);
    {  // nothing ran: the later Commit commits as usual
        auto tx = pool->BeginLazy(bg());
        tx.Defer(insert, {"at commit"});
        tx.CommitWithNext();
        ASSERT_TRUE(tx.Commit());
    }
    EXPECT_EQ(stored("at commit"), 1);
    clean();
}

TEST(Tx, PreparedStatementsArePreparedOncePerConnection) {
    auto pool = scratchPool(pg::PoolOptions{.MaxConns = 1});
    ASSERT_TRUE(pool);
    static const pg::Statement add("SELECT $1::bigint + $2::bigint");
    for (int i = 0; i < 3; ++i) {
        auto tx = pool->Begin(bg());
        ASSERT_TRUE(tx) << tx.error().Message();
        auto row = tx->QueryRow(add, {i, 40});
        ASSERT_TRUE(row) << row.error().Message();
        EXPECT_EQ(*row->Int64(0), i + 40);
        auto prepared = tx->QueryRow("SELECT count(*) FROM pg_prepared_statements WHERE name = $1", {add.Name()});
        ASSERT_TRUE(prepared) << prepared.error().Message();
        EXPECT_EQ(*prepared->Int64(0), 1);
        if (i == 1) continue;  // rolled back: the statement stays prepared
        ASSERT_TRUE(tx->Commit());
    }
}

TEST(Tx, StatementPastTheDeadlineIsCancelledAtTheServer) {
    auto pool = scratchPool();
    ASSERT_TRUE(pool);
    // Long enough for connecting and the first statement on a busy machine.
    auto [ctx, cancel] = context::WithTimeout(bg(), 1500ms);
    auto tx = pool->Begin(ctx);
    ASSERT_TRUE(tx) << tx.error().Message();
    auto pid = backendPID(*tx);

    auto started = std::chrono::steady_clock::now();
    auto slow = tx->Exec("SELECT pg_sleep(30)");
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(slow);
    EXPECT_TRUE(context::IsDeadlineExceeded(slow.error()));
    EXPECT_NE(slow.error().Message().find("deadline"), std::string::npos) << slow.error().Message();
    EXPECT_LT(took, 10s);

    // The server is no longer running it.
    auto admin = scratchPool();
    ASSERT_TRUE(admin);
    auto state =
        admin->QueryRow(bg(), "SELECT count(*) FROM pg_stat_activity WHERE pid = $1 AND state = 'active'", {pid});
    ASSERT_TRUE(state) << state.error().Message();
    EXPECT_EQ(*state->Int64(0), 0);

    // Later statements of the transaction fail at once; the rollback still works.
    EXPECT_TRUE(context::IsDeadlineExceeded(tx->Exec("SELECT 1").error()));
    EXPECT_TRUE(tx->Rollback());
    cancel();
    EXPECT_EQ(pool->Stats().Idle, 1) << "the connection survives the cancel";
}

// Destroying an unfinished transaction sends its ROLLBACK without waiting for the answer;
// the server ends the transaction at once and the next user of the connection reads the answer.
TEST(Tx, DestroyedTransactionRollsBackWithoutWaiting) {
    auto relayed = pg::testing::StartScratchRelay();
    ASSERT_TRUE(relayed) << relayed.error().Message();
    auto pool = pg::Pool::Open(relayed->ConnInfo, pg::PoolOptions{.MaxConns = 1});
    ASSERT_TRUE(pool) << pool.error().Message();
    auto admin = scratchPool();
    ASSERT_TRUE(admin);
    ASSERT_TRUE((*pool)->Exec(bg(), "CREATE TABLE dropped (v TEXT)"));
    std::int64_t pid;
    {
        auto tx = (*pool)->Begin(bg());
        ASSERT_TRUE(tx) << tx.error().Message();
        pid = backendPID(*tx);
        ASSERT_TRUE(tx->Exec("INSERT INTO dropped VALUES ('x')"));
        ASSERT_TRUE(tx->Exec("SELECT pg_advisory_xact_lock(4545)"));
    }
    // The lock went with the transaction, though no one has taken the connection since.
    bool free = false;
    for (int i = 0; i < 100 && !free; ++i) {
        if (i > 0) std::this_thread::sleep_for(10ms);
        auto got = admin->QueryRow(bg(), "SELECT pg_try_advisory_lock(4545)");
        ASSERT_TRUE(got) << got.error().Message();
        free = *got->Bool(0);
    }
    EXPECT_TRUE(free) << "the transaction is still open at the server";
    {
        auto tx = (*pool)->Begin(bg());
        ASSERT_TRUE(tx) << tx.error().Message();
        EXPECT_EQ(backendPID(*tx), pid) << "the connection is reused";
        auto n = tx->QueryRow("SELECT count(*) FROM dropped");
        ASSERT_TRUE(n) << n.error().Message();
        EXPECT_EQ(*n->Int64(0), 0);
        ASSERT_TRUE(tx->Commit());
    }

    // With the server silent, the destructor still returns at once.
    auto tx = (*pool)->Begin(bg());
    ASSERT_TRUE(tx) << tx.error().Message();
    ASSERT_TRUE(tx->Exec("INSERT INTO dropped VALUES ('y')"));
    relayed->Proxy->Stall();
    auto started = std::chrono::steady_clock::now();
    { pg::Tx gone = std::move(*tx); }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 100ms);
}

// A database that stops answering holds neither the loop's thread (its other fibers go on)
// nor the request past its deadline and the cancel's grace.
TEST(Pool, SilentDatabaseLeavesTheLoopFree) {
    auto relayed = pg::testing::StartScratchRelay();
    ASSERT_TRUE(relayed) << relayed.error().Message();
    auto silent = pg::Pool::Open(relayed->ConnInfo, pg::PoolOptions{.MaxConns = 1});
    ASSERT_TRUE(silent) << silent.error().Message();
    ASSERT_TRUE((*silent)->Exec(bg(), "SELECT 1"));
    auto direct = scratchPool();
    ASSERT_TRUE(direct);
    relayed->Proxy->Stall();

    std::atomic<bool> done{false};
    std::chrono::steady_clock::duration took{}, longestGap{};
    int answered = 0;
    onFibers({[&] {
                  auto [ctx, cancel] = context::WithTimeout(bg(), 200ms);
                  auto started = std::chrono::steady_clock::now();
                  auto r = (*silent)->Exec(ctx, "SELECT 1");
                  took = std::chrono::steady_clock::now() - started;
                  done = true;
                  cancel();
                  EXPECT_FALSE(r);
              },
              [&] {
                  auto last = std::chrono::steady_clock::now();
                  while (!done) {
                      auto r = direct->Exec(bg(), "SELECT 1");
                      EXPECT_TRUE(r) << r.error().Message();
                      ++answered;
                      (void)fiber::Sleep(bg(), 20ms);
                      auto now = std::chrono::steady_clock::now();
                      longestGap = std::max(longestGap, now - last);
                      last = now;
                  }
              }});
    EXPECT_LT(took, 200ms + 5s + 1s) << "the deadline and the grace";
    EXPECT_GT(answered, 10);
    // A loop held by the silent query would stall for its whole wait (the deadline and the
    // grace, over 5 s); a busy or instrumented machine delays a 20 ms sleep by far less.
    EXPECT_LT(longestGap, 2s) << "the loop's thread was held";
}

TEST(Pool, HostNamesAreResolvedOffTheLoop) {
    auto settings = pg::testing::SettingsFromEnv();
    ASSERT_TRUE(settings) << settings.error().Message();
    auto db = pg::testing::ScratchDatabase();
    ASSERT_TRUE(db) << db.error().Message();
    auto named = [&](std::string host) {
        auto s = *settings;
        s.Host = std::move(host);
        auto pool = pg::Pool::Open(pg::testing::ConnInfo(s, *db), pg::PoolOptions{.MaxConns = 1});
        EXPECT_TRUE(pool) << pool.error().Message();
        return pool ? *pool : nullptr;
    };
    // localhost is in /etc/hosts: its lookup is slowed here, as a slow resolver would be.
    auto pool = named("localhost");
    ASSERT_TRUE(pool);
    {
        std::lock_guard lk(lookups().mu);
        lookups().slow = "localhost";
        lookups().delay = 600ms;
        lookups().threads.clear();
    }
    std::thread::id loopThread;
    std::atomic<bool> done{false};
    std::chrono::steady_clock::duration longestGap{};
    onFibers({[&] {
                  loopThread = std::this_thread::get_id();
                  (void)fiber::Sleep(bg(), 30ms);  // the other fiber is under way
                  auto r = pool->Exec(bg(), "SELECT 1");
                  EXPECT_TRUE(r) << r.error().Message();
                  done = true;
              },
              [&] {
                  auto last = std::chrono::steady_clock::now();
                  while (!done) {
                      (void)fiber::Sleep(bg(), 10ms);
                      auto now = std::chrono::steady_clock::now();
                      longestGap = std::max(longestGap, now - last);
                      last = now;
                  }
              }});
    std::vector<std::thread::id> threads;
    {
        std::lock_guard lk(lookups().mu);
        lookups().slow.clear();
        threads = lookups().threads;
    }
    ASSERT_FALSE(threads.empty()) << "localhost was never looked up";
    for (auto t : threads) EXPECT_NE(t, loopThread) << "looked up on the loop's thread";
    // Well below the lookup's 600 ms, well above a loaded (or sanitized) loop's own lateness.
    EXPECT_LT(longestGap, 400ms) << "the loop's thread was held";

    // A name without an address is the connection's error, said as such.
    {
        std::lock_guard lk(lookups().mu);
        lookups().unknown = "nowhere.invalid";
    }
    auto nowhere = named("nowhere.invalid");
    ASSERT_TRUE(nowhere);
    auto r = nowhere->Exec(bg(), "SELECT 1");
    {
        std::lock_guard lk(lookups().mu);
        lookups().unknown.clear();
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Has<pg::ConnectionError>());
    EXPECT_NE(r.error().Message().find("nowhere.invalid"), std::string::npos) << r.error().Message();
}

TEST(Tx, CancellingTheContextCancelsTheStatement) {
    auto pool = scratchPool();
    ASSERT_TRUE(pool);
    auto [ctx, cancel] = context::WithCancel(bg());
    auto tx = pool->Begin(ctx);
    ASSERT_TRUE(tx) << tx.error().Message();
    std::thread canceller([&cancel] {
        std::this_thread::sleep_for(200ms);
        cancel();
    });
    auto slow = tx->Exec("SELECT pg_sleep(30)");
    canceller.join();
    ASSERT_FALSE(slow);
    EXPECT_TRUE(context::IsCanceled(slow.error())) << slow.error().Message();
}

TEST(Pool, BrokenConnectionIsReplaced) {
    auto pool = scratchPool(pg::PoolOptions{.MaxConns = 1});
    ASSERT_TRUE(pool);

    // Killed while idle in the pool: the next Begin gets a new connection.
    std::int64_t first;
    {
        auto tx = pool->Begin(bg());
        ASSERT_TRUE(tx) << tx.error().Message();
        first = backendPID(*tx);
        ASSERT_TRUE(tx->Commit());
    }
    terminate(first);
    std::int64_t second;
    {
        auto tx = pool->Begin(bg());
        ASSERT_TRUE(tx) << tx.error().Message();
        second = backendPID(*tx);
        ASSERT_TRUE(tx->Commit());
    }
    EXPECT_NE(first, second);

    // Killed after Begin but before the first statement: nothing had begun, so the
    // statement goes out again on a new connection.
    std::int64_t third;
    {
        auto tx = pool->Begin(bg());
        ASSERT_TRUE(tx) << tx.error().Message();
        terminate(second);
        third = backendPID(*tx);
        EXPECT_NE(third, second);
        ASSERT_TRUE(tx->Commit());
    }

    // Killed inside a transaction: that transaction fails, the pool drops the connection.
    {
        auto tx = pool->Begin(bg());
        ASSERT_TRUE(tx) << tx.error().Message();
        EXPECT_EQ(backendPID(*tx), third);
        terminate(third);
        auto r = tx->Exec("SELECT 1");
        ASSERT_FALSE(r);
        EXPECT_TRUE(pg::IsConnectionError(r.error())) << r.error().Message();
        EXPECT_FALSE(tx->Commit());
    }
    EXPECT_EQ(pool->Stats().Open, 0);
    auto tx = pool->Begin(bg());
    ASSERT_TRUE(tx) << tx.error().Message();
    EXPECT_TRUE(tx->Exec("SELECT 1"));
}

TEST(Pool, RequestsBeyondTheBoundWaitForTheirContext) {
    auto pool = scratchPool(pg::PoolOptions{.MaxConns = 2});
    ASSERT_TRUE(pool);
    auto a = pool->Begin(bg());
    auto b = pool->Begin(bg());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(pool->Stats().Open, 2);

    auto [ctx, cancel] = context::WithTimeout(bg(), 200ms);
    auto c = pool->Begin(ctx);
    cancel();
    ASSERT_FALSE(c);
    EXPECT_TRUE(context::IsDeadlineExceeded(c.error())) << c.error().Message();

    // A waiter gets the connection that another request gives back.
    std::thread giver([&] {
        std::this_thread::sleep_for(100ms);
        (void)a->Commit();
    });
    auto [ctx2, cancel2] = context::WithTimeout(bg(), 10s);
    auto d = pool->Begin(ctx2);
    giver.join();
    ASSERT_TRUE(d) << d.error().Message();
    cancel2();
    auto stats = pool->Stats();
    EXPECT_EQ(stats.Max, 2);
    EXPECT_EQ(stats.Open, 2);
    EXPECT_EQ(stats.InUse, 2);
    EXPECT_EQ(stats.Waiting, 0);
    EXPECT_EQ(stats.Waits, 2);
    EXPECT_GE(stats.WaitTime, 250ms) << "200 ms and about 100 ms";
}

// A wait ends as soon as its context does, on a thread and on a fiber, whether it waits for a
// free connection or for a statement's answer (which then is cancelled at the server).
TEST(Pool, WaitsEndAtOnceWhenTheirContextEnds) {
    auto pool = scratchPool(pg::PoolOptions{.MaxConns = 2});
    ASSERT_TRUE(pool);
    auto held = pool->Begin(bg());  // the other connection runs the statements
    ASSERT_TRUE(held) << held.error().Message();
    struct Case {
        const char* name;
        bool onFiber, cancel, statement;
    };
    for (auto c :
         {Case{"thread, deadline, connection", false, false, false},
          Case{"thread, cancel, connection", false, true, false},
          Case{"thread, deadline, statement", false, false, true}, Case{"thread, cancel, statement", false, true, true},
          Case{"fiber, deadline, connection", true, false, false}, Case{"fiber, cancel, connection", true, true, false},
          Case{"fiber, deadline, statement", true, false, true}, Case{"fiber, cancel, statement", true, true, true}}) {
        SCOPED_TRACE(c.name);
        // The statement's other connection is taken in turn, so that the connection waits find none.
        std::optional<pg::Tx> other;
        if (!c.statement) {
            auto tx = pool->Begin(bg());
            ASSERT_TRUE(tx) << tx.error().Message();
            other.emplace(std::move(*tx));
        }
        // A busy machine only ever makes a wait later: the best median of up to three rounds
        // counts, since a wait that is late by design is late in every round.
        const auto limit = c.statement ? std::chrono::microseconds(500ms) : std::chrono::microseconds(5ms);
        auto best = std::chrono::microseconds::max();
        for (int round = 0; round < 3 && best >= limit; ++round) {
            std::vector<std::chrono::microseconds> late;
            for (int i = 0; i < 5; ++i) {
                std::atomic<std::chrono::steady_clock::time_point> end = std::chrono::steady_clock::now() + 30ms;
                auto [ctx, cancel] = c.cancel ? context::WithCancel(bg()) : context::WithDeadline(bg(), end.load());
                std::thread canceller;
                if (c.cancel) {
                    canceller = std::thread([&, cancel = cancel] {
                        std::this_thread::sleep_until(end.load());
                        end = std::chrono::steady_clock::now();
                        cancel();
                    });
                }
                auto run = [&] {
                    auto r = c.statement ? pool->Exec(ctx, "SELECT pg_sleep(30)") : pool->Exec(ctx, "SELECT 1");
                    late.push_back(std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - end.load()));
                    ASSERT_FALSE(r);
                    EXPECT_TRUE(c.cancel ? context::IsCanceled(r.error()) : context::IsDeadlineExceeded(r.error()))
                        << r.error().Message();
                };
                if (c.onFiber)
                    onFibers({run});
                else
                    run();
                if (canceller.joinable()) canceller.join();
                cancel();
            }
            std::sort(late.begin(), late.end());
            ASSERT_EQ(late.size(), 5u);
            // The median, so that one slow turn of a busy machine does not count. A statement's end
            // also waits for the server's answer to the cancel, which takes a new connection to it.
            best = std::min(best, late[2]);
        }
        EXPECT_LT(best, limit);
    }
}

// Idle connections above the floor close once they have been idle for the pool's idle time.
TEST(Pool, IdleConnectionsAboveTheFloorClose) {
    auto pool = scratchPool(pg::PoolOptions{.MaxConns = 4, .IdleTimeout = 150ms, .MinIdle = 1});
    ASSERT_TRUE(pool);
    {
        std::vector<pg::Tx> all;
        for (int i = 0; i < 4; ++i) {
            auto tx = pool->Begin(bg());
            ASSERT_TRUE(tx) << tx.error().Message();
            ASSERT_TRUE(tx->Exec("SELECT 1"));
            all.push_back(std::move(*tx));
        }
        for (auto& tx : all) ASSERT_TRUE(tx.Commit());
    }
    EXPECT_EQ(pool->Stats().Idle, 4);
    for (int i = 0; i < 300 && pool->Stats().Open > 1; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);
    auto stats = pool->Stats();
    EXPECT_EQ(stats.Open, 1) << "the floor stays";
    EXPECT_EQ(stats.Idle, 1);
    // The server let them go too: the one left is the only session on this database.
    std::int64_t sessions = -1;
    for (int i = 0; i < 100 && sessions != 1; ++i) {
        if (i > 0) std::this_thread::sleep_for(10ms);
        auto n = pool->QueryRow(bg(), "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()");
        ASSERT_TRUE(n) << n.error().Message();
        sessions = *n->Int64(0);
    }
    EXPECT_EQ(sessions, 1);
}

TEST(Pool, RecoversAfterTheDatabaseComesBack) {
    auto relayed = pg::testing::StartScratchRelay();
    ASSERT_TRUE(relayed) << relayed.error().Message();
    auto& relay = relayed->Proxy;
    auto pool = pg::Pool::Open(relayed->ConnInfo);
    ASSERT_TRUE(pool) << pool.error().Message();

    auto roundTrip = [&] {
        auto [ctx, cancel] = context::WithTimeout(bg(), 5s);
        auto tx = (*pool)->Begin(ctx);
        if (!tx) return errors::Status(errors::Fail(tx.error()));
        if (auto r = tx->Exec("SELECT 1"); !r) return errors::Status(errors::Fail(r.error()));
        auto st = tx->Commit();
        cancel();
        return st;
    };
    auto first = roundTrip();
    ASSERT_TRUE(first) << first.error().Message();

    relay->Stop();
    auto down = roundTrip();
    ASSERT_FALSE(down);
    EXPECT_TRUE(pg::IsConnectionError(down.error())) << down.error().Message();
    EXPECT_NE(down.error().Message().find("connect"), std::string::npos) << down.error().Message();

    ASSERT_TRUE(relay->Resume());
    auto up = roundTrip();
    EXPECT_TRUE(up) << up.error().Message();
}

TEST(Tx, LazyTransactionTakesItsConnectionAtItsFirstStatement) {
    auto relayed = pg::testing::StartScratchRelay();
    ASSERT_TRUE(relayed) << relayed.error().Message();
    auto& relay = relayed->Proxy;
    auto pool = pg::Pool::Open(relayed->ConnInfo, pg::PoolOptions{.MaxConns = 1});
    ASSERT_TRUE(pool) << pool.error().Message();
    auto [ctx, cancel] = context::WithTimeout(bg(), 10s);

    {
        // One that sends nothing holds nothing: the single connection stays free for others.
        pg::Tx idle = (*pool)->BeginLazy(ctx);
        EXPECT_EQ((*pool)->Stats().Open, 0);
        auto other = (*pool)->Begin(ctx);
        ASSERT_TRUE(other) << other.error().Message();
        ASSERT_TRUE(other->Exec("SELECT 1"));
        ASSERT_TRUE(other->Commit());
        EXPECT_TRUE(idle.Commit());
    }
    {
        pg::Tx tx = (*pool)->BeginLazy(ctx);
        ASSERT_TRUE(tx.Exec("CREATE TEMP TABLE t (v int)"));
        ASSERT_TRUE(tx.Exec("INSERT INTO t VALUES (1)"));
        auto row = tx.QueryRow("SELECT count(*) FROM t");
        ASSERT_TRUE(row) << row.error().Message();
        EXPECT_EQ(*row->Int64(0), 1);
        EXPECT_EQ((*pool)->Stats().Open, 1);
        ASSERT_TRUE(tx.Rollback());
    }

    // With the server away, a request that sends nothing is not held up; one that does
    // learns why at its first statement, and again at every later one.
    relay->Stop();
    {
        pg::Tx none = (*pool)->BeginLazy(ctx);
        EXPECT_TRUE(none.Commit());
    }
    pg::Tx tx = (*pool)->BeginLazy(ctx);
    for (int i = 0; i < 2; ++i) {
        auto r = tx.Exec("SELECT 1");
        ASSERT_FALSE(r);
        EXPECT_TRUE(pg::IsConnectionError(r.error())) << r.error().Message();
    }
    auto commit = tx.Commit();
    ASSERT_FALSE(commit);
    EXPECT_TRUE(pg::IsConnectionError(commit.error())) << commit.error().Message();
    cancel();
}

TEST(Pool, ErrorTextsNeverCarryThePassword) {
    auto settings = pg::testing::SettingsFromEnv();
    ASSERT_TRUE(settings) << settings.error().Message();
    const std::string secret = "s3cr%zzet-word";
    auto bad = pg::Pool::Open("postgres://someone:" + secret + "@127.0.0.1:1/db");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message().find("s3cr"), std::string::npos) << bad.error().Message();

    auto s = *settings;
    s.Password = "wrong-" + s.Password;
    auto pool = pg::Pool::Open(pg::testing::ConnInfo(s, s.DB));
    ASSERT_TRUE(pool) << pool.error().Message();
    auto tx = (*pool)->Begin(bg());
    ASSERT_FALSE(tx);
    EXPECT_NE(tx.error().Message().find("password authentication failed"), std::string::npos) << tx.error().Message();
    EXPECT_EQ(tx.error().Message().find(s.Password), std::string::npos) << tx.error().Message();
}

TEST(Pool, ClosedPoolRefusesWork) {
    auto pool = scratchPool();
    ASSERT_TRUE(pool);
    auto tx = pool->Begin(bg());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(pool->Close());
    EXPECT_TRUE(tx->Commit()) << "work in progress finishes";
    EXPECT_EQ(pool->Stats().Open, 0);
    auto after = pool->Begin(bg());
    ASSERT_FALSE(after);
    EXPECT_NE(after.error().Message().find("closed"), std::string::npos);
}

TEST(Pool, ScriptsRunOutsideTransactions) {
    auto pool = scratchPool();
    ASSERT_TRUE(pool);
    auto r = pool->Exec(bg(), "CREATE TABLE s1 (a INT); CREATE INDEX IF NOT EXISTS s1_a ON s1(a); SELECT 7");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ((*r)[0].Text(0), "7");
}

}  // namespace
