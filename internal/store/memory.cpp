// The records in this process's memory.

#include <algorithm>
#include <cmath>

#include "internal/store/detail/concurrent_map.hpp"
#include "internal/store/store.hpp"

namespace store {

namespace {

// Being present is the whole record; the time is there for expiry and for the map, which evicts by
// ExpiresAt.
struct SpentMark {
    TimePoint ExpiresAt;
};

// No timer refills a bucket: tokens is the level at the time in updated, and the next take works
// out what has flowed in since.
struct Bucket {
    double tokens = 0;
    TimePoint updated;
    TimePoint ExpiresAt;  // when it is full again: from then on it is as good as absent
};

// Nothing here waits on anything outside the process, so the contexts go unused. The caller passes
// the current time in, and the shard locks of the maps are the only synchronisation.
class MemoryBackend final : public Backend {
  public:
    explicit MemoryBackend(Limits limits)
        : sessions_(limits.sessions), tracks_(limits.tracks), spent_(limits.spentStates), buckets_(limits.buckets) {}

    errors::Status PutSession(const context::Context&, const std::string& id,
                              const RegistrationSession& session) override {
        sessions_.Store(id, session);
        return {};
    }

    errors::Result<std::optional<RegistrationSession>> GetSession(const context::Context&, const std::string& id,
                                                                  TimePoint t) override {
        auto session = sessions_.Load(id);
        if (!session) return std::nullopt;
        // A session is still valid at the very moment of ExpiresAt; Cleanup draws the same line.
        if (t > session->ExpiresAt) {
            // Only the lapsed entry goes; one stored meanwhile under the same ID stays.
            sessions_.DeleteIf(id, [t](const RegistrationSession& s) { return t > s.ExpiresAt; });
            return std::nullopt;
        }
        return session;
    }

    errors::Result<RedirectTrack> Hit(const context::Context&, const std::string& key, const RedirectTrack& fresh,
                                      TimePoint t) override {
        // The count is read and raised under the shard's lock, so concurrent hits on a key are not
        // lost.
        return tracks_.Update<RedirectTrack>(key, [&](std::optional<RedirectTrack>& track) {
            if (!track || t > track->ExpiresAt) {
                // Stored as given, so the caller must have set its count and expiry.
                track = fresh;
            } else {
                track->Attempts++;
                // Each hit moves the end of the window, so a track lapses only after kTrackWindow
                // without one.
                track->ExpiresAt = t + kTrackWindow;
            }
            return *track;
        });
    }

    errors::Result<bool> Spend(const context::Context&, const std::string& id, TimePoint expiresAt,
                               TimePoint t) override {
        return spent_.Update<bool>(id, [&](std::optional<SpentMark>& mark) {
            // A live mark means the state was used before. It keeps its own expiry; a repeated
            // attempt does not extend it.
            if (mark && !(t > mark->ExpiresAt)) return false;
            mark = SpentMark{expiresAt};
            return true;
        });
    }

    errors::Result<RateDecision> Take(const context::Context&, const std::string& key, Rate rate,
                                      TimePoint t) override {
        return buckets_.Update<RateDecision>(key, [&](std::optional<Bucket>& b) {
            // A key without a bucket starts full.
            double tokens = rate.burst;
            if (b) {
                const double elapsed = std::chrono::duration<double>(t - b->updated).count();
                // With a burst of 5 and 0.5 tokens a second, a level of 0.2 becomes 1.2 after 2
                // seconds: the take is allowed and leaves 0.2. A time before the last update adds
                // nothing.
                tokens = std::min(rate.burst, b->tokens + std::max(0.0, elapsed) * rate.perSecond);
            }
            RateDecision d;
            d.Allowed = tokens >= 1;
            if (d.Allowed)
                tokens -= 1;
            else
                d.RetryAfter = RetryAfter(tokens, rate);
            // Written after a refusal too, but with no token charged, so asking too early does not
            // lengthen the wait.
            b = Bucket{tokens, t, t + RefillTime(tokens, rate)};
            return d;
        });
    }

    errors::Status DeleteSession(const context::Context&, const std::string& id) override {
        sessions_.Delete(id);
        return {};
    }

    errors::Status ClearTrack(const context::Context&, const std::string& key) override {
        tracks_.Delete(key);
        return {};
    }

    // Each map is walked on its own, so entries added meanwhile may or may not be looked at.
    errors::Status Cleanup(const context::Context&, TimePoint t) override {
        sessions_.DeleteWhere([t](const RegistrationSession& s) { return s.ExpiresAt < t; });
        tracks_.DeleteWhere([t](const RedirectTrack& tr) { return tr.ExpiresAt < t; });
        spent_.DeleteWhere([t](const SpentMark& m) { return m.ExpiresAt < t; });
        buckets_.DeleteWhere([t](const Bucket& b) { return b.ExpiresAt < t; });
        return {};
    }

    // Lapsed entries that nothing has removed yet are counted too.
    errors::Result<std::size_t> SessionCount(const context::Context&) override { return sessions_.Size(); }
    errors::Result<std::size_t> TrackCount(const context::Context&) override { return tracks_.Size(); }

  private:
    detail::ConcurrentMap<RegistrationSession> sessions_;
    detail::ConcurrentMap<RedirectTrack> tracks_;
    detail::ConcurrentMap<SpentMark> spent_;
    detail::ConcurrentMap<Bucket> buckets_;
};

}  // namespace

std::unique_ptr<Backend> NewMemoryBackend(Limits limits) { return std::make_unique<MemoryBackend>(limits); }

}  // namespace store
