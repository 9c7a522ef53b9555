#pragma once
// A context that SIGINT or SIGTERM (what terminals and service managers send) cancels.

#include <memory>

#include "platform/context/context.hpp"

namespace velmora {

// While it lives every further interrupt is absorbed (the command winds down on its own);
// destroying it restores the previous dispositions.
class InterruptContext {
  public:
    explicit InterruptContext(const context::Context& parent);
    ~InterruptContext();
    InterruptContext(const InterruptContext&) = delete;
    InterruptContext& operator=(const InterruptContext&) = delete;

    const context::Context& ctx() const;

  private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora
