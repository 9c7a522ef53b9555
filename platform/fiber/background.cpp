// The background threads for calls that can only block. A few threads, started as they are
// needed and joined when the process ends; a bounded queue, so that a stalled peer turns into
// failed waits rather than an ever longer queue.

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/fiber/fiber.hpp"

namespace fiber {

namespace {

constexpr std::size_t kThreads = 4;
constexpr std::size_t kQueued = 1024;

class Background {
  public:
    ~Background() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        for (auto& t : threads_) t.join();
    }

    bool Add(std::function<void()> job) {
        std::lock_guard lock(mu_);
        if (stop_ || jobs_.size() >= kQueued) return false;
        jobs_.push_back(std::move(job));
        if (idle_ == 0 && threads_.size() < kThreads) {
            threads_.emplace_back([this] { run(); });
        } else {
            cv_.notify_one();
        }
        return true;
    }

  private:
    void run() {
        std::unique_lock lock(mu_);
        while (true) {
            ++idle_;
            cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
            --idle_;
            if (jobs_.empty()) return;  // stopping, nothing left
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            try {
                job();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "fiber: background call: %s\n", e.what());
            } catch (...) {
                std::fprintf(stderr, "fiber: background call: unknown exception\n");
            }
            job = nullptr;
            lock.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stop_ = false;
};

Background& background() {
    static Background pool;
    return pool;
}

}  // namespace

Outcome RunBlocking(const context::Context& ctx, Clock::time_point until, std::function<void()> fn) {
    if (ctx.Done()) return Outcome{Status::Canceled, {}};
    Event done;
    if (!background().Add([fn = std::move(fn), done]() mutable {
            try {
                fn();
            } catch (...) {
                done.Notify();
                throw;
            }
            fn = nullptr;  // what it holds goes before the waiter goes on
            done.Notify();
        }))
        return Outcome{Status::Failed, std::make_error_code(std::errc::resource_unavailable_try_again)};
    return done.Wait(ctx, until);
}

}  // namespace fiber
