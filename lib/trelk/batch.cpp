#include "lib/trelk/detail/batch.hpp"

#include <unistd.h>

#include <cerrno>

namespace trelk::detail {

LineBatcher::LineBatcher(std::function<int()> fd, std::chrono::milliseconds delay)
    : fd_(std::move(fd)), delay_(delay), flusher_([this] { run(); }) {}

LineBatcher::~LineBatcher() {
    {
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    cv_.notify_one();
    flusher_.join();
    Flush();
}

void LineBatcher::Append(std::string_view line) {
    bool full = false;
    {
        std::lock_guard lock(linesMu_);
        lines_.append(line);
        full = lines_.size() >= kBatchBytes;
    }
    if (full) {
        Flush();
        return;
    }
    // Only the first line after a write wakes the flusher. The flusher's lock is taken and let
    // go first: between the flusher's look at pending_ and its sleep the wake-up would be lost,
    // and with it every later line until the batch filled up.
    // Looked at before it is written: a write on every line would move the flag's cache line
    // between the threads that log.
    if (!pending_.load(std::memory_order_acquire) && !pending_.exchange(true, std::memory_order_acq_rel)) {
        { std::lock_guard lock(mu_); }
        cv_.notify_one();
    }
}

// Whole lines in one write each time, so that entries from other processes appending to the
// same file never land inside one of ours. A failed write drops the batch, as a failed write
// of a single line did.
void LineBatcher::Flush() {
    std::lock_guard writing(writeMu_);
    flushLocked();
}

void LineBatcher::FlushThen(const std::function<void()>& between) {
    std::lock_guard writing(writeMu_);
    flushLocked();
    between();
}

void LineBatcher::flushLocked() {
    {
        std::lock_guard lock(linesMu_);
        if (lines_.empty()) return;
        writing_.swap(lines_);
    }
    int fd = fd_();
    std::string_view left = writing_;
    while (fd >= 0 && !left.empty()) {
        ssize_t n = ::write(fd, left.data(), left.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        left.remove_prefix(static_cast<std::size_t>(n));
    }
    writing_.clear();
    if (writing_.capacity() > 4 * kBatchBytes) std::string().swap(writing_);
}

void LineBatcher::run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
        cv_.wait(lock, [this] { return stop_ || pending_.load(std::memory_order_acquire); });
        if (stop_) break;
        // Lines arrived: let more join them for a moment, then write them all.
        cv_.wait_for(lock, delay_, [this] { return stop_; });
        pending_.store(false, std::memory_order_release);
        lock.unlock();
        Flush();
        lock.lock();
    }
}

}  // namespace trelk::detail
