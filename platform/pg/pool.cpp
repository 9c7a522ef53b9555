#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/pg/detail/pool.hpp"
#include "platform/pg/detail/secrets.hpp"

namespace pg {

using namespace std::chrono_literals;
using detail::Clock;

namespace detail {

namespace {
// How often a wait for a connection wakes to look at the context.
constexpr auto kWakeEvery = 50ms;

void signal(int event) {
    std::uint64_t one = 1;
    (void)!::write(event, &one, sizeof one);
}

// An idle connection is healthy when the server has sent nothing since: a
// terminated backend announces itself with a message and the end of the stream.
bool healthy(Conn& c) {
    if (c.broken || PQstatus(c.pg) != CONNECTION_OK || PQtransactionStatus(c.pg) != PQTRANS_IDLE) return false;
    pollfd p{PQsocket(c.pg), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}
}  // namespace

void PoolState::wakeOne() {
    cv.notify_one();
    if (!wakers.empty()) signal(wakers.front());
}

void PoolState::wakeAll() {
    cv.notify_all();
    for (int w : wakers) signal(w);
}

errors::Error PoolState::redacted(const errors::Error& err) const {
    std::string text = err.Message();
    std::string clean = redact(text, secrets);
    if (clean == text) return err;
    auto e = errors::Plain(clean);
    if (err.Has<ConnectionError>()) e = errors::WithPayload(std::move(e), ConnectionError{});
    return e;
}

errors::Result<std::unique_ptr<Conn>> PoolState::connect(const context::Context& ctx) {
        auto c = std::make_unique<Conn>();
        c->pg = PQconnectStart(conninfo.c_str());
        if (!c->pg) return errors::Fail(connectionError("pg: connect: out of memory"));
        auto fail = [&](std::string why) {
            return errors::Fail(redacted(connectionError(fmt::format("pg: connect: {}", why))));
        };
        if (PQstatus(c->pg) == CONNECTION_BAD) return fail(pqMessage(c->pg));
        PostgresPollingStatusType st = PGRES_POLLING_WRITING;
        while (st != PGRES_POLLING_OK) {
            if (st == PGRES_POLLING_FAILED) return fail(pqMessage(c->pg));
            short events = st == PGRES_POLLING_READING ? POLLIN : POLLOUT;
            Wait w = waitSocket(PQsocket(c->pg), events, &ctx, std::nullopt);
            if (w == Wait::Done) {
                auto e = ctx.Err();
                return errors::Fail(errors::WithPayload(
                    errors::Wrap(e ? *e : errors::Plain("context done"), "pg: connect"), ConnectionError{}));
            }
            if (w == Wait::Failed) return fail(std::strerror(errno));
            st = PQconnectPoll(c->pg);
        }
        if (PQsetnonblocking(c->pg, 1) != 0) return fail(pqMessage(c->pg));
        // Notices ("relation already exists, skipping") would go to stderr by default.
        PQsetNoticeProcessor(
            c->pg, [](void*, const char*) {}, nullptr);
        return c;
}

errors::Result<std::pair<std::unique_ptr<Conn>, bool>> PoolState::acquire(const context::Context& ctx) {
        std::unique_lock lk(mu);
        while (true) {
            if (closed) return errors::Fail(connectionError("pg: pool is closed"));
            if (ctx.Done()) return errors::Fail(ctxFailure(ctx, "waiting for a connection"));
            if (!idle.empty()) {
                auto c = std::move(idle.back());
                idle.pop_back();
                lk.unlock();
                if (healthy(*c)) return std::pair{std::move(c), true};
                c.reset();
                lk.lock();
                --open;
                continue;
            }
            if (open < maxConns) {
                ++open;
                lk.unlock();
                auto c = connect(ctx);
                if (!c) {
                    lk.lock();
                    --open;
                    wakeOne();
                    return errors::Fail(c.error());
                }
                return std::pair{std::move(*c), false};
            }
            auto until = Clock::now() + kWakeEvery;
            if (ctx.Deadline() && *ctx.Deadline() < until) until = *ctx.Deadline();
            ++waiting;
            if (context::SocketWaiter* waiter = context::CurrentSocketWaiter()) {
                // On a request fiber: suspended until a release signals its event, so the
                // thread goes on serving (among others the requests whose connections it waits for).
                int event = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
                if (event >= 0) {
                    wakers.push_back(event);
                    lk.unlock();
                    waiter->WaitSocket(event, POLLIN, until);
                    lk.lock();
                    std::erase(wakers, event);
                    ::close(event);
                } else {
                    context::Blocking blocked;
                    cv.wait_until(lk, until);
                }
            } else {
                context::Blocking blocked;
                cv.wait_until(lk, until);
            }
            --waiting;
        }
}

void PoolState::release(std::unique_ptr<Conn> c) {
        bool keep = c && !c->broken && PQstatus(c->pg) == CONNECTION_OK && PQtransactionStatus(c->pg) == PQTRANS_IDLE;
        std::unique_lock lk(mu);
        if (keep && !closed) {
            idle.push_back(std::move(c));
        } else {
            --open;
            lk.unlock();
            c.reset();
            lk.lock();
        }
        wakeOne();
}

}  // namespace detail

errors::Result<std::shared_ptr<Pool>> Pool::Open(const std::string& conninfo, PoolOptions opts) {
    auto secrets = detail::checkConnInfo(conninfo);
    if (!secrets) return errors::Fail(secrets.error());
    if (opts.MaxConns < 1) return errors::Fail(errors::New("pg: MaxConns must be at least 1"));

    auto state = std::make_shared<detail::PoolState>();
    state->conninfo = conninfo;
    state->secrets = std::move(*secrets);
    state->maxConns = opts.MaxConns;
    return std::shared_ptr<Pool>(new Pool(std::move(state)));
}

Pool::~Pool() { (void)Close(); }

errors::Result<Tx> Pool::Begin(const context::Context& ctx) {
    // BEGIN itself travels with the transaction's first statement.
    auto got = state_->acquire(ctx);
    if (!got) return errors::Fail(got.error());
    return Tx(state_, std::move(got->first), ctx, got->second);
}

Tx Pool::BeginLazy(const context::Context& ctx) { return Tx(state_, nullptr, ctx, false); }

namespace {

errors::Result<Rows> execPooled(detail::PoolState& pool, const context::Context& ctx, const Statement* stmt,
                                std::string_view sql, const Args& args) {
    auto got = pool.acquire(ctx);
    if (!got) return errors::Fail(got.error());
    auto r = execute(*got->first, ctx, stmt, sql, args);
    pool.release(std::move(got->first));
    if (!r) return errors::Fail(pool.redacted(r.error()));
    return r;
}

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
    std::vector<std::unique_ptr<detail::Conn>> drop;
    {
        std::lock_guard lk(state_->mu);
        state_->closed = true;
        state_->open -= static_cast<int>(state_->idle.size());
        drop.swap(state_->idle);
        state_->wakeAll();
    }
    return {};
}

PoolStats Pool::Stats() const {
    std::lock_guard lk(state_->mu);
    return PoolStats{state_->open, static_cast<int>(state_->idle.size()), state_->waiting};
}

int Pool::MaxConns() const { return state_->maxConns; }

}  // namespace pg
