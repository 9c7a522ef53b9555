#pragma once
// The in-memory state shared between requests: registration sessions parked
// between the OAuth callback and the registration form, and per-client redirect
// tracks that catch browsers stuck in a redirect loop. Nothing survives a restart.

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
#include "internal/store/detail/concurrent_map.hpp"
#include "platform/errors/errors.hpp"
#include "platform/http/http.hpp"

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

struct Options {
    // Where the store reads the time; the system clock when empty.
    std::function<TimePoint()> now;
    // Period of the cleanup task (real time).
    std::chrono::steady_clock::duration cleanupInterval = kCleanupInterval;
    // Bounds on the entries held; 0 means none.
    std::size_t maxSessions = kMaxSessions;
    std::size_t maxTracks = kMaxTracks;
};

class Store {
  public:
    explicit Store(Options options = {});
    // Stops the cleanup task.
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // A new 43-character session ID for the user and token, valid for five minutes.
    errors::Result<std::string> CreateRegistrationSession(const discord::User* user, const discord::Token* token);
    // The session, unless it is unknown or past its expiry (then it is removed).
    std::optional<RegistrationSession> GetRegistrationSession(std::string_view id);

    // Counts a hit of this client on `path`; the count restarts after five minutes without hits.
    TrackResult TrackRedirect(const http::Request* r, std::string_view path, int maxAttempts);
    void ClearRedirectTrack(const http::Request* r, std::string_view path);

    // One cleanup pass: drops sessions and tracks whose expiry lies before now.
    void Cleanup();
    // Stops the cleanup task and waits for it; idempotent.
    void Stop();

    std::size_t SessionCount() const { return sessions_.Size(); }
    std::size_t TrackCount() const { return redirectTracks_.Size(); }

  private:
    TimePoint now() const;
    void cleanupLoop();

    Options options_;
    detail::ConcurrentMap<RegistrationSession> sessions_;
    detail::ConcurrentMap<RedirectTrack> redirectTracks_;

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
