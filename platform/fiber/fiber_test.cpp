#include "platform/fiber/fiber.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using fiber::Clock;
using fiber::Status;

// A loop on a thread of its own for the length of a test.
class LoopThread {
  public:
    LoopThread() : thread_([this] { loop_.Run(); }) {}
    ~LoopThread() {
        loop_.Stop();
        thread_.join();
    }
    fiber::Loop& loop() { return loop_; }
    // Runs `fn` on a fiber of the loop and waits for its result.
    template <class F>
    auto OnFiber(F fn) -> decltype(fn()) {
        std::promise<decltype(fn())> done;
        auto fut = done.get_future();
        loop_.Spawn([&] {
            if constexpr (std::is_void_v<decltype(fn())>) {
                fn();
                done.set_value();
            } else {
                done.set_value(fn());
            }
        });
        return fut.get();
    }

  private:
    fiber::Loop loop_;
    std::thread thread_;
};

struct Pipe {
    Pipe() { EXPECT_EQ(::pipe(fds), 0); }
    ~Pipe() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    void Put(char c = 'x') const { ASSERT_EQ(::write(fds[1], &c, 1), 1); }
    void Take() const {
        char c;
        ASSERT_EQ(::read(fds[0], &c, 1), 1);
    }
    int fds[2];
};

// Every wait, on a fiber and on a plain thread: what ends it and how soon.
enum class Where { Fiber, Thread };
class Waits : public ::testing::TestWithParam<Where> {
  protected:
    template <class F>
    auto Run(F fn) -> decltype(fn()) {
        if (GetParam() == Where::Thread) return fn();
        return loop_.OnFiber(fn);
    }
    LoopThread loop_;
};

