#pragma once
// Fibers: stackful coroutines pinned to the thread of their loop.
//
// A Loop is one event loop run by one thread. A fiber is started on a loop and lives there
// until it ends: it never changes threads, so thread-local state seen by a fiber stays its
// own thread's. Code on a fiber is written as plain blocking code; every wait below suspends
// the fiber and lets its loop run others meanwhile. A wait ends when what it waits for is
// ready, when its own time limit passes, or at once when its context is cancelled or past its
// deadline (a cancel callback and a timer on the fiber's own loop; nothing polls).
//
// The same calls work outside a fiber (the command line, migrations, tests, other threads):
// they block the calling thread (poll or a condition variable) and still wake on cancel at
// once, through an eventfd or a condition variable the context's cancel callback signals.
//
// Calls that can only block (a library call with no non-blocking form) go to RunBlocking,
// a small bounded pool of background threads that the caller waits on with a time limit.
//
// Each fiber keeps its own C++ exception state (the runtime's caught-exception stack and
// uncaught count are swapped at every switch), so a fiber may wait inside a catch block or
// while unwinding without another fiber's exceptions showing through.
//
// Usage:
//     fiber::Loop loop;
//     std::thread t([&] { loop.Run(); });
//     loop.Spawn([&] {
//         fiber::Socket sock(fd);                    // registered with this fiber's loop once
//         auto r = sock.WaitReadable(ctx, fiber::Clock::now() + 5s);
//         if (r.status == fiber::Status::Canceled) return;  // ctx cancelled or past its deadline
//         fiber::Event ev;                           // one-shot; ev.Notify() from any thread
//         r = ev.Wait(ctx, fiber::kNoLimit);
//         fiber::Sleep(ctx, 100ms);
//         r = fiber::RunBlocking(ctx, fiber::Clock::now() + 1s, [] { /* blocking call */ });
//     });
//     loop.Stop();  // Run returns once every fiber has ended
//     t.join();

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>

#include "platform/context/context.hpp"

namespace fiber {

using Clock = std::chrono::steady_clock;
// A wait with no limit of its own (the context's deadline still applies).
inline constexpr Clock::time_point kNoLimit = Clock::time_point::max();

enum class Status {
    Ready,     // what was waited for happened
    TimedOut,  // the wait's own time limit passed
    Canceled,  // the context was cancelled or passed its deadline (ctx.Err() tells which)
    Failed,    // the wait itself failed: `error` says why
};

struct Outcome {
    Status status = Status::Ready;
    std::error_code error;  // set when Failed
    bool Ready() const { return status == Status::Ready; }
};

class Loop {
  public:
    Loop();
    // Fibers still suspended are unwound here; stop the loop and let them end first.
    ~Loop();
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    // Runs the loop on the calling thread until Stop was called and every fiber has ended.
    // Exceptions escaping a posted function or a fiber body are given to `onError`, and the
    // loop goes on.
    void Run(const std::function<void(std::string_view)>& onError = {});
    // Lets Run return once nothing is left: no fiber, no pending wait. Any thread.
    void Stop();
    // Runs `fn` on the loop's thread. Any thread.
    void Post(std::function<void()> fn);
    // Starts `body` on a new fiber of this loop. From the loop's own thread the fiber starts at
    // once and runs until it first waits; from another thread it starts once the loop takes it.
    void Spawn(std::function<void()> body);
    // Fibers started here that have not ended.
    std::size_t Fibers() const;
    // Whether the calling thread is the one running this loop.
    bool OnThread() const;

    struct Impl;
    Impl& impl() { return *impl_; }

  private:
    std::unique_ptr<Impl> impl_;
};

// The loop whose thread calls, or null.
Loop* CurrentLoop();
// Whether the caller runs on a fiber (then CurrentLoop() is its loop).
bool OnFiber();

// A socket registered with a loop: made once per socket, waited on many times. On a fiber the
// registration is with the fiber's loop (taken again, once, if later waits come from a fiber
// of another loop); outside a fiber waits poll the descriptor. The socket and its loop may
// end in either order, and on different threads: a loop that ends first takes its sockets off
// its reactor, and their next wait on a fiber registers with that fiber's loop. The
// descriptor stays the caller's: it is not closed here, and must stay open until the Socket
// has gone (or its registration would outlive it). Use from one thread at a time.
class Socket {
  public:
    explicit Socket(int fd);
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    int Fd() const { return fd_; }
    // Whether the last wait on a fiber registered it with `loop`, which is still there.
    bool RegisteredWith(Loop& loop) const;
    Outcome WaitReadable(const context::Context& ctx, Clock::time_point until);
    Outcome WaitWritable(const context::Context& ctx, Clock::time_point until);
    // Ready once either is.
    Outcome WaitReadableOrWritable(const context::Context& ctx, Clock::time_point until);

    struct Registration;

  private:
    Outcome wait(bool read, bool write, const context::Context& ctx, Clock::time_point until);
    std::optional<std::error_code> registerWith(Loop::Impl& loop);
    void unregister();
    int fd_;
    std::unique_ptr<Registration> reg_;
};

// A one-shot wake-up: one waiter parks on Wait until some thread calls Notify. Copies share
// the same event, so a waker can keep a copy after the waiter has gone.
class Event {
  public:
    Event();
    // Wakes the waiter (now, or its next Wait returns at once). Returns true for the call that
    // woke it; false when already notified or when the waiter gave up (timed out or cancelled)
    // first: whoever hands something over by Notify then knows whether it was taken.
    bool Notify() const;
    // Until notified, `until` passes or ctx ends. After a time-out or cancel the event is
    // given up: a later Notify returns false. Ready if a Notify came first, even late.
    Outcome Wait(const context::Context& ctx, Clock::time_point until) const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

// Sleeps until `until`; Ready when the time passed, Canceled when ctx ended first.
Outcome SleepUntil(const context::Context& ctx, Clock::time_point until);
Outcome Sleep(const context::Context& ctx, Clock::duration d);

// Runs `fn` on one of a few background threads and waits until it has run, `until` passes or
// ctx ends. `fn` owns what it uses: after a time-out or cancel it still runs (or is already
// running) without the caller. Failed (resource_unavailable_try_again) when the queue is full.
Outcome RunBlocking(const context::Context& ctx, Clock::time_point until, std::function<void()> fn);

// On a fiber: runs `fn` on it once, just before its next wait parks it (a wait that is ready
// at once does not park). It replaces one set before; null clears it. It never runs if the
// fiber ends first, and outside a fiber nothing is set. For work that only a fiber that waits
// needs (such as watching for what would cancel its wait). `fn` must not throw.
void BeforePark(std::function<void()> fn);

// Called first in a `catch (...)`: rethrows when what was caught is the unwinding of a fiber
// (or a thread) that is being torn down, which must never be swallowed.
void RethrowIfUnwinding();

}  // namespace fiber
