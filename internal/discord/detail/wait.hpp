#pragma once
// How the client's rate-limit waits meet a request's deadline.

#include <chrono>

#include "platform/context/context.hpp"

namespace discord::detail {

// True when waiting `d` from now would end after the context's deadline: such a wait
// is refused at once rather than slept through to a failure.
inline bool Outlasts(const context::Context& ctx, std::chrono::nanoseconds d) {
    auto deadline = ctx.Deadline();
    return deadline && context::Clock::now() + d > *deadline;
}

}  // namespace discord::detail