INSTANTIATE_TEST_SUITE_P(Both, Waits, ::testing::Values(Where::Fiber, Where::Thread),
                         [](const auto& info) { return info.param == Where::Fiber ? "OnFiber" : "OnThread"; });

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The median of a few tries, so that one preemption on a busy machine does not decide.
Clock::duration median(std::vector<Clock::duration> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

TEST_P(Waits, DeadlineAndCancelAreNoticedAtOnce) {
    // Each wait is given a long limit of its own: only the context may end it.
    Pipe p;
    fiber::Socket sock(p.fds[0]);
    struct Case {
        const char* name;
        std::function<fiber::Outcome(const context::Context&)> wait;
    };
    std::vector<Case> cases = {
        {"socket", [&](const context::Context& c) { return sock.WaitReadable(c, Clock::now() + 10s); }},
        {"event", [&](const context::Context& c) { return fiber::Event().Wait(c, Clock::now() + 10s); }},
        {"sleep", [&](const context::Context& c) { return fiber::Sleep(c, 10s); }},
        {"background",
         [&](const context::Context& c) {
             return fiber::RunBlocking(c, Clock::now() + 10s, [] { std::this_thread::sleep_for(200ms); });
         }},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Measured against a plain thread that wakes at the same moment meanwhile: on a busy
        // machine both wait for a core, and only what the wait adds is counted.
        // A busy machine only ever makes a wait later, so the best of three rounds is taken: a
        // wait that is late by design (a periodic look at the context) is late in every round.
        Clock::duration bestDeadline = Clock::duration::max(), bestCancel = Clock::duration::max();
        auto reference = [](Clock::time_point at, Clock::duration& late) {
            return std::thread([at, &late] {
                std::this_thread::sleep_until(at);
                late = Clock::now() - at;
            });
        };
        for (int round = 0; round < 3 && (bestDeadline >= 2ms || bestCancel >= 2ms); ++round) {
            std::vector<Clock::duration> afterDeadline, afterCancel;
            for (int i = 0; i < 9; ++i) {
                auto deadline = Clock::now() + 10ms;
                Clock::duration refLate{};
                std::thread ref = reference(deadline, refLate);
                auto [late, status] = Run([&] {
                    context::ScopedCancel scope(context::WithDeadline(context::Background(), deadline));
                    auto r = tc.wait(scope.ctx());
                    return std::pair{Clock::now() - deadline, r.status};
                });
                ref.join();
                EXPECT_EQ(status, Status::Canceled);
                EXPECT_GE(late, 0ms);
                afterDeadline.push_back(late - refLate);

                // The cancel's reference: a thread woken through a condition variable at the same moment.
                auto [c, cancel] = context::WithCancel(context::Background());
                std::mutex mu;
                std::condition_variable cv;
                bool go = false;
                Clock::time_point canceledAt;
                auto cancelAt = Clock::now() + 10ms;
                ref = std::thread([&] {
                    std::unique_lock lock(mu);
                    cv.wait(lock, [&] { return go; });
                    refLate = Clock::now() - canceledAt;
                });
                std::thread canceler([&, cancel = cancel] {
                    std::this_thread::sleep_until(cancelAt);
                    {
                        std::lock_guard lock(mu);
                        canceledAt = Clock::now();
                        go = true;
                    }
                    cv.notify_one();
                    cancel();
                });
                auto [r, endedAt] = Run([&, c = c] {
                    auto r = tc.wait(c);
                    return std::pair{r, Clock::now()};
                });
                canceler.join();
                ref.join();
                EXPECT_EQ(r.status, Status::Canceled);
                afterCancel.push_back(endedAt - canceledAt - refLate);
            }
            bestDeadline = std::min(bestDeadline, median(afterDeadline));
            bestCancel = std::min(bestCancel, median(afterCancel));
        }
        // The sanitizers slow every step several times over: there only the outcomes count.
        if (!kSanitized) {
            EXPECT_LT(bestDeadline, 2ms);
            EXPECT_LT(bestCancel, 2ms);
        }
    }
}

TEST_P(Waits, SocketIsWaitedOnManyTimesThroughOneRegistration) {
    Pipe p;
    fiber::Socket sock(p.fds[0]);
    Run([&] {
        EXPECT_EQ(sock.WaitReadable(context::Background(), Clock::now() + 20ms).status, Status::TimedOut);
        std::thread writer([&] {
            std::this_thread::sleep_for(10ms);
            p.Put();
        });
        EXPECT_EQ(sock.WaitReadable(context::Background(), Clock::now() + 5s).status, Status::Ready);
        writer.join();
        // Still readable: a second wait sees it although its edge went by.
        EXPECT_EQ(sock.WaitReadable(context::Background(), Clock::now() + 5s).status, Status::Ready);
        p.Take();
        EXPECT_EQ(sock.WaitReadable(context::Background(), Clock::now() + 10ms).status, Status::TimedOut);
        fiber::Socket out(p.fds[1]);
        EXPECT_EQ(out.WaitWritable(context::Background(), Clock::now() + 5s).status, Status::Ready);
        EXPECT_EQ(out.WaitReadableOrWritable(context::Background(), Clock::now() + 5s).status, Status::Ready);
    });
}

TEST_P(Waits, EventHandsOverOnlyToAWaiterStillWaiting) {
    Run([&] {
        fiber::Event early;
        EXPECT_TRUE(early.Notify());
        EXPECT_FALSE(early.Notify());
        EXPECT_EQ(early.Wait(context::Background(), Clock::now() + 5s).status, Status::Ready);

        fiber::Event late;
        std::thread waker([late] {
            std::this_thread::sleep_for(10ms);
            EXPECT_TRUE(late.Notify());
        });
        EXPECT_EQ(late.Wait(context::Background(), fiber::kNoLimit).status, Status::Ready);
        waker.join();

        fiber::Event gaveUp;
        EXPECT_EQ(gaveUp.Wait(context::Background(), Clock::now() + 5ms).status, Status::TimedOut);
        EXPECT_FALSE(gaveUp.Notify());  // whoever hands over keeps what it meant to give
    });
}

TEST_P(Waits, SleepAndBackgroundCallsComplete) {
    Run([&] {
        auto start = Clock::now();
        EXPECT_EQ(fiber::Sleep(context::Background(), 15ms).status, Status::Ready);
        EXPECT_GE(Clock::now() - start, 15ms);

        auto caller = std::this_thread::get_id();
        std::thread::id ranOn;
        EXPECT_EQ(
            fiber::RunBlocking(context::Background(), Clock::now() + 5s, [&] { ranOn = std::this_thread::get_id(); })
                .status,
            Status::Ready);
        EXPECT_NE(ranOn, caller);
        // One that takes too long is left behind; it still runs to its end on its own.
        auto finished = std::make_shared<std::atomic<bool>>(false);
        EXPECT_EQ(fiber::RunBlocking(context::Background(), Clock::now() + 10ms,
                                     [finished] {
                                         std::this_thread::sleep_for(50ms);
                                         *finished = true;
                                     })
                      .status,
                  Status::TimedOut);
        EXPECT_FALSE(*finished);
    });
}

TEST(Fiber, WaitingFibersLeaveTheirThreadToOthersAndStayOnIt) {
    LoopThread lt;
    Pipe p;
    std::promise<std::thread::id> before, after;
    std::atomic<int> others{0};
    lt.loop().Spawn([&] {
        EXPECT_TRUE(fiber::OnFiber());
        EXPECT_EQ(fiber::CurrentLoop(), &lt.loop());
        before.set_value(std::this_thread::get_id());
        {
            fiber::Socket sock(p.fds[0]);
            EXPECT_EQ(sock.WaitReadable(context::Background(), Clock::now() + 5s).status, Status::Ready);
        }  // unregistered before the test closes the pipe
        after.set_value(std::this_thread::get_id());
    });
    // While the first waits, others run to their end on the same thread.
    for (int i = 0; i < 10; ++i) lt.OnFiber([&] { ++others; });
    EXPECT_EQ(others, 10);
    p.Put();
    EXPECT_EQ(before.get_future().get(), after.get_future().get());
    EXPECT_FALSE(fiber::OnFiber());
    EXPECT_EQ(fiber::CurrentLoop(), nullptr);
}

TEST(Fiber, BeforeParkRunsOnceJustBeforeTheFirstWaitThatParks) {
    LoopThread lt;
    int ran = 0;
    bool sleptFirst = false;
    bool onFiber = false;
    lt.OnFiber([&] {
        bool slept = false;
        fiber::BeforePark([&] {
            ++ran;
            sleptFirst = slept;
            onFiber = fiber::OnFiber();
        });
        fiber::Event ready;
        ready.Notify();
        EXPECT_TRUE(ready.Wait(context::Background(), fiber::kNoLimit).Ready());  // no park
        EXPECT_EQ(ran, 0);
        EXPECT_TRUE(fiber::Sleep(context::Background(), 1ms).Ready());
        slept = true;
        EXPECT_EQ(ran, 1);
        EXPECT_TRUE(fiber::Sleep(context::Background(), 1ms).Ready());
        fiber::BeforePark([&] { ran += 100; });
        fiber::BeforePark(nullptr);  // cleared
        EXPECT_TRUE(fiber::Sleep(context::Background(), 1ms).Ready());
        fiber::BeforePark([&] { ran += 1000; });  // the fiber ends first
    });
    EXPECT_EQ(ran, 1);
    EXPECT_FALSE(sleptFirst);
    EXPECT_TRUE(onFiber);
    fiber::BeforePark([&] { ran += 10000; });  // outside a fiber: nothing to run it
    EXPECT_EQ(ran, 1);
}

TEST(Fiber, SocketAndLoopEndInEitherOrder) {
    Pipe p;
    const context::Context bg = context::Background();
    // Waits on a fiber of `lt` until the pipe is readable; the byte comes only once the wait
    // has registered.
    auto waitOn = [&](LoopThread& lt, fiber::Socket& sock) {
        return lt.OnFiber([&] {
            lt.loop().Spawn([&] {
                fiber::Sleep(bg, 5ms);
                p.Put();
            });
            auto r = sock.WaitReadable(bg, Clock::now() + 5s);
            p.Take();
            return r.status;
        });
    };
    {
        fiber::Socket sock(p.fds[0]);
        // Loops that end while the socket is registered with them, each new one often made
        // where the last one was.
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            LoopThread lt;
            EXPECT_EQ(waitOn(lt, sock), Status::Ready);
        }
        // And a loop whose fibers wait on the socket by turns with another loop's.
        LoopThread a, b;
        for (int round = 0; round < 3; ++round) {
            EXPECT_EQ(waitOn(a, sock), Status::Ready);
            EXPECT_TRUE(sock.RegisteredWith(a.loop()));
            EXPECT_EQ(waitOn(b, sock), Status::Ready);
            EXPECT_TRUE(sock.RegisteredWith(b.loop()));
            EXPECT_FALSE(sock.RegisteredWith(a.loop()));
        }
    }  // the socket ends after the last of its loops
    // A socket that ends on another thread while its loop runs leaves the descriptor free for
    // the next registration with that loop.
    LoopThread lt;
    for (int round = 0; round < 3; ++round) {
        auto sock = std::make_unique<fiber::Socket>(p.fds[0]);
        EXPECT_EQ(waitOn(lt, *sock), Status::Ready);
        sock.reset();
    }
}

