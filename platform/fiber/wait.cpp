// The waits: on a fiber they arm operations on the fiber's loop and suspend until the first
// completes; outside a fiber they block the thread in poll or on a condition variable.

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>

#include "platform/fiber/detail.hpp"
#include "platform/fiber/fiber.hpp"

namespace fiber {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

Outcome outcome(Status s) { return Outcome{s, {}}; }
Outcome failed(int err) { return Outcome{Status::Failed, std::error_code(err, std::generic_category())}; }

// The earlier of the wait's own limit and the context's deadline, and whether it is the deadline.
struct Limit {
    Clock::time_point at = kNoLimit;
    bool isDeadline = false;
};
Limit limitOf(const context::Context& ctx, Clock::time_point until) {
    Limit l{until, false};
    if (auto d = ctx.Deadline(); d && *d <= until) l = {*d, true};
    return l;
}

// One wait of the running fiber: the operations it armed and the first outcome. Everything
// here runs on the fiber's loop thread; the fiber resumes once the outcome is known and every
// armed operation has completed (the others are cancelled), so none outlives the wait.
struct Waiter {
    explicit Waiter(detail::Fiber* f) : fiber(f) {}
    detail::Fiber* fiber;
    int pending = 0;
    bool done = false;
    Outcome result;
    std::function<void()> cancelOps;

    void Finish(Outcome o) {
        if (done) return;
        done = true;
        result = o;
        if (cancelOps) cancelOps();
        if (pending == 0) detail::Resume(fiber);
    }
    void OpDone() {
        if (--pending == 0 && done) detail::Resume(fiber);
    }
};

// What a cancel callback (any thread) reaches: the wait while it lasts, on the loop's thread.
struct Gate {
    Waiter* waiter = nullptr;
};

// Adds the time limit and the context's cancellation to the operations `w` armed, suspends
// until the first completes, and returns its outcome. `cancelOps` cancels the armed ones.
Outcome suspend(Waiter& w, const context::Context& ctx, Clock::time_point until, std::function<void()> cancelOps) {
    auto& io = detail::LoopOf(w.fiber).io;
    asio::steady_timer timer(io);
    Limit limit = limitOf(ctx, until);
    w.cancelOps = [&timer, &cancelOps] {
        if (cancelOps) cancelOps();
        timer.cancel();
    };
    if (limit.at != kNoLimit) {
        ++w.pending;
        timer.expires_at(limit.at);
        timer.async_wait([&w, deadline = limit.isDeadline](const error_code& ec) {
            if (!ec) w.Finish(outcome(deadline ? Status::Canceled : Status::TimedOut));
            w.OpDone();
        });
    }
    std::shared_ptr<Gate> gate;
    std::shared_ptr<void> onCancel;
    if (ctx.Cancelable()) {
        gate = std::make_shared<Gate>(Gate{&w});
        onCancel = ctx.OnCancel([gate, &io] {
            asio::post(io, [gate] {
                if (gate->waiter) gate->waiter->Finish(outcome(Status::Canceled));
            });
        });
    }
    detail::Suspend(w.fiber);
    if (gate) gate->waiter = nullptr;
    return w.result;
}

int pollTimeout(Clock::time_point at) {
    if (at == kNoLimit) return -1;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now()).count();
    return ms <= 0 ? 0 : static_cast<int>(std::min<long long>(ms, 1 << 30));
}

// The calling thread's wake-up for poll, written by cancel callbacks. Shared with them, so
// that a callback running late never writes to a descriptor that was closed and reused.
struct ThreadWake {
    ThreadWake() : fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~ThreadWake() {
        if (fd >= 0) ::close(fd);
    }
    void Drain() const {
        std::uint64_t n;
        while (::read(fd, &n, sizeof n) > 0) {
        }
    }
    int fd;
};
const std::shared_ptr<ThreadWake>& threadWake() {
    thread_local auto wake = std::make_shared<ThreadWake>();
    return wake;
}

