/*
 * Sends HTTP requests to Discord while keeping track of the rate limit of each route. Do first
 * waits if the route's last known state says it is used up, then sends, records the limits from
 * the answer, and on a 429 sleeps and sends once more. The states live in buckets_, shared by
 * concurrent requests and guarded by mu_; an entry is replaced, not edited, so a reader can keep
 * using its pointer after letting go of the lock. The parsing helpers turn header text into
 * numbers and durations, and give nothing for text they can't read.
 */
#include "internal/discord/client.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <mutex>

#include "internal/discord/detail/wait.hpp"
#include "lib/metrics/metrics.hpp"
#include "platform/fiber/fiber.hpp"
#include "platform/http/form.hpp"

namespace discord {

namespace {

// A decimal integer with an optional sign; nullopt for anything else.
std::optional<std::int64_t> parseInt(std::string_view s) {
    // std::from_chars does not accept a leading plus sign, so one is removed first.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The end check refuses trailing text such as "12abc"; a number too large for 64 bits sets ec.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// A decimal number of seconds, fractions allowed; nullopt when unreadable or not finite.
std::optional<double> parseSeconds(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.front() == '+') return std::nullopt;
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    // from_chars also reads "inf" and "nan", which the isfinite check turns away.
    if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

std::chrono::nanoseconds secondsToDuration(double seconds) {
    // Far beyond any wait that matters; keeps the conversion inside the integer range.
    constexpr double limit = 1e9;
    // Clamped to 1e9 seconds, the product below is at most 1e18, which fits in 64 bits (about
    // 9.2e18). Converting an out-of-range double to an integer would be undefined behaviour.
    if (seconds > limit) seconds = limit;
    if (seconds < -limit) seconds = -limit;
    return std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
}

std::string urlPath(std::string_view url) {
    std::size_t start = 0;
    if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
        start = url.find_first_of("/?#", scheme + 3);
        if (start == std::string_view::npos) return "/";
    }
    std::string_view rest = url.substr(start);
    rest = rest.substr(0, rest.find_first_of("?#"));
    if (rest.empty()) return "/";
    auto decoded = http::PathUnescape(rest);
    // A path that can't be decoded is used as it stands, so every URL still yields a key.
    return decoded ? *decoded : std::string(rest);
}

// Digits of v / 10^prec with the fraction trimmed of trailing zeros ("1.5", "45").
std::string withFraction(std::uint64_t v, int prec) {
    std::uint64_t scale = 1;
    for (int i = 0; i < prec; ++i) scale *= 10;
    std::string out = std::to_string(v / scale);
    std::uint64_t frac = v % scale;
    if (frac != 0) {
        // Padding to prec digits keeps leading zeros of the fraction. With v = 1050 and prec = 3,
        // the fraction 50 becomes "050", then "05", and the result is "1.05".
        std::string digits = fmt::format("{:0{}}", frac, prec);
        while (!digits.empty() && digits.back() == '0') digits.pop_back();
        out += "." + digits;
    }
    return out;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
    std::int64_t n = d.count();
    if (n == 0) return "0s";
    std::string sign = n < 0 ? "-" : "";
    // Negating in unsigned arithmetic also works for the smallest 64-bit value, whose positive
    // counterpart does not fit in a signed one.
    std::uint64_t u = n < 0 ? std::uint64_t(0) - std::uint64_t(n) : std::uint64_t(n);
    if (u < 1'000) return sign + std::to_string(u) + "ns";
    if (u < 1'000'000) return sign + withFraction(u, 3) + "µs";
    if (u < 1'000'000'000) return sign + withFraction(u, 6) + "ms";
    std::uint64_t secs = u / 1'000'000'000;
    // Seconds within the minute and the leftover nanoseconds are joined into one number, so that
    // the fraction is trimmed in one place. For 90.5 s this is 30500000000, giving "30.5s", and
    // the minute added below makes "1m30.5s".
    std::string out = withFraction(secs % 60 * 1'000'000'000 + u % 1'000'000'000, 9) + "s";
    std::uint64_t mins = secs / 60;
    if (mins > 0) {
        // Once a larger unit appears, the smaller ones are kept even at zero: 3600 s gives
        // "1h0m0s".
        out = std::to_string(mins % 60) + "m" + out;
        if (mins >= 60) out = std::to_string(mins / 60) + "h" + out;
    }
    return sign + out;
}

// Requests that differ only in their query share one rate-limit state; a different method or path
// has its own.
std::string RouteKey(const http::ClientRequest& req) { return req.method + ":" + urlPath(req.url); }

std::optional<std::chrono::nanoseconds> parseRetryAfter(const http::Header& header) {
    // Only a number of seconds is understood; a Retry-After given as an HTTP date yields nullopt.
    auto seconds = parseSeconds(header.Get("Retry-After"));
    if (!seconds || *seconds <= 0) return std::nullopt;
    auto d = secondsToDuration(*seconds);
    // A tiny positive value such as 1e-10 s is cut to zero nanoseconds by the conversion, so the
    // result is checked again.
    if (d <= std::chrono::nanoseconds::zero()) return std::nullopt;
    return d;
}

APIClient::APIClient(std::shared_ptr<const Config> cfg, std::shared_ptr<trelk::Logger> logger, std::string trustedHost,
                     ClientOptions options)
    : cfg_(std::move(cfg)),
      client_(http::ClientOptions{options.requestTimeout, true, 10}),
      logger_(std::move(logger)),
      trustedHost_(std::move(trustedHost)),
      options_(std::move(options)) {}

errors::Result<std::shared_ptr<APIClient>> NewAPIClient(std::shared_ptr<const Config> cfg,
                                                        std::shared_ptr<trelk::Logger> logger, std::string trustedHost,
                                                        ClientOptions options) {
    // Logging calls go through logger_ without a null check, so build clients here rather than
    // through the constructor.
    if (!cfg) return errors::Fail(errors::New("config cannot be nil"));
    if (!logger) return errors::Fail(errors::New("logger cannot be nil"));
    if (trustedHost.empty()) return errors::Fail(errors::New("trustedhost cannot be empty"));
    return std::make_shared<APIClient>(std::move(cfg), std::move(logger), std::move(trustedHost), std::move(options));
}

SteadyClock::time_point APIClient::now() const { return options_.now ? options_.now() : SteadyClock::now(); }

void APIClient::sleep(const context::Context& ctx, std::chrono::nanoseconds d) const {
    if (options_.sleep) {
        options_.sleep(ctx, d);
    } else {
        (void)fiber::Sleep(ctx, d);  // suspends a request's fiber; wakes at once on cancel
    }
}

std::optional<RateLimitState> APIClient::RateLimit(std::string_view routeKey) const {
    std::shared_lock lock(mu_);
    auto it = buckets_.find(routeKey);
    if (it == buckets_.end()) return std::nullopt;
    // The state is copied out while the lock is held, so the caller's value does not change with
    // later answers.
    return *it->second;
}

errors::Status APIClient::waitIfNeeded(const std::string& routeKey, const context::Context& ctx) {
    std::shared_ptr<const RateLimitState> state;
    {
        // The lock covers only the lookup. Holding it during the sleep below would block
        // updateRateLimit for the other routes as well.
        std::shared_lock lock(mu_);
        auto it = buckets_.find(routeKey);
        if (it != buckets_.end()) state = it->second;
    }
    // A route without a recorded state is sent at once, so its first answer is what starts the
    // tracking.
    if (!state || state->Remaining != 0) return {};
    const auto t = now();
    if (t >= state->Reset) return {};
    // The margin guards against sending just before the limit resets: a reset 2 s away means a
    // wait of 2.1 s.
    auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(state->Reset - t + kResetMargin);
    if (wait <= std::chrono::nanoseconds::zero()) return {};
    // Failing now spares the caller a sleep that could only end in a timeout.
    if (detail::Outlasts(ctx, wait)) {
        return errors::Fail(errors::New(
            fmt::format("discord API rate limit resets in {}, after the request's deadline", FormatDuration(wait))));
    }
    logger_->Debug()
        .Str("bucket", routeKey)
        .Dur("wait_duration", wait)
        .Ctx(ctx)
        .Msg("Proactively waiting for rate limit reset");
    sleep(ctx, wait);
    return {};
}

void APIClient::updateRateLimit(const http::Header& header, const std::string& routeKey, const context::Context& ctx) {
    std::string bucket = header.Get("X-RateLimit-Bucket");
    // Without a bucket header the answer says nothing usable, and the earlier state of the route
    // stays.
    if (bucket.empty()) return;
    // Always a new object, because other requests may still be reading the old one outside the
    // lock.
    auto state = std::make_shared<RateLimitState>();
    state->Limit = parseInt(header.Get("X-RateLimit-Limit")).value_or(0);
    // A missing or unreadable count is taken as exhausted. If the reset delay is missing too,
    // Reset equals the current time and waitIfNeeded does not wait.
    state->Remaining = parseInt(header.Get("X-RateLimit-Remaining")).value_or(0);
    auto resetAfter = secondsToDuration(parseSeconds(header.Get("X-RateLimit-Reset-After")).value_or(0));
    const auto t = now();
    // The relative delay is added to the steady clock, so changes to the system time do not shift
    // the reset.
    state->Reset = t + std::chrono::duration_cast<SteadyClock::duration>(resetAfter);
    state->Bucket = std::move(bucket);
    {
        std::unique_lock lock(mu_);
        buckets_.insert_or_assign(routeKey, state);
    }
    logger_->Debug()
        .Str("bucket", state->Bucket)
        .Int("remaining", state->Remaining)
        .Int("limit", state->Limit)
        .Dur("reset_in", std::chrono::duration_cast<std::chrono::nanoseconds>(state->Reset - now()))
        .Ctx(ctx)
        .Msg("Rate limit state updated");
}

errors::Result<http::ClientResponse> APIClient::send(const http::ClientRequest& req, const char* timeoutLabel,
                                                     const char* failureLabel) const {
    auto resp = client_.Do(req);
    // Both attempts of a call are counted, and status 0 stands for a request that got no answer.
    metrics::DiscordCall(urlPath(req.url), resp ? resp->status : 0);
    if (!resp) {
        // The original error stays wrapped inside; the label only tells a timeout from other
        // failures, and the first attempt from the retry.
        if (http::IsTimeout(resp.error())) return errors::Fail(errors::Wrap(resp.error(), timeoutLabel));
        return errors::Fail(errors::Wrap(resp.error(), failureLabel));
    }
    return resp;
}

errors::Result<http::ClientResponse> APIClient::Do(const http::ClientRequest* req) {
    if (req == nullptr) return errors::Fail(errors::New("request cannot be nil"));
    const std::string key = RouteKey(*req);
    const std::string path = urlPath(req->url);

    // Must come before the send: it is what keeps a request from going out on a route known to be
    // used up.
    if (auto st = waitIfNeeded(key, req->ctx); !st) return errors::Fail(st.error());

    auto resp = send(*req, "request timed out", "http request failed");
    if (!resp) return resp;
    // Runs before the status check so that the limits sent with a 429 are recorded too, and later
    // requests on the route can wait for them.
    updateRateLimit(resp->header, key, req->ctx);
    if (resp->status != 429) return resp;

    resp->body.clear();  // the 429 answer goes no further
    auto delay = parseRetryAfter(resp->header);
    if (!delay) {
        logger_->Warn()
            .Str("bucket", key)
            .Str("method", req->method)
            .Str("path", path)
            .Ctx(req->ctx)
            .Msg("Rate limited but no Retry-After header provided");
        return errors::Fail(errors::New("discord API rate limited but no Retry-After header provided"));
    }
    // A delay of exactly 30 s is still honoured; only longer ones are refused.
    if (*delay > kMaxRetryAfter) {
        logger_->Warn()
            .Str("bucket", key)
            .Str("method", req->method)
            .Str("path", path)
            .Dur("retry_after", *delay)
            .Ctx(req->ctx)
            .Msg("Rate limited with Retry-After exceeding 30s cap, not retrying");
        return errors::Fail(errors::New(
            fmt::format("discord API rate limited (retry after {} exceeds 30s cap)", FormatDuration(*delay))));
    }
    if (detail::Outlasts(req->ctx, *delay)) {
        logger_->Warn()
            .Str("bucket", key)
            .Str("method", req->method)
            .Str("path", path)
            .Dur("retry_after", *delay)
            .Ctx(req->ctx)
            .Msg("Rate limited with Retry-After past the request's deadline, not retrying");
        return errors::Fail(errors::New(fmt::format(
            "discord API rate limited (retry after {} ends after the request's deadline)", FormatDuration(*delay))));
    }
    logger_->Warn()
        .Str("bucket", key)
        .Str("method", req->method)
        .Str("path", path)
        .Dur("retry_after", *delay)
        .Ctx(req->ctx)
        .Msg("Rate limited, waiting before retry");
    sleep(req->ctx, *delay);
    // Records the delay that was asked for, which can be longer than the time slept if the context
    // was cancelled.
    metrics::DiscordRateLimitWait(*delay);

    // Goes straight to send, without waitIfNeeded: the delay has just been served, and the state
    // recorded from the 429 would otherwise add a second wait.
    auto retry = send(*req, "retry request timed out", "retry request failed");
    if (!retry) return retry;
    // The retry's limits replace those of the first answer, whether or not it succeeded.
    updateRateLimit(retry->header, key, req->ctx);
    if (retry->status != 429) return retry;

    logger_->Error()
        .Str("bucket", key)
        .Str("method", req->method)
        .Str("path", path)
        .Ctx(req->ctx)
        .Msg("Still rate limited after retry, Discord may be experiencing issues");
    return errors::Fail(errors::New(
        fmt::format("discord API still rate limited after retry (waited {}), Discord may be experiencing issues",
                    FormatDuration(*delay))));
}

}  // namespace discord
