#pragma once
// The state shared between requests: registration sessions parked between the
// OAuth callback and the registration form, and per-client redirect tracks that
// catch browsers stuck in a redirect loop. By default it lives in this process's
// memory and nothing survives a restart; with a database pool it lives in
// PostgreSQL instead, so that every instance behind a load balancer sees the same
// sessions and counts.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "internal/discord/types.hpp"
#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"
#include "platform/http/http.hpp"

namespace pg {
class Pool;
}  // namespace pg

namespace store {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

inline constexpr std::chrono::minutes kSessionLifetime{5};
inline constexpr std::chrono::minutes kTrackWindow{5};
inline constexpr std::chrono::seconds kCleanupInterval{60};
inline constexpr std::size_t kTrackUserAgentBytes = 100;
// What one client can make the store hold. Addresses (from X-Forwarded-For, which the
// client writes) and user agents are cut to these lengths; each map keeps at most so
// many entries, and when full the entry that lapses first makes room for a new one.
inline constexpr std::size_t kClientAddressBytes = 64;
inline constexpr std::size_t kTrackedUserAgentBytes = 512;
inline constexpr std::size_t kMaxSessions = 10000;
inline constexpr std::size_t kMaxTracks = 20000;
// Spent OAuth states and rate buckets, each bounded as the tracks are.
inline constexpr std::size_t kMaxSpentStates = 20000;
inline constexpr std::size_t kMaxBuckets = 20000;

struct RegistrationSession {
    discord::User DiscordUser;
    discord::Token Token;
    TimePoint ExpiresAt;
};

struct RedirectTrack {
    std::string IP;
    std::string UserAgent;  // the header value, its first kTrackedUserAgentBytes
    std::string Path;
    int Attempts = 0;
    TimePoint FirstSeen;
    TimePoint ExpiresAt;  // latest hit plus five minutes
};

struct TrackResult {
    int Attempts = 0;
    bool MaxReached = false;
    // A copy taken when the hit was counted; later hits do not change it.
    std::optional<RedirectTrack> Track;
};

// A token bucket: `burst` tokens when full, refilled at `perSecond`; each request takes one.
struct Rate {
    double perSecond = 1;
    double burst = 1;
};

struct RateDecision {
    bool Allowed = false;
    // When refused: whole seconds until a token is there again (at least 1).
    std::chrono::seconds RetryAfter{0};
};

// Whole seconds until a bucket holding `tokens` has one again (at least 1).
std::chrono::seconds RetryAfter(double tokens, Rate rate);
// How long a bucket holding `tokens` takes to be full again.
std::chrono::microseconds RefillTime(double tokens, Rate rate);

// Where the records are kept. Every operation is given the store's idea of now, so
// that expiry is judged by one clock whichever backend holds the records.
class Backend {
  public:
    virtual ~Backend() = default;
    // Stores the session under id, replacing any entry with that id.
    virtual errors::Status PutSession(const context::Context& ctx, const std::string& id,
                                      const RegistrationSession& session) = 0;
    // The session unless unknown or lapsed at t; a lapsed one is removed.
    virtual errors::Result<std::optional<RegistrationSession>> GetSession(const context::Context& ctx,
                                                                          const std::string& id, TimePoint t) = 0;
    // Removes the session under id, if there is one.
    virtual errors::Status DeleteSession(const context::Context& ctx, const std::string& id) = 0;
    // Counts a hit at t in one atomic step: `fresh` opens the track when there is none
    // or it lapsed before t; otherwise Attempts grows by one and ExpiresAt moves to
    // t + five minutes. The track as it stands after the hit.
    virtual errors::Result<RedirectTrack> Hit(const context::Context& ctx, const std::string& key,
                                              const RedirectTrack& fresh, TimePoint t) = 0;
    virtual errors::Status ClearTrack(const context::Context& ctx, const std::string& key) = 0;
    // Marks `id` spent until expiresAt, in one atomic step: true when it was not spent
    // already (or its mark lapsed before t).
    virtual errors::Result<bool> Spend(const context::Context& ctx, const std::string& id, TimePoint expiresAt,
                                       TimePoint t) = 0;
    // Takes a token from the bucket under key at t in one atomic step (a bucket not seen
    // before is full). The tokens left: below zero never; a refusal takes nothing.
    virtual errors::Result<RateDecision> Take(const context::Context& ctx, const std::string& key, Rate rate,
                                              TimePoint t) = 0;
    // Removes the sessions and tracks that expired before t. Running it twice, or on
    // several instances at once, removes nothing more.
    virtual errors::Status Cleanup(const context::Context& ctx, TimePoint t) = 0;
    virtual errors::Result<std::size_t> SessionCount(const context::Context& ctx) = 0;
    virtual errors::Result<std::size_t> TrackCount(const context::Context& ctx) = 0;
};

// How many entries of each kind a backend keeps at most (0: unbounded). When a kind is
// full, the entry that lapses first makes room for a new one.
struct Limits {
    std::size_t sessions = kMaxSessions;
    std::size_t tracks = kMaxTracks;
    std::size_t spentStates = kMaxSpentStates;
    std::size_t buckets = kMaxBuckets;
};

// The records in this process's memory, in sharded concurrent maps.
std::unique_ptr<Backend> NewMemoryBackend(Limits limits = {});
// The records in the store tables of this database (created by migrations), shared by
// every process that uses the same database.
std::unique_ptr<Backend> NewPostgresBackend(std::shared_ptr<pg::Pool> pool, Limits limits = {});
// Fails, saying what to run, when the database lacks the store tables.
errors::Status CheckPostgresTables(const context::Context& ctx, const std::shared_ptr<pg::Pool>& pool);

struct Options {
    // Where the store reads the time; the system clock when empty.
    std::function<TimePoint()> now;
    // Period of the cleanup task (real time).
    std::chrono::steady_clock::duration cleanupInterval = kCleanupInterval;
    // Where the records live; in memory (with the default limits) when empty.
    std::shared_ptr<Backend> backend;
    // Told about cleanup passes that failed (the next pass tries again).
    std::function<void(const errors::Error&)> onCleanupError;
};

class Store {
  public:
    explicit Store(Options options = {});
    // Stops the cleanup task.
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // A new 43-character session ID for the user and token, valid for five minutes.
    errors::Result<std::string> CreateRegistrationSession(const context::Context& ctx, const discord::User* user,
                                                          const discord::Token* token);
    // The session, unless it is unknown or past its expiry (then it is removed).
    errors::Result<std::optional<RegistrationSession>> GetRegistrationSession(const context::Context& ctx,
                                                                              std::string_view id);
    // Removes the session: it has served its registration.
    errors::Status DeleteRegistrationSession(const context::Context& ctx, std::string_view id);