// Outside a fiber: poll the descriptor, and the thread's wake-up for cancellation.
Outcome pollWait(int fd, short events, const context::Context& ctx, Clock::time_point until) {
    Limit limit = limitOf(ctx, until);
    std::shared_ptr<void> onCancel;
    pollfd p[2] = {{fd, events, 0}, {-1, POLLIN, 0}};
    if (ctx.Cancelable()) {
        const auto& wake = threadWake();
        if (wake->fd < 0) return failed(errno);
        p[1].fd = wake->fd;
        onCancel = ctx.OnCancel([wake] {
            std::uint64_t one = 1;
            (void)!::write(wake->fd, &one, sizeof one);
        });
    }
    while (true) {
        if (ctx.Done()) return outcome(Status::Canceled);
        int r = ::poll(p, p[1].fd >= 0 ? 2 : 1, pollTimeout(limit.at));
        if (r < 0) {
            if (errno == EINTR) continue;
            return failed(errno);
        }
        if (r == 0 && Clock::now() >= limit.at) return outcome(limit.isDeadline ? Status::Canceled : Status::TimedOut);
        if (p[0].revents != 0) return outcome(Status::Ready);
        if (p[1].revents != 0) threadWake()->Drain();  // a late wake-up of an earlier wait, or ours
    }
}

// Whether the descriptor is ready now (its edge may have been taken by an earlier wait).
bool readyNow(int fd, short events) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, 0) > 0;
}

}  // namespace

// ---- Socket

struct Socket::Registration {
    std::shared_ptr<detail::Registry> registry;
    std::optional<asio::posix::stream_descriptor> sd;  // empty once taken off the reactor
    std::list<Registration*>::iterator pos;
};

void detail::Unregister(Socket::Registration& reg) {
    if (!reg.sd) return;
    reg.sd->release();  // the descriptor stays open: it is the caller's
    reg.sd.reset();
}

Socket::Socket(int fd) : fd_(fd) {}

Socket::~Socket() { unregister(); }

void Socket::unregister() {
    if (!reg_) return;
    {
        std::lock_guard lock(reg_->registry->mu);
        if (reg_->registry->loop) {  // else the loop, going, took it off already
            detail::Unregister(*reg_);
            reg_->registry->sockets.erase(reg_->pos);
        }
    }
    reg_.reset();
}

std::optional<std::error_code> Socket::registerWith(Loop::Impl& loop) {
    if (reg_ && reg_->registry == loop.registry) return std::nullopt;
    unregister();
    auto reg = std::make_unique<Registration>();
    reg->registry = loop.registry;
    reg->sd.emplace(loop.io);
    error_code ec;
    reg->sd->assign(fd_, ec);
    if (ec) {
        reg->sd->release();
        return std::error_code(ec.value(), std::generic_category());
    }
    {
        std::lock_guard lock(loop.registry->mu);
        reg->pos = loop.registry->sockets.insert(loop.registry->sockets.end(), reg.get());
    }
    reg_ = std::move(reg);
    return std::nullopt;
}

bool Socket::RegisteredWith(Loop& loop) const { return reg_ && reg_->registry == loop.impl().registry; }

Outcome Socket::WaitReadable(const context::Context& ctx, Clock::time_point until) {
    return wait(true, false, ctx, until);
}
Outcome Socket::WaitWritable(const context::Context& ctx, Clock::time_point until) {
    return wait(false, true, ctx, until);
}
Outcome Socket::WaitReadableOrWritable(const context::Context& ctx, Clock::time_point until) {
    return wait(true, true, ctx, until);
}

Outcome Socket::wait(bool read, bool write, const context::Context& ctx, Clock::time_point until) {
    const short events = static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0));
    detail::Fiber* f = detail::Current();
    if (!f) return pollWait(fd_, events, ctx, until);
    if (ctx.Done()) return outcome(Status::Canceled);
    // Registered with epoll once, edge-triggered: a readiness whose edge went by before this
    // wait would not be reported again, so look first.
    if (readyNow(fd_, events)) return outcome(Status::Ready);
    if (auto err = registerWith(detail::LoopOf(f))) return Outcome{Status::Failed, *err};
    Waiter w(f);
    auto onReady = [&w](const error_code& ec) {
        if (!ec)
            w.Finish(outcome(Status::Ready));
        else if (ec != asio::error::operation_aborted)
            w.Finish(failed(ec.value()));
        w.OpDone();
    };
    auto& sd = *reg_->sd;
    if (read) {
        ++w.pending;
        sd.async_wait(asio::posix::stream_descriptor::wait_read, onReady);
    }
    if (write) {
        ++w.pending;
        sd.async_wait(asio::posix::stream_descriptor::wait_write, onReady);
    }
    return suspend(w, ctx, until, [&sd] {
        error_code ignored;
        sd.cancel(ignored);
    });
}