TEST(Fiber, EachFiberSeesItsOwnException) {
    LoopThread lt;
    fiber::Event catcherGo, unwinderGo, throwerDone;
    std::promise<std::string> rethrown;
    std::promise<int> uncaughtWhileUnwinding;
    std::promise<int> uncaughtInThrower;

    // Suspends inside a catch block, then rethrows what it caught.
    lt.loop().Spawn([&] {
        try {
            throw std::runtime_error("catcher's");
        } catch (const std::exception&) {
            catcherGo.Wait(context::Background(), fiber::kNoLimit);
            try {
                throw;
            } catch (const std::exception& e) {
                rethrown.set_value(e.what());
            }
        }
    });
    // Suspends in a destructor while its exception unwinds the stack.
    struct WaitsWhileUnwinding {
        fiber::Event& go;
        std::promise<int>& seen;
        ~WaitsWhileUnwinding() {
            go.Wait(context::Background(), fiber::kNoLimit);
            seen.set_value(std::uncaught_exceptions());
        }
    };
    lt.loop().Spawn([&] {
        try {
            WaitsWhileUnwinding w{unwinderGo, uncaughtWhileUnwinding};
            throw std::runtime_error("unwinder's");
        } catch (const std::exception&) {
        }
    });
    // Meanwhile another throws and catches, with an exception of its own in flight.
    lt.loop().Spawn([&] {
        try {
            throw std::logic_error("thrower's");
        } catch (const std::exception&) {
            uncaughtInThrower.set_value(std::uncaught_exceptions());
            catcherGo.Notify();
            unwinderGo.Notify();
            fiber::Sleep(context::Background(), 5ms);
        }
        throwerDone.Notify();
    });
    EXPECT_EQ(uncaughtInThrower.get_future().get(), 0);
    EXPECT_EQ(rethrown.get_future().get(), "catcher's");
    EXPECT_EQ(uncaughtWhileUnwinding.get_future().get(), 1);
    lt.OnFiber([&] { throwerDone.Wait(context::Background(), fiber::kNoLimit); });
    EXPECT_EQ(std::uncaught_exceptions(), 0);
}

TEST(Fiber, RunReturnsOnceEveryFiberHasEnded) {
    // The waiting fiber keeps the loop running after Stop until its cancel wakes it.
    {
        fiber::Loop loop;
        auto [ctx, cancel] = context::WithCancel(context::Background());
        bool ended = false;
        loop.Spawn([&, c = ctx] {
            fiber::Sleep(c, 1h);
            ended = true;
        });
        std::thread t([&] { loop.Run(); });
        loop.Stop();
        std::this_thread::sleep_for(20ms);
        EXPECT_FALSE(ended);
        cancel();
        t.join();
        EXPECT_TRUE(ended);
    }
}

}  // namespace
