/*
 * Turns SIGINT and SIGTERM into the cancelling of a context. The signal handler puts a byte into a
 * pipe, and a watcher thread reads it and calls the cancel function, which need not be fit to run
 * inside a handler. The pipe's write end sits in one process-wide slot, so the design expects one
 * live InterruptContext at a time.
 */
#include "cmd/velmora/interrupt.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <iterator>
#include <thread>

namespace velmora {

namespace {

std::atomic<int> interruptPipe{-1};

extern "C" void onInterrupt(int) {
    // write may change errno, and the interrupted code may be about to read it.
    int saved = errno;
    int fd = interruptPipe.load();
    if (fd >= 0) {
        char c = 'i';
        (void)!::write(fd, &c, 1);
    }
    errno = saved;
}

}  // namespace

// The handler only writes to a pipe; a thread of its own reads it and cancels.
class InterruptContext::Impl {
  public:
    explicit Impl(const context::Context& parent) {
        auto [ctx, cancel] = context::WithCancel(parent);
        ctx_ = ctx;
        cancel_ = cancel;
        // Without a pipe no handler is installed and no thread started; the context still works
        // but signals keep their former effect.
        if (::pipe2(fds_, O_CLOEXEC) != 0) return;
        // Published before the handlers are installed, so that the first signal already finds the
        // pipe.
        interruptPipe.store(fds_[1]);
        struct sigaction sa {};
        sa.sa_handler = onInterrupt;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        for (std::size_t i = 0; i < std::size(kSignals); ++i)
            installed_[i] = ::sigaction(kSignals[i], &sa, &previous_[i]) == 0;
        watcher_ = std::thread([this] { watch(); });
    }

    // The order matters: handlers are restored first, then 'q' stops the watcher, and the pipe is
    // closed only after the join, when nothing reads it any more.
    ~Impl() {
        for (std::size_t i = 0; i < std::size(kSignals); ++i)
            if (installed_[i]) ::sigaction(kSignals[i], &previous_[i], nullptr);
        interruptPipe.store(-1);
        if (watcher_.joinable()) {
            char c = 'q';
            (void)!::write(fds_[1], &c, 1);
            watcher_.join();
        }
        if (fds_[0] >= 0) ::close(fds_[0]);
        if (fds_[1] >= 0) ::close(fds_[1]);
        cancel_();
    }

    const context::Context& ctx() const { return ctx_; }

  private:
    void watch() {
        char c;
        while (true) {
            ssize_t n = ::read(fds_[0], &c, 1);
            if (n < 0 && errno == EINTR) continue;
            // An 'i' does not end the loop, so later signals are read as well.
            if (n <= 0 || c == 'q') return;
            cancel_();
        }
    }

    context::Context ctx_ = context::Background();
    context::CancelFunc cancel_;
    int fds_[2] = {-1, -1};
    static constexpr int kSignals[] = {SIGINT, SIGTERM};
    struct sigaction previous_[std::size(kSignals)]{};
    // Marks which entries of `previous_` were really filled in and may be restored.
    bool installed_[std::size(kSignals)] = {};
    std::thread watcher_;
};

InterruptContext::InterruptContext(const context::Context& parent) : impl_(std::make_unique<Impl>(parent)) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
InterruptContext::~InterruptContext() = default;
const context::Context& InterruptContext::ctx() const { return impl_->ctx(); }

}  // namespace velmora