// ---- Event

struct Event::State {
    enum class Phase { Pending, Notified, GivenUp };
    std::mutex mu;
    Phase phase = Phase::Pending;
    // The waiting fiber's loop and wait, or a waiting thread's condition variable.
    Loop::Impl* loop = nullptr;
    std::shared_ptr<Gate> gate;
    std::condition_variable cv;
    bool threadWaits = false;
};

Event::Event() : state_(std::make_shared<State>()) {}

bool Event::Notify() const {
    std::unique_lock lock(state_->mu);
    if (state_->phase != State::Phase::Pending) return false;
    state_->phase = State::Phase::Notified;
    if (auto gate = state_->gate) {
        Loop::Impl* loop = state_->loop;
        lock.unlock();
        asio::post(loop->io, [gate] {
            if (gate->waiter) gate->waiter->Finish(outcome(Status::Ready));
        });
    } else if (state_->threadWaits) {
        lock.unlock();
        state_->cv.notify_all();
    }
    return true;
}

Outcome Event::Wait(const context::Context& ctx, Clock::time_point until) const {
    State& s = *state_;
    using Phase = State::Phase;
    detail::Fiber* f = detail::Current();
    if (!f) {
        Limit limit = limitOf(ctx, until);
        // Shared with the callback, which may still run as the wait returns.
        auto canceled = std::make_shared<bool>(false);
        std::shared_ptr<void> onCancel;
        if (ctx.Cancelable()) {
            onCancel = ctx.OnCancel([state = state_, canceled] {
                {
                    std::lock_guard lock(state->mu);
                    *canceled = true;
                }
                state->cv.notify_all();
            });
        }
        std::unique_lock lock(s.mu);
        s.threadWaits = true;
        auto stop = [&] { return s.phase != Phase::Pending || *canceled; };
        if (limit.at == kNoLimit)
            s.cv.wait(lock, stop);
        else
            s.cv.wait_until(lock, limit.at, stop);
        s.threadWaits = false;
        if (s.phase == Phase::Notified) return outcome(Status::Ready);
        s.phase = Phase::GivenUp;
        return outcome(*canceled || limit.isDeadline ? Status::Canceled : Status::TimedOut);
    }

    Waiter w(f);
    auto gate = std::make_shared<Gate>(Gate{&w});
    {
        std::lock_guard lock(s.mu);
        if (s.phase == Phase::Notified) return outcome(Status::Ready);
        if (s.phase == Phase::GivenUp) return outcome(Status::TimedOut);
        s.loop = &detail::LoopOf(f);
        s.gate = gate;
    }
    Outcome r = outcome(Status::Canceled);
    if (!ctx.Done()) r = suspend(w, ctx, until, nullptr);
    // The gate may still be posted by a Notify; it goes quiet once the wait is over.
    gate->waiter = nullptr;
    std::lock_guard lock(s.mu);
    s.gate = nullptr;
    if (s.phase == Phase::Notified) return outcome(Status::Ready);
    s.phase = Phase::GivenUp;
    return r;
}

// ---- Sleep

Outcome SleepUntil(const context::Context& ctx, Clock::time_point until) {
    detail::Fiber* f = detail::Current();
    if (!f) {
        Limit limit = limitOf(ctx, until);
        if (limit.at == kNoLimit) {
            ctx.Wait();
            return outcome(Status::Canceled);
        }
        auto left = limit.at - Clock::now();
        if (left > Clock::duration::zero() && ctx.WaitFor(left)) return outcome(Status::Canceled);
        if (ctx.Done()) return outcome(Status::Canceled);
        return outcome(Status::Ready);
    }
    if (ctx.Done()) return outcome(Status::Canceled);
    Waiter w(f);
    Outcome r = suspend(w, ctx, until, nullptr);
    if (r.status == Status::TimedOut) r.status = Status::Ready;
    return r;
}

Outcome Sleep(const context::Context& ctx, Clock::duration d) {
    return SleepUntil(ctx, d >= kNoLimit - Clock::now() ? kNoLimit : Clock::now() + d);
}

}  // namespace fiber
