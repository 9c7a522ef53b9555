#pragma once
// Log lines gathered and written a batch at a time, so that a request's entry costs no
// system call of its own: in the order they came, written out once they pass a few
// kilobytes, a short while after the first line of a batch (by the batcher's own thread),
// and at once on Flush.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace trelk::detail {

class LineBatcher {
  public:
    // `fd` names the descriptor to write to at each write (-1: drop the lines).
    LineBatcher(std::function<int()> fd, std::chrono::milliseconds delay);
    // Writes what is left.
    ~LineBatcher();
    LineBatcher(const LineBatcher&) = delete;
    LineBatcher& operator=(const LineBatcher&) = delete;

    void Append(std::string_view line);
    // Writes the lines gathered so far now.
    void Flush();
    // Writes the lines gathered so far, then runs `between` before any later line is written:
    // for switching the descriptor (a reopened log file) with no batch on its way to the old one.
    void FlushThen(const std::function<void()>& between);

  private:
    static constexpr std::size_t kBatchBytes = 16 * 1024;

    void run();
    void flushLocked();

    std::function<int()> fd_;
    std::chrono::milliseconds delay_;
    std::mutex linesMu_;  // held only to add lines or take them
    std::string lines_;
    std::mutex writeMu_;  // batches go out one at a time, in order
    std::string writing_;
    std::atomic<bool> pending_{false};
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread flusher_;
};

}  // namespace trelk::detail
