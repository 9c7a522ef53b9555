#pragma once
// Pieces the sign-in handlers share.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "internal/store/store.hpp"
#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"

namespace handlers::detail {

// The cookie that carries a registration session from the callback to the form.
inline constexpr std::string_view kRegistrationCookie = "registration_session";
inline constexpr int kRegistrationCookieMaxAge = 300;  // seconds, as the session itself
// The answer when the session store (the database, with the shared store) fails.
inline constexpr std::string_view kStoreFailed = "Session store unavailable";

// The bound on the Discord calls of one request (a sign-in's code exchange and user
// lookup, a logout's revocation), rate-limit waits included; past it the request
// gets its error page.
inline constexpr std::chrono::seconds kDiscordTimeout{15};

// Seconds precision with the server's local offset, "Z" when the offset is zero.
std::string RFC3339Local(store::TimePoint t);

// "<what> redirect loop detected after N attempts | ip=... ua=... path=... first_seen=...".
std::string LoopText(std::string_view what, int attempts, const store::RedirectTrack& track);

// A deadline on top of the request's context, released when the scope ends.
class Deadline {
  public:
    Deadline(const context::Context& parent, std::chrono::seconds timeout) {
        auto [ctx, cancel] = context::WithTimeout(parent, timeout);
        ctx_ = std::move(ctx);
        cancel_ = std::move(cancel);
    }
    ~Deadline() { cancel_(); }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    const context::Context& ctx() const { return ctx_; }

  private:
    context::Context ctx_ = context::Background();
    context::CancelFunc cancel_;
};

}  // namespace handlers::detail
