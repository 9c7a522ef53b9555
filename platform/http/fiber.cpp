#include "platform/http/detail/fiber.hpp"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/context/fiber.hpp>
#include <cerrno>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "platform/context/context.hpp"

namespace http::detail {

namespace asio = boost::asio;
namespace bctx = boost::context;
using Clock = context::Clock;

namespace {

// Stacks are reserved, not committed: a request touches a few pages of its stack. Freed
// stacks are kept for the next requests, up to a bound; idle connections hold none.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kStackSize = 4 << 20;
#else
constexpr std::size_t kStackSize = 1 << 20;
#endif
constexpr std::size_t kKeptStacks = 64;

class StackPool {
  public:
    bctx::stack_context Take() {
        {
            std::lock_guard lock(mu_);
            if (!free_.empty()) {
                void* base = free_.back();
                free_.pop_back();
                return contextOf(base);
            }
        }
        void* base =
            ::mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (base == MAP_FAILED) throw std::bad_alloc();
        // The lowest page stays unmapped for use: an overflow faults instead of overwriting memory.
        ::mprotect(base, pageSize(), PROT_NONE);
        return contextOf(base);
    }

    void Give(bctx::stack_context& sc) noexcept {
        void* base = static_cast<char*>(sc.sp) - kStackSize;
        {
            std::lock_guard lock(mu_);
            if (free_.size() < kKeptStacks) {
                free_.push_back(base);
                return;
            }
        }
        ::munmap(base, kStackSize);
    }

  private:
    static std::size_t pageSize() {
        static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        return size;
    }
    static bctx::stack_context contextOf(void* base) {
        bctx::stack_context sc;
        sc.size = kStackSize;
        sc.sp = static_cast<char*>(base) + kStackSize;  // stacks grow down
        return sc;
    }

    std::mutex mu_;
    std::vector<void*> free_;
};

// Shared by every server of the process; never destroyed, as threads may outlive main.
StackPool& stacks() {
    static auto* pool = new StackPool();
    return *pool;
}

struct PooledStack {
    bctx::stack_context allocate() { return stacks().Take(); }
    void deallocate(bctx::stack_context& sc) noexcept { stacks().Give(sc); }
};

class Fiber final : public context::SocketWaiter, public std::enable_shared_from_this<Fiber> {
  public:
    Fiber(asio::any_io_executor strand, std::function<void()> body, void (*onSwitch)(bool))
        : strand_(std::move(strand)), body_(std::move(body)), onSwitch_(onSwitch) {}

    ~Fiber() {
        if (self_) {
            // Still waiting when its loop was destroyed (the server stopped with the request
            // unfinished): unwinding it here would run the handler's destructors outside any
            // loop, so its stack is left as it is.
            (void)new bctx::fiber(std::move(self_));
        }
    }

    void Start() {
        self_ = bctx::fiber(std::allocator_arg, PooledStack{}, [this](bctx::fiber&& back) {
            back_ = std::move(back);
            body_();
            body_ = nullptr;
            return std::move(back_);
        });
        resume();
    }

    Ready WaitSocket(int fd, short events, Clock::time_point until) override {
        boost::system::error_code ec;
        asio::posix::stream_descriptor sd(strand_);
        sd.assign(fd, ec);
        if (ec) {
            errno = ec.value();
            return Ready::Failed;
        }
        asio::steady_timer timer(strand_, until);
        Ready ready = Ready::TimedOut;
        int failure = 0;
        int pending = 0;
        auto self = shared_from_this();
        // The first to complete cancels the others; the fiber goes on once all are done.
        auto finish = [this, &pending] {
            if (--pending == 0) resume();
        };
        auto onReady = [&, self](const boost::system::error_code& e) {
            if (!e) {
                if (ready != Ready::Failed) ready = Ready::Yes;
            } else if (e != asio::error::operation_aborted) {
                ready = Ready::Failed;
                failure = e.value();
            }
            boost::system::error_code ignored;
            timer.cancel();
            sd.cancel(ignored);
            finish();
        };
        if (events & POLLIN) {
            ++pending;
            sd.async_wait(asio::posix::stream_descriptor::wait_read, onReady);
        }
        if (events & POLLOUT) {
            ++pending;
            sd.async_wait(asio::posix::stream_descriptor::wait_write, onReady);
        }
        ++pending;
        timer.async_wait([&, self](const boost::system::error_code& e) {
            if (!e) {
                boost::system::error_code ignored;
                sd.cancel(ignored);
            }
            finish();
        });
        suspend();
        sd.release();  // the socket stays open: it is the PostgreSQL client's
        if (ready == Ready::Failed) errno = failure;
        return ready;
    }

  private:
    // On the strand: runs the fiber until it waits or ends.
    void resume() {
        auto keep = shared_from_this();
        context::SocketWaiter* previous = context::SetSocketWaiter(this);
        onSwitch_(true);
        self_ = std::move(self_).resume();
        onSwitch_(false);
        context::SetSocketWaiter(previous);
    }

    // On the fiber: back to whoever resumed it.
    void suspend() { back_ = std::move(back_).resume(); }

    asio::any_io_executor strand_;
    std::function<void()> body_;
    void (*onSwitch_)(bool);
    bctx::fiber self_;  // the fiber while it is not running
    bctx::fiber back_;  // on the fiber: the thread that runs it
};

}  // namespace

void StartFiber(const asio::any_io_executor& strand, std::function<void()> body, void (*onSwitch)(bool running)) {
    std::make_shared<Fiber>(strand, std::move(body), onSwitch)->Start();
}

}  // namespace http::detail
