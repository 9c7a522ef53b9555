// The records in this process's memory.

#include "internal/store/detail/concurrent_map.hpp"
#include "internal/store/store.hpp"

namespace store {

namespace {

class MemoryBackend final : public Backend {
  public:
    MemoryBackend(std::size_t maxSessions, std::size_t maxTracks) : sessions_(maxSessions), tracks_(maxTracks) {}

    errors::Status PutSession(const context::Context&, const std::string& id,
                              const RegistrationSession& session) override {
        sessions_.Store(id, session);
        return {};
    }

    errors::Result<std::optional<RegistrationSession>> GetSession(const context::Context&, const std::string& id,
                                                                  TimePoint t) override {
        auto session = sessions_.Load(id);
        if (!session) return std::nullopt;
        if (t > session->ExpiresAt) {
            // Only the lapsed entry goes; one stored meanwhile under the same ID stays.
            sessions_.DeleteIf(id, [t](const RegistrationSession& s) { return t > s.ExpiresAt; });
            return std::nullopt;
        }
        return session;
    }

    errors::Result<RedirectTrack> Hit(const context::Context&, const std::string& key, const RedirectTrack& fresh,
                                      TimePoint t) override {
        return tracks_.Update<RedirectTrack>(key, [&](std::optional<RedirectTrack>& track) {
            if (!track || t > track->ExpiresAt) {
                track = fresh;
            } else {
                track->Attempts++;
                track->ExpiresAt = t + kTrackWindow;
            }
            return *track;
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

    errors::Status Cleanup(const context::Context&, TimePoint t) override {
        sessions_.DeleteWhere([t](const RegistrationSession& s) { return s.ExpiresAt < t; });
        tracks_.DeleteWhere([t](const RedirectTrack& tr) { return tr.ExpiresAt < t; });
        return {};
    }

    errors::Result<std::size_t> SessionCount(const context::Context&) override { return sessions_.Size(); }
    errors::Result<std::size_t> TrackCount(const context::Context&) override { return tracks_.Size(); }

  private:
    detail::ConcurrentMap<RegistrationSession> sessions_;
    detail::ConcurrentMap<RedirectTrack> tracks_;
};

}  // namespace

std::unique_ptr<Backend> NewMemoryBackend(std::size_t maxSessions, std::size_t maxTracks) {
    return std::make_unique<MemoryBackend>(maxSessions, maxTracks);
}

}  // namespace store
