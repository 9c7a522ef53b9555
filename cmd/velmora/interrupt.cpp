/*
 * Ties a signal watch to a context derived from the parent, so that an interrupt cancels the work
 * through cancel_ and the process keeps running to wind down.
 */
#include "cmd/velmora/interrupt.hpp"

#include <csignal>

#include "cmd/velmora/signals.hpp"

namespace velmora {

class InterruptContext::Impl {
  public:
    explicit Impl(const context::Context& parent) {
        auto [ctx, cancel] = context::WithCancel(parent);
        ctx_ = ctx;
        cancel_ = cancel;
        watch_ = std::make_unique<SignalWatch>(std::initializer_list<int>{SIGINT, SIGTERM}, [this] { cancel_(); });
    }

    ~Impl() {
        // The watch's callback calls cancel_ through this, so the watch must go before the members
        // it uses.
        watch_.reset();
        cancel_();
    }

    const context::Context& ctx() const { return ctx_; }

  private:
    context::Context ctx_ = context::Background();
    context::CancelFunc cancel_;
    std::unique_ptr<SignalWatch> watch_;
};

InterruptContext::InterruptContext(const context::Context& parent) : impl_(std::make_unique<Impl>(parent)) {}
InterruptContext::~InterruptContext() = default;
const context::Context& InterruptContext::ctx() const { return impl_->ctx(); }

}  // namespace velmora