    // Counts a hit of this client on `path`; the count restarts after five minutes
    // without hits. Runs under the request's context.
    errors::Result<TrackResult> TrackRedirect(const http::Request* r, std::string_view path, int maxAttempts);
    errors::Status ClearRedirectTrack(const http::Request* r, std::string_view path);

    // Spends the OAuth state nonce `id`, which is good until expiresAt: true the first
    // time, false ever after (until expiresAt has passed, when the state is refused anyway).
    errors::Result<bool> SpendState(const context::Context& ctx, std::string_view id, TimePoint expiresAt);
    // Takes a token from the bucket `name` (for example a route and a client address).
    errors::Result<RateDecision> TakeToken(const context::Context& ctx, std::string_view name, Rate rate);

    // One cleanup pass: drops sessions and tracks whose expiry lies before now.
    errors::Status Cleanup(const context::Context& ctx = context::Background());
    // Stops the cleanup task (cancelling a pass under way) and waits for it; idempotent.
    void Stop();

    errors::Result<std::size_t> SessionCount(const context::Context& ctx = context::Background()) {
        return backend_->SessionCount(ctx);
    }
    errors::Result<std::size_t> TrackCount(const context::Context& ctx = context::Background()) {
        return backend_->TrackCount(ctx);
    }

  private:
    TimePoint now() const;
    void cleanupLoop();

    Options options_;
    std::shared_ptr<Backend> backend_;
    context::Context stopCtx_ = context::Background();
    context::CancelFunc cancelCleanup_;

    std::mutex stopMu_;
    std::condition_variable stopCv_;
    bool stopping_ = false;
    std::thread cleanup_;
};

// Creates the store and starts its cleanup task.
std::shared_ptr<Store> NewStore(Options options = {});

// The first X-Forwarded-For element when the header is set, else the host of the remote
// address; its first kClientAddressBytes.
std::string ClientAddress(const http::Request& r);
// "address:user-agent (first 100 bytes):path".
std::string TrackKey(const http::Request& r, std::string_view path);

}  // namespace store
