#include "platform/fiber/fiber.hpp"

#include <cxxabi.h>
#include <sys/mman.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/context/fiber.hpp>
#include <cstdio>
#include <exception>
#include <list>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/fiber/asio.hpp"
#include "platform/fiber/detail.hpp"

#if defined(BOOST_USE_UCONTEXT)
// The ucontext variant (the sanitizer builds: it tells the sanitizers about each switch) keeps
// the running fiber of each thread in the library, which Debian builds for the other variant.
namespace boost::context::detail {
namespace {
thread_local fiber_activation_record* currentRecord = nullptr;
thread_local std::size_t initialised = 0;
}  // namespace
fiber_activation_record_initializer::fiber_activation_record_initializer() noexcept {
    if (initialised++ == 0) currentRecord = new fiber_activation_record();
}
fiber_activation_record_initializer::~fiber_activation_record_initializer() {
    if (--initialised == 0) delete currentRecord;
}
fiber_activation_record*& fiber_activation_record::current() noexcept {
    thread_local static fiber_activation_record_initializer initializer;
    return currentRecord;
}
}  // namespace boost::context::detail
#endif

namespace fiber {

namespace asio = boost::asio;
namespace bctx = boost::context;

namespace {

struct ExceptionState {
    void* caughtExceptions = nullptr;
    unsigned int uncaughtExceptions = 0;
#ifdef __ARM_EABI_UNWINDER__
    void* propagatingExceptions = nullptr;
#endif
};

// The C++ runtime's per-thread exception state (libstdc++'s layout, see unwind-cxx.h).
ExceptionState& threadExceptions() { return *reinterpret_cast<ExceptionState*>(abi::__cxa_get_globals()); }

// Stacks are reserved, not committed: a fiber touches a few pages of its stack. Freed stacks
// are kept for the next fibers, up to a bound.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kStackSize = 4 << 20;
#else
constexpr std::size_t kStackSize = 1 << 20;
#endif
constexpr std::size_t kKeptStacks = 64;

std::size_t pageSize() {
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

class StackPool {
  public:
    ~StackPool() {
        for (void* base : free_) ::munmap(base, kStackSize);
    }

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
    static bctx::stack_context contextOf(void* base) {
        bctx::stack_context sc;
        sc.size = kStackSize;
        sc.sp = static_cast<char*>(base) + kStackSize;  // stacks grow down
        return sc;
    }

    std::mutex mu_;
    std::vector<void*> free_;
};

StackPool& stacks() {
    static StackPool pool;
    return pool;
}

// A few freed stacks stay with their thread, whose next fibers take them without the shared
// pool's lock (a fiber ends on the thread it started on); the rest go to the shared pool.
class ThreadStacks {
  public:
    static constexpr std::size_t kKept = 8;
    ~ThreadStacks() {
        for (std::size_t i = 0; i < count_; ++i) stacks().Give(kept_[i]);
    }
    bctx::stack_context Take() { return count_ > 0 ? kept_[--count_] : stacks().Take(); }
    void Give(bctx::stack_context& sc) noexcept {
        if (count_ < kKept) {
            kept_[count_++] = sc;
            return;
        }
        stacks().Give(sc);
    }

  private:
    bctx::stack_context kept_[kKept];
    std::size_t count_ = 0;
};
thread_local ThreadStacks threadStacks;

struct PooledStack {
    bctx::stack_context allocate() { return threadStacks.Take(); }
    void deallocate(bctx::stack_context& sc) noexcept { threadStacks.Give(sc); }
};

thread_local Loop* tlsLoop = nullptr;
thread_local detail::Fiber* tlsFiber = nullptr;

void reportTo(const std::function<void(std::string_view)>& onError, std::string_view what) noexcept {
    try {
        if (onError) {
            onError(what);
            return;
        }
    } catch (...) {
    }
    std::fprintf(stderr, "fiber: %.*s\n", static_cast<int>(what.size()), what.data());
}

}  // namespace

namespace detail {

class Fiber {
  public:
    Fiber(Loop::Impl& loop, std::function<void()> body)
        : loop_(loop), body_(std::move(body)), work_(asio::make_work_guard(loop.io)) {}

    void Start() {
        self_ = bctx::fiber(std::allocator_arg, PooledStack{}, [this](bctx::fiber&& back) {
            back_ = std::move(back);
            try {
                body_();
            } catch (const bctx::detail::forced_unwind&) {
                throw;
            } catch (const std::exception& e) {
                reportTo(onError(), std::string("fiber: ") + e.what());
            } catch (...) {
                reportTo(onError(), "fiber: unknown exception");
            }
            body_ = nullptr;
            ended_ = true;
            return std::move(back_);
        });
        Resume();
    }

    void Resume() {
        {
            SwitchedIn in(*this);
            self_ = std::move(self_).resume();
        }
        if (ended_) finish();
    }

    void Suspend() {
        if (beforePark_) {
            auto fn = std::move(beforePark_);
            beforePark_ = nullptr;
            fn();
        }
        back_ = std::move(back_).resume();
    }

