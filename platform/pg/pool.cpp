/*
 * Lends PostgreSQL connections to callers up to a fixed limit, keeps returned ones for reuse and
 * runs statements over them. A call gets its connection from acquire, which reuses an idle one,
 * opens a new one or queues the caller, and gives it back through release, which serves the
 * longest waiter before the idle list. The mutex `mu` guards the idle list, the queue and `open`,
 * the count of idle, lent and still connecting connections together. Connecting and settling run
 * with it unlocked. With an idle timeout set, a background thread trims the idle list until the
 * pool closes.
 */
#include "platform/pg/detail/pool.hpp"

#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <thread>

#include "platform/pg/detail/resolve.hpp"
#include "platform/pg/detail/secrets.hpp"

namespace pg {

using namespace std::chrono_literals;
using detail::Clock;

namespace detail {

// One caller waiting for a connection, on its own stack. Whoever hands it something takes it
// off the list first, under the pool's lock.
struct Waiter {
    std::unique_ptr<Conn> conn;  // a released connection
    bool slot = false;           // or the right to open one (counted in `open` already)
    bool handed = false;         // set with either, or when the pool closes
    fiber::Event event;

    // Call with the pool's lock held. The waiter lives on another caller's stack, and park must
    // retake the lock before that caller can return, so the event outlives Notify.
    void wake() {
        handed = true;
        event.Notify();
    }
};

namespace {

// Parks until handed something or the context ends; the lock is held on entry and on return.
void park(Waiter& w, std::unique_lock<std::mutex>& lk, const context::Context& ctx) {
    lk.unlock();
    (void)w.event.Wait(ctx, fiber::kNoLimit);
    lk.lock();
}

}  // namespace

// An error whose text holds no secret comes back as it is. Otherwise it is rebuilt from the
// cleaned text, and of its payloads only ConnectionError is carried over.
errors::Error PoolState::redacted(const errors::Error& err) const {
    std::string text = err.Message();
    std::string clean = redact(text, secrets);
    if (clean == text) return err;
    auto e = errors::Plain(clean);
    if (err.Has<ConnectionError>()) e = errors::WithPayload(std::move(e), ConnectionError{});
    return e;
}

// Needs no lock, but the caller must have counted the connection in `open` beforehand and must
// take it off again on failure.
errors::Result<std::unique_ptr<Conn>> PoolState::connect(const context::Context& ctx) {
    auto resolved = ResolveHosts(conninfo, ctx);
    if (!resolved) return errors::Fail(redacted(errors::WithPayload(resolved.error(), ConnectionError{})));
    auto c = std::make_unique<Conn>();
    // The pointer arrays are temporaries that last until the call returns; the strings they point
    // to belong to `resolved`. With nothing resolved, libpq gets the connection string unchanged.
    if (*resolved)
        c->pg = PQconnectStartParams((*resolved)->Keywords().data(), (*resolved)->Values().data(), 0);
    else
        c->pg = PQconnectStart(conninfo.c_str());
    if (!c->pg) return errors::Fail(connectionError("pg: connect: out of memory"));
    auto fail = [&](std::string why) {
        c->broken = true;
        return errors::Fail(redacted(connectionError(fmt::format("pg: connect: {}", why))));
    };
    if (PQstatus(c->pg) == CONNECTION_BAD) return fail(pqMessage(c->pg));
    // libpq expects the first wait to be for writing, before PQconnectPoll has been called at all.
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    while (st != PGRES_POLLING_OK) {
        if (st == PGRES_POLLING_FAILED) return fail(pqMessage(c->pg));
        // Registered for one step only: libpq may close its socket and open another (the
        // next address of a host), even under the same number.
        Waited w{Waited::Failed, {}};
        {
            fiber::Socket sock(PQsocket(c->pg));
            w = waitSocket(sock, st == PGRES_POLLING_READING ? POLLIN : POLLOUT, &ctx, std::nullopt);
        }
        if (w.kind == Waited::Done) {
            c->broken = true;
            auto e = ctx.Err();
            return errors::Fail(errors::WithPayload(errors::Wrap(e ? *e : errors::Plain("context done"), "pg: connect"),
                                                    ConnectionError{}));
        }
        if (w.kind == Waited::Failed) return fail(w.error.message());
        st = PQconnectPoll(c->pg);
    }
    if (PQsetnonblocking(c->pg, 1) != 0) return fail(pqMessage(c->pg));
    // Notices ("relation already exists, skipping") would go to stderr by default.
    PQsetNoticeProcessor(
        c->pg, [](void*, const char*) {}, nullptr);
    return c;
}

// Call with the lock held and `idle` not empty, since the step back from end() needs an element.
std::unique_ptr<Conn> PoolState::takeIdle() {
    // The most recently used one whose socket is registered with the caller's loop already,
    // else the most recently used.
    auto pick = std::prev(idle.end());
    if (fiber::Loop* here = fiber::CurrentLoop()) {
        auto mine = std::find_if(idle.rbegin(), idle.rend(),
                                 [&](const auto& c) { return c->sock && c->sock->RegisteredWith(*here); });
        // A reverse iterator's base() is one past its element: for a match at index 1 it gives
        // index 2, and prev leads back to 1.
        if (mine != idle.rend()) pick = std::prev(mine.base());
    }
    auto c = std::move(*pick);
    idle.erase(pick);
    return c;
}

// Call with the lock held, after taking a lost connection off `open`. The count goes up again
// here, before the waiter runs, so that no newcomer can take the slot first: with a limit of 2, a
// failed connect goes 2, 1 and back to 2.
void PoolState::handOnSlot() {
    if (closed || waiters.empty()) return;
    Waiter* w = waiters.front();
    waiters.pop_front();
    ++open;
    w->slot = true;
    w->wake();
}

// The flag in the result is true for a connection that was used before and false for one just
// opened. Each turn of the loop starts under the lock and checks again for a closed pool and an
// ended context, so the branches below can simply continue.
errors::Result<std::pair<std::unique_ptr<Conn>, bool>> PoolState::acquire(const context::Context& ctx) {
    std::unique_lock lk(mu);
    while (true) {
        if (closed) return errors::Fail(connectionError("pg: pool is closed"));
        if (ctx.Done()) return errors::Fail(ctxFailure(ctx, "waiting for a connection"));
        std::unique_ptr<Conn> c;
        if (!idle.empty()) {
            c = takeIdle();
            lk.unlock();
            if (settle(*c, ctx)) return std::pair{std::move(c), true};
            // Destroyed while unlocked, so other callers are not held up; its slot is given back
            // only afterwards.
            c.reset();
            lk.lock();
            --open;
            continue;
        }
        if (open >= maxConns) {
            Waiter w;
            waiters.push_back(&w);
            auto since = Clock::now();
            park(w, lk, ctx);
            ++waits;
            waited += Clock::now() - since;
            if (!w.handed) {
                // Not handed means still queued. The pointer must go before `w` leaves scope, or a
                // later release would write to a dead stack frame.
                std::erase(waiters, &w);
                continue;  // the context ended
            }
            if (!w.conn && !w.slot) continue;  // the pool closed
            if (ctx.Done()) {
                // Handed over too late: on to the next waiter.
                if (w.slot) {
                    --open;
                    handOnSlot();
                }
                // release takes the lock itself, so it must be let go first.
                lk.unlock();
                if (w.conn) release(std::move(w.conn));
                return errors::Fail(ctxFailure(ctx, "waiting for a connection"));
            }
            if (w.conn) {
                lk.unlock();
                if (settle(*w.conn, ctx)) return std::pair{std::move(w.conn), true};
                w.conn.reset();  // its slot is this caller's now
                lk.lock();
            }
        } else {
            // Counted before the lock is dropped, so callers arriving during the connect see the
            // slot as taken.
            ++open;
        }
        lk.unlock();
        auto made = connect(ctx);
        if (!made) {
            lk.lock();
            --open;
            handOnSlot();
            return errors::Fail(made.error());
        }
        return std::pair{std::move(*made), false};
    }
}

// Takes connections in whatever state the caller left them and decides here whether to keep them.
// A null one is ignored.
void PoolState::release(std::unique_ptr<Conn> c) {
    if (!c) return;
    // The socket stays registered with the caller's loop: the next caller on that loop waits
    // through the same registration.
    const bool reusable = !c->broken && PQstatus(c->pg) == CONNECTION_OK &&
                          (c->rollbackPending || PQtransactionStatus(c->pg) == PQTRANS_IDLE);
    std::unique_lock lk(mu);
    if (reusable && !closed) {
        if (!waiters.empty()) {
            Waiter* w = waiters.front();
            waiters.pop_front();
            // The connection moves straight to the waiter without touching `idle`, and `open`
            // stays the same because it is still lent.
            w->conn = std::move(c);
            w->wake();
            return;
        }
        c->idleSince = Clock::now();
        idle.push_back(std::move(c));
        // Only the step past minIdle needs a wake-up, as the reaper may then be in its wait
        // without a deadline. With minIdle 2 the third idle connection wakes it; at the fourth it
        // already has a time to wake.
        if (idleTimeout > Clock::duration::zero() && idle.size() == minIdle + 1) reaper.notify_one();
        return;
    }
    --open;
    handOnSlot();
    lk.unlock();
    c.reset();
}

void PoolState::close() {
    // Declared before the lock guard so that it is destroyed after it: the connections close with
    // the mutex free.
    std::vector<std::unique_ptr<Conn>> drop;
    std::lock_guard lk(mu);
    closed = true;
    // Lent connections stay counted until release sees the closed pool and drops them.
    open -= static_cast<int>(idle.size());
    drop.swap(idle);
    while (!waiters.empty()) {
        // Woken with neither a connection nor a slot, which acquire reads as the pool having
        // closed.
        waiters.front()->wake();
        waiters.pop_front();
    }
    reaper.notify_all();
}

// Body of the background thread; returns once the pool is closed. Connections are appended under
// the lock as they are stamped, so looking at the front is enough to find the next one due.
void PoolState::closeIdle() {
    std::unique_lock lk(mu);
    while (!closed) {
        std::vector<std::unique_ptr<Conn>> drop;
        auto now = Clock::now();
        // The front ones have been idle longest.
        while (idle.size() > minIdle && now - idle.front()->idleSince >= idleTimeout) {
            drop.push_back(std::move(idle.front()));
            idle.erase(idle.begin());
            --open;
        }
        if (!drop.empty()) {
            lk.unlock();
            drop.clear();
            lk.lock();
            // The list may have changed while the lock was free, so everything is checked afresh
            // before sleeping.
            continue;
        }
        if (idle.size() > minIdle)
            reaper.wait_until(lk, idle.front()->idleSince + idleTimeout);
        else
            reaper.wait(lk);
    }
}

}  // namespace detail

errors::Result<std::shared_ptr<Pool>> Pool::Open(const std::string& conninfo, PoolOptions opts) {
    auto secrets = detail::checkConnInfo(conninfo);
    if (!secrets) return errors::Fail(secrets.error());
    if (opts.MaxConns < 1) return errors::Fail(errors::New("pg: MaxConns must be at least 1"));
    if (opts.MinIdle < 0 || opts.IdleTimeout.count() < 0)
        return errors::Fail(errors::New("pg: MinIdle and IdleTimeout must not be negative"));

    auto state = std::make_shared<detail::PoolState>();
    state->conninfo = conninfo;
    state->secrets = std::move(*secrets);
    state->maxConns = opts.MaxConns;
    state->minIdle = static_cast<std::size_t>(opts.MinIdle);
    state->idleTimeout = opts.IdleTimeout;
    std::shared_ptr<Pool> pool(new Pool(state));
    // The thread holds the state and not the Pool, so it does not keep the Pool from being
    // destroyed. With a zero timeout there is no thread, and idle connections are not trimmed by
    // age.
    if (opts.IdleTimeout.count() > 0) pool->closer_ = std::thread([state] { state->closeIdle(); });
    return pool;
}

// Close has to come first: it sets the flag and wakes the thread, without which join would not
// return.
Pool::~Pool() {
    (void)Close();
    if (closer_.joinable()) closer_.join();
}

errors::Result<Tx> Pool::Begin(const context::Context& ctx) {
    // BEGIN itself travels with the transaction's first statement.
    auto got = state_->acquire(ctx);
    if (!got) return errors::Fail(got.error());
    return Tx(state_, std::move(got->first), ctx, got->second);
}

// Takes no connection, so unlike Begin it neither waits nor fails here.
Tx Pool::BeginLazy(const context::Context& ctx) { return Tx(state_, nullptr, ctx, false); }

namespace {

errors::Result<Rows> execPooled(detail::PoolState& pool, const context::Context& ctx, const Statement* stmt,
                                std::string_view sql, const Args& args) {
    auto got = pool.acquire(ctx);
    if (!got) return errors::Fail(got.error());
    auto r = execute(*got->first, ctx, stmt, sql, args);
    // Given back before the result is looked at, so a failed statement returns its connection too.
    pool.release(std::move(got->first));
    if (!r) return errors::Fail(pool.redacted(r.error()));
    return r;
}

// Rows after the first are ignored. The NoRows payload lets callers tell an empty result from a
// failed query.
errors::Result<Row> firstRow(errors::Result<Rows> r) {
    if (!r) return errors::Fail(r.error());
    if (r->Empty()) return errors::Fail(errors::WithPayload(errors::New("pg: no rows in result set"), NoRows{}));
    return (*r)[0];
}

}  // namespace

errors::Result<Rows> Pool::Exec(const context::Context& ctx, std::string_view sql, const Args& args) {
    return execPooled(*state_, ctx, nullptr, sql, args);
}

errors::Result<Rows> Pool::Exec(const context::Context& ctx, const Statement& stmt, const Args& args) {
    return execPooled(*state_, ctx, &stmt, stmt.SQL(), args);
}

errors::Result<Row> Pool::QueryRow(const context::Context& ctx, std::string_view sql, const Args& args) {
    return firstRow(Exec(ctx, sql, args));
}

errors::Result<Row> Pool::QueryRow(const context::Context& ctx, const Statement& stmt, const Args& args) {
    return firstRow(Exec(ctx, stmt, args));
}

errors::Status Pool::Close() {
    state_->close();
    return {};
}

PoolStats Pool::Stats() const {
    std::lock_guard lk(state_->mu);
    const auto& s = *state_;
    const int idle = static_cast<int>(s.idle.size());
    // Lent is derived as `open` less idle, so it includes connections still being opened: 5 open
    // with 2 idle gives 3. Time spent waiting is added when a wait ends, so current waiters show
    // only in the queue length.
    return PoolStats{s.maxConns,
                     s.open,
                     idle,
                     s.open - idle,
                     static_cast<int>(s.waiters.size()),
                     s.waits,
                     std::chrono::duration_cast<std::chrono::nanoseconds>(s.waited)};
}

int Pool::MaxConns() const { return state_->maxConns; }

}  // namespace pg
