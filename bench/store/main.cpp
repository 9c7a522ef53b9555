// Throughput of the in-memory store and of the OAuth state signer, on the calling
// machine's cores: redirect tracks on one shared key and on a key per thread,
// session create/lookup, state generate/verify.
//
//   build/bench/store/bench_store [seconds-per-case, default 2]

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/store/store.hpp"
#include "pkg/oauth/state.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Runs `op(thread, i)` on `threads` threads for `seconds`; returns operations per second.
double run(int threads, double seconds, const std::function<void(int, std::uint64_t)>& op) {
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> total{0};
    std::vector<std::thread> pool;
    auto start = Clock::now();
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop goes on changing it. The rest is captured by
        // reference, which holds because the threads are joined before this function returns.
        pool.emplace_back([&, t] {
            // Counted locally and added once at the end, so that the threads do not contend for a
            // shared counter while they are measured.
            std::uint64_t n = 0;
            while (!stop.load(std::memory_order_relaxed)) op(t, n++);
            total += n;
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    // Each thread still finishes the operation it is in. The clock is read after the join, so that
    // this time counts too: if the last operation ends at 2.01 s, the total is divided by 2.01,
    // not 2.
    stop = true;
    for (auto& th : pool) th.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    return double(total.load()) / elapsed;
}

void report(const char* name, int threads, double opsPerSecond) {
    std::printf("%-34s threads=%-2d %12.0f ops/s\n", name, threads, opsPerSecond);
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    // atof gives 0 for text that is not a number, so that also falls back to 2 seconds.
    if (seconds <= 0) seconds = 2.0;
    const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
    // With 8 cores this gives 1, 4 and 8. With 4 or fewer the last two are equal, and that count
    // is measured twice.
    std::vector<int> threadCounts = {1, std::min(4, cores), cores};

    for (int threads : threadCounts) {
        store::Store s;
        // Built before the clock starts, so filling in headers is not measured. The requests
        // differ only in their address, which makes the key per thread; the second case has all
        // threads use reqs[0].
        std::vector<http::Request> reqs(threads);
        for (int t = 0; t < threads; ++t) {
            reqs[t].remoteAddr = "192.0.2." + std::to_string(t + 1) + ":4000";
            reqs[t].header.Set("User-Agent", "Mozilla/5.0 (X11; Linux x86_64) bench");
        }
        report("TrackRedirect, key per thread", threads,
               run(threads, seconds, [&](int t, std::uint64_t) { (void)s.TrackRedirect(&reqs[t], "/login", 5); }));
        report("TrackRedirect, one shared key", threads,
               run(threads, seconds, [&](int, std::uint64_t) { (void)s.TrackRedirect(&reqs[0], "/login", 5); }));
    }

    for (int threads : threadCounts) {
        store::Store s;
        discord::User user;
        user.ID = "100000000000000001";
        user.Username = "bench";
        discord::Token token;
        token.AccessToken = "access";
        report("Create+GetRegistrationSession", threads, run(threads, seconds, [&](int, std::uint64_t) {
                   const context::Context ctx = context::Background();
                   auto id = s.CreateRegistrationSession(ctx, &user, &token);
                   auto got = id ? s.GetRegistrationSession(ctx, *id) : errors::Fail(id.error());
                   // Catches both a failed call and an empty result. Aborting keeps failed
                   // operations from being counted as throughput.
                   if (!got || !*got) std::abort();
               }));
    }

    const oauth::Config cfg{"bench-private-key-0123456789"};
    for (int threads : threadCounts) {
        report("GenerateState+VerifyState", threads, run(threads, seconds, [&](int, std::uint64_t) {
                   auto g = oauth::GenerateState(&cfg, "login");
                   // Each round verifies the state it has just generated, with the key returned
                   // alongside it, so the figure covers a pair of calls.
                   if (!g || !oauth::VerifyState(&cfg, g->State, g->UserAgentKey)) std::abort();
               }));
    }
    return 0;
}