    void SetBeforePark(std::function<void()> fn) { beforePark_ = std::move(fn); }

    Loop::Impl& loop() { return loop_; }

    // Unwinds a fiber that never ended (its loop is going away): its destructors run here.
    void Unwind() {
        SwitchedIn in(*this);
        bctx::fiber gone = std::move(self_);
    }

    std::list<Fiber*>::iterator pos;

  private:
    // While the fiber runs on this thread: it is the current one, and the runtime's exception
    // state is its own; the thread's own state comes back when it switches out.
    class SwitchedIn {
      public:
        explicit SwitchedIn(Fiber& f) : fiber_(f), outer_(tlsFiber), eh_(threadExceptions()), outside_(eh_) {
            tlsFiber = &f;
            eh_ = f.exceptions_;
        }
        ~SwitchedIn() {
            fiber_.exceptions_ = eh_;
            eh_ = outside_;
            tlsFiber = outer_;
        }
        SwitchedIn(const SwitchedIn&) = delete;
        SwitchedIn& operator=(const SwitchedIn&) = delete;

      private:
        Fiber& fiber_;
        Fiber* outer_;
        ExceptionState& eh_;
        ExceptionState outside_;
    };

  public:
  private:
    const std::function<void(std::string_view)>& onError();
    void finish();

    Loop::Impl& loop_;
    std::function<void()> body_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;  // Run returns only once fibers end
    bctx::fiber self_;                                                 // the fiber while it is not running
    bctx::fiber back_;                                                 // on the fiber: whoever resumed it
    ExceptionState exceptions_;
    std::function<void()> beforePark_;
    bool ended_ = false;
};

Fiber* Current() { return tlsFiber; }
Loop::Impl& LoopOf(Fiber* f) { return f->loop(); }
void Resume(Fiber* f) { f->Resume(); }
void Suspend(Fiber* f) { f->Suspend(); }

}  // namespace detail

namespace detail {

const std::function<void(std::string_view)>& Fiber::onError() { return loop_.onError; }

void Fiber::finish() {
    loop_.live.erase(pos);
    loop_.fibers.fetch_sub(1, std::memory_order_relaxed);
    delete this;
}

}  // namespace detail

Loop::Loop() : impl_(std::make_unique<Impl>()) {
    impl_->owner = this;
    impl_->work.emplace(asio::make_work_guard(impl_->io));
}

Loop::~Loop() {
    // Unwound while the loop still exists, as their waits hold its timers and descriptors.
    Loop* outer = tlsLoop;
    tlsLoop = this;
    while (!impl_->live.empty()) {
        detail::Fiber* f = impl_->live.front();
        impl_->live.pop_front();
        f->Unwind();
        impl_->fibers.fetch_sub(1, std::memory_order_relaxed);
        delete f;
    }
    tlsLoop = outer;
    // Sockets that outlive the loop are let go here, while its reactor still exists.
    {
        std::lock_guard lock(impl_->registry->mu);
        for (auto* reg : impl_->registry->sockets) detail::Unregister(*reg);
        impl_->registry->sockets.clear();
        impl_->registry->loop = nullptr;
    }
    impl_->work.reset();
}

void Loop::Run(const std::function<void(std::string_view)>& onError) {
    impl_->onError = onError;
    Loop* outer = tlsLoop;
    tlsLoop = this;
    impl_->thread = std::this_thread::get_id();
    while (true) {
        try {
            impl_->io.run();
            break;
        } catch (const std::exception& e) {
            reportTo(onError, std::string("loop: ") + e.what());
        } catch (...) {
            reportTo(onError, "loop: unknown exception");
        }
    }
    impl_->thread = std::thread::id{};
    tlsLoop = outer;
}

void Loop::Stop() {
    asio::post(impl_->io, [impl = impl_.get()] { impl->work.reset(); });
}

void Loop::Post(std::function<void()> fn) { asio::post(impl_->io, std::move(fn)); }

void Loop::Spawn(std::function<void()> body) {
    auto start = [impl = impl_.get(), body = std::move(body)]() mutable {
        auto* f = new detail::Fiber(*impl, std::move(body));
        impl->fibers.fetch_add(1, std::memory_order_relaxed);
        f->pos = impl->live.insert(impl->live.end(), f);
        f->Start();
    };
    if (OnThread() && tlsFiber == nullptr) {
        start();
    } else {
        asio::post(impl_->io, std::move(start));
    }
}

std::size_t Loop::Fibers() const { return impl_->fibers.load(std::memory_order_relaxed); }

bool Loop::OnThread() const { return impl_->thread.load() == std::this_thread::get_id(); }

Loop* CurrentLoop() { return tlsLoop; }
bool OnFiber() { return tlsFiber != nullptr; }

boost::asio::io_context& IoContext(Loop& loop) { return loop.impl().io; }

void BeforePark(std::function<void()> fn) {
    if (tlsFiber != nullptr) tlsFiber->SetBeforePark(std::move(fn));
}

void RethrowIfUnwinding() {
    try {
        throw;
    } catch (const bctx::detail::forced_unwind&) {
        throw;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
    }
}

}  // namespace fiber
