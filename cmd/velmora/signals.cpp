/*
 * Turns signals into calls of an action on an ordinary thread. The handler looks up a pipe's write
 * end in a process-wide table indexed by signal number and writes one byte; the watch's thread
 * blocks on the read end and runs the action for each byte. Each watch keeps the table slot and
 * disposition it replaced and puts them back at destruction, so nested watches must end newest
 * first.
 */
#include "cmd/velmora/signals.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

namespace velmora {

namespace {

// The write end of the pipe of the watch that has each signal, or -1.
struct SignalPipes {
    // Zero-filled slots would name descriptor 0, a valid one, so -1 marks a signal without a
    // watch.
    SignalPipes() {
        for (auto& fd : fds) fd.store(-1);
    }
    std::atomic<int>& operator[](int sig) { return fds[static_cast<std::size_t>(sig)]; }
    std::array<std::atomic<int>, NSIG> fds;
};
SignalPipes signalPipes;

extern "C" void onSignal(int sig) {
    // The interrupted code may be about to read errno, which write can change.
    int saved = errno;
    int fd = sig > 0 && sig < NSIG ? signalPipes[sig].load() : -1;
    if (fd >= 0) {
        char c = 's';
        (void)!::write(fd, &c, 1);
    }
    errno = saved;
}

}  // namespace

class SignalWatch::Impl {
  public:
    Impl(std::initializer_list<int> signals, std::function<void()> action) : action_(std::move(action)) {
        if (::pipe2(fds_, O_CLOEXEC) != 0) return;
        // A handler never waits: a flood of signals that fills the pipe drops the extra bytes,
        // which would only have repeated the action.
        ::fcntl(fds_[1], F_SETFL, ::fcntl(fds_[1], F_GETFL) | O_NONBLOCK);
        watcher_ = std::thread([this] { watch(); });
        struct sigaction sa {};
        sa.sa_handler = onSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        for (int sig : signals) {
            // The slot is filled before the handler is installed, so a signal arriving at once
            // finds its pipe.
            Installed in{sig, signalPipes[sig].exchange(fds_[1]), {}};
            if (::sigaction(sig, &sa, &in.previous) != 0) {
                signalPipes[sig].store(in.previousPipe);
                continue;
            }
            installed_.push_back(in);
        }
    }

    ~Impl() {
        // Reverse order matters when a signal is listed twice: the second entry saved this watch's
        // own pipe, the first the outer one, which must be restored last.
        for (auto it = installed_.rbegin(); it != installed_.rend(); ++it) {
            ::sigaction(it->sig, &it->previous, nullptr);
            signalPipes[it->sig].store(it->previousPipe);
        }
        if (watcher_.joinable()) {
            // Bytes are read in order, so actions already queued run before the thread sees 'q'
            // and ends.
            char c = 'q';
            // The watcher drains the pipe meanwhile, so room comes.
            while (::write(fds_[1], &c, 1) != 1 && (errno == EAGAIN || errno == EINTR)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            watcher_.join();
        }
        if (fds_[0] >= 0) ::close(fds_[0]);
        if (fds_[1] >= 0) ::close(fds_[1]);
    }

  private:
    struct Installed {
        int sig;
        int previousPipe;
        struct sigaction previous;
    };

    void watch() {
        char c;
        while (true) {
            ssize_t n = ::read(fds_[0], &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || c == 'q') return;
            action_();
        }
    }

    std::function<void()> action_;
    int fds_[2] = {-1, -1};
    std::vector<Installed> installed_;
    std::thread watcher_;
};

SignalWatch::SignalWatch(std::initializer_list<int> signals, std::function<void()> action)
    : impl_(std::make_unique<Impl>(signals, std::move(action))) {}
SignalWatch::~SignalWatch() = default;

}  // namespace velmora
