/*
 * Applies the rules for sessions, redirect counts, spent states and rate buckets, and leaves the
 * keeping of the records to a backend. A call checks or trims its input, builds the key, hands the
 * backend the store's time wherever expiry matters, and wraps a backend error with the step that
 * failed. A thread started by the constructor runs Cleanup once per interval. Its wait and the
 * stop flag share one mutex, while a cancellable context reaches a pass already under way. The
 * destructor calls Stop, because the thread uses the members and has to end before they do.
 */
#include "internal/store/store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "pkg/oauth/base64url.hpp"

namespace store {

namespace {

constexpr std::size_t kSessionIDBytes = 32;
// Changes together with kSessionIDBytes, or GetRegistrationSession turns away every ID handed out:
// 42 characters carry 252 of the 256 bits, so the last 4 need a 43rd.
constexpr std::size_t kSessionIDLength = 43;  // base64url of 32 bytes, unpadded
// Bounds a cleanup pass that the database does not answer.
constexpr std::chrono::seconds kStatementTimeout{10};

std::string_view trimSpace(std::string_view s) {
    constexpr std::string_view ws = " \t\r\n\v\f";
    std::size_t b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    std::size_t e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// The host of "host:port" or "[v6]:port"; nullopt when the text is not of that form.
std::optional<std::string_view> splitHost(std::string_view addr) {
    if (!addr.empty() && addr.front() == '[') {
        std::size_t close = addr.find(']');
        // A port separator has to follow the bracket, so "[::1]" alone is refused. The size test
        // comes first and keeps the index in range.
        if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
            return std::nullopt;
        }
        std::string_view host = addr.substr(1, close - 1);
        if (addr.substr(close + 2).find_first_of("[]:") != std::string_view::npos) return std::nullopt;
        return host;
    }
    std::size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = addr.substr(0, colon);
    // For "2001:db8::1" the last colon leaves "2001:db8:", which still holds colons; the caller
    // then uses the whole text as the address.
    if (host.find_first_of("[]:") != std::string_view::npos) return std::nullopt;  // unbracketed IPv6
    return host;
}

}  // namespace

// With half a token at one a second the wait is 0.5, rounded up to 1. Clamping to a day comes
// before the cast, since converting a double too large for the integer is undefined.
std::chrono::seconds RetryAfter(double tokens, Rate rate) {
    const double wait = std::ceil((1 - tokens) / rate.perSecond);
    return std::chrono::seconds(static_cast<std::int64_t>(std::clamp(wait, 1.0, 86400.0)));
}

std::chrono::microseconds RefillTime(double tokens, Rate rate) {
    // With 1.5 of 3 tokens at one a second this gives 1,500,000 microseconds; a bucket above its
    // burst gives zero.
    const double wait = std::max(0.0, (rate.burst - tokens) / rate.perSecond);
    return std::chrono::microseconds(static_cast<std::int64_t>(std::ceil(std::min(wait, 86400.0) * 1e6)));
}

std::string ClientAddress(const http::Request& r) {
    std::string xff = r.header.Get("X-Forwarded-For");
    if (!xff.empty()) {
        std::string_view first = xff;
        // Without a comma find returns npos and substr takes the whole header.
        first = trimSpace(first.substr(0, first.find(',')));
        return std::string(first.substr(0, kClientAddressBytes));
    }
    if (auto host = splitHost(r.remoteAddr)) return std::string(host->substr(0, kClientAddressBytes));
    return r.remoteAddr.substr(0, kClientAddressBytes);
}

std::string TrackKey(const http::Request& r, std::string_view path) {
    std::string ua = r.header.Get("User-Agent");
    // Agents that agree in these first bytes share one count, even where the longer text kept in
    // the track differs.
    if (ua.size() > kTrackUserAgentBytes) ua.resize(kTrackUserAgentBytes);
    return fmt::format("{}:{}:{}", ClientAddress(r), ua, path);
}

Store::Store(Options options) : options_(std::move(options)), backend_(options_.backend) {
    if (!backend_) backend_ = NewMemoryBackend();
    auto [ctx, cancel] = context::WithCancel(context::Background());
    stopCtx_ = ctx;
    cancelCleanup_ = cancel;
    // Started last, because cleanupLoop reads the backend and stopCtx_ at once without waiting for
    // the constructor.
    cleanup_ = std::thread([this] { cleanupLoop(); });
}

Store::~Store() { Stop(); }

void Store::Stop() {
    {
        // Setting the flag under the mutex keeps it from falling between the loop's check and its
        // wait, where the notification would be lost and Stop would sit out the interval.
        std::lock_guard lock(stopMu_);
        stopping_ = true;
    }
    stopCv_.notify_all();
    cancelCleanup_();
    // A thread cannot join itself, so a Stop called from onCleanupError skips the join. After a
    // first Stop the thread is no longer joinable.
    if (cleanup_.joinable() && cleanup_.get_id() != std::this_thread::get_id()) cleanup_.join();
}

TimePoint Store::now() const { return options_.now ? options_.now() : Clock::now(); }

void Store::cleanupLoop() {
    std::unique_lock lock(stopMu_);
    while (!stopping_) {
        // True means stop; false means the interval ran out. The first pass therefore comes one
        // interval after the start.
        if (stopCv_.wait_for(lock, options_.cleanupInterval, [this] { return stopping_; })) break;
        // Released during the pass, so that Stop can take the mutex and cancel it.
        lock.unlock();
        auto [ctx, release] = context::WithTimeout(stopCtx_, kStatementTimeout);
        auto st = Cleanup(ctx);
        release();
        // A pass that failed because Stop cancelled it is not reported. The callback runs on the
        // cleanup thread, without the lock.
        if (!st && !stopCtx_.Done() && options_.onCleanupError) options_.onCleanupError(st.error());
        lock.lock();
    }
}

errors::Status Store::Cleanup(const context::Context& ctx) { return backend_->Cleanup(ctx, now()); }

errors::Result<std::string> Store::CreateRegistrationSession(const context::Context& ctx, const discord::User* user,
                                                             const discord::Token* token) {
    if (user == nullptr) return errors::Fail(errors::Plain("user cannot be nil"));
    if (token == nullptr) return errors::Fail(errors::Plain("token cannot be nil"));
    auto raw = oauth::RandomBytes(kSessionIDBytes);
    if (!raw) return errors::Fail(errors::Wrap(raw.error(), "failed to generate session ID"));
    std::string id = oauth::EncodeBase64URL(*raw);
    if (auto st = backend_->PutSession(ctx, id, RegistrationSession{*user, *token, now() + kSessionLifetime}); !st) {
        return errors::Fail(errors::Wrap(st.error(), "store session"));
    }
    return id;
}

errors::Result<std::optional<RegistrationSession>> Store::GetRegistrationSession(const context::Context& ctx,
                                                                                 std::string_view id) {
    // Only IDs of the shape this store hands out can name a session; anything else a
    // cookie carries is not looked up.
    if (id.size() != kSessionIDLength ||
        id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") !=
            std::string_view::npos) {
        return std::nullopt;
    }
    auto got = backend_->GetSession(ctx, std::string(id), now());
    // Kept apart from an empty result, so a caller can tell a failing backend from a session that
    // is gone.
    if (!got) return errors::Fail(errors::Wrap(got.error(), "load session"));
    return got;
}

errors::Status Store::DeleteRegistrationSession(const context::Context& ctx, std::string_view id) {
    if (auto st = backend_->DeleteSession(ctx, std::string(id)); !st) {
        return errors::Fail(errors::Wrap(st.error(), "delete session"));
    }
    return {};
}

errors::Result<TrackResult> Store::TrackRedirect(const http::Request* r, std::string_view path, int maxAttempts) {
    if (r == nullptr) return TrackResult{};
    // Read once, so that FirstSeen, ExpiresAt and the hit itself agree on the time.
    const TimePoint t = now();
    std::string ua = r->header.Get("User-Agent");
    if (ua.size() > kTrackedUserAgentBytes) ua.resize(kTrackedUserAgentBytes);
    RedirectTrack fresh{ClientAddress(*r), std::move(ua), std::string(path), 1, t, t + kTrackWindow};
    auto track = backend_->Hit(r->ctx, TrackKey(*r, path), fresh, t);
    if (!track) return errors::Fail(errors::Wrap(track.error(), "count redirect"));
    // A fresh count never reports the maximum, whatever the maximum.
    const bool reached = track->Attempts > 1 && track->Attempts >= maxAttempts;
    return TrackResult{track->Attempts, reached, std::move(*track)};
}

errors::Status Store::ClearRedirectTrack(const http::Request* r, std::string_view path) {
    if (r == nullptr) return {};
    if (auto st = backend_->ClearTrack(r->ctx, TrackKey(*r, path)); !st) {
        return errors::Fail(errors::Wrap(st.error(), "clear redirect track"));
    }
    return {};
}

errors::Result<bool> Store::SpendState(const context::Context& ctx, std::string_view id, TimePoint expiresAt) {
    // The prefix is part of the stored key: changing it would let states with live marks be spent
    // a second time.
    auto spent = backend_->Spend(ctx, "state:" + std::string(id), expiresAt, now());
    if (!spent) return errors::Fail(errors::Wrap(spent.error(), "spend state"));
    return spent;
}

errors::Result<RateDecision> Store::TakeToken(const context::Context& ctx, std::string_view name, Rate rate) {
    auto taken = backend_->Take(ctx, std::string(name), rate, now());
    if (!taken) return errors::Fail(errors::Wrap(taken.error(), "take rate token"));
    return taken;
}

std::shared_ptr<Store> NewStore(Options options) { return std::make_shared<Store>(std::move(options)); }

}  // namespace store
