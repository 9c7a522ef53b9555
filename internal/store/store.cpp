#include "internal/store/store.hpp"

#include <fmt/format.h>

#include "pkg/oauth/base64url.hpp"

namespace store {

namespace {

constexpr std::size_t kSessionIDBytes = 32;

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
    if (host.find_first_of("[]:") != std::string_view::npos) return std::nullopt;  // unbracketed IPv6
    return host;
}

}  // namespace

std::string ClientAddress(const http::Request& r) {
    std::string xff = r.header.Get("X-Forwarded-For");
    if (!xff.empty()) {
        std::string_view first = xff;
        first = trimSpace(first.substr(0, first.find(',')));
        return std::string(first.substr(0, kClientAddressBytes));
    }
    if (auto host = splitHost(r.remoteAddr)) return std::string(host->substr(0, kClientAddressBytes));
    return r.remoteAddr.substr(0, kClientAddressBytes);
}

std::string TrackKey(const http::Request& r, std::string_view path) {
    std::string ua = r.header.Get("User-Agent");
    if (ua.size() > kTrackUserAgentBytes) ua.resize(kTrackUserAgentBytes);
    return fmt::format("{}:{}:{}", ClientAddress(r), ua, path);
}

Store::Store(Options options)
    : options_(std::move(options)), sessions_(options_.maxSessions), redirectTracks_(options_.maxTracks) {
    cleanup_ = std::thread([this] { cleanupLoop(); });
}

Store::~Store() { Stop(); }

void Store::Stop() {
    {
        std::lock_guard lock(stopMu_);
        stopping_ = true;
    }
    stopCv_.notify_all();
    if (cleanup_.joinable() && cleanup_.get_id() != std::this_thread::get_id()) cleanup_.join();
}

TimePoint Store::now() const { return options_.now ? options_.now() : Clock::now(); }

void Store::cleanupLoop() {
    std::unique_lock lock(stopMu_);
    while (!stopping_) {
        if (stopCv_.wait_for(lock, options_.cleanupInterval, [this] { return stopping_; })) break;
        lock.unlock();
        Cleanup();
        lock.lock();
    }
}

void Store::Cleanup() {
    const TimePoint t = now();
    sessions_.DeleteWhere([t](const RegistrationSession& s) { return s.ExpiresAt < t; });
    redirectTracks_.DeleteWhere([t](const RedirectTrack& tr) { return tr.ExpiresAt < t; });
}

errors::Result<std::string> Store::CreateRegistrationSession(const discord::User* user, const discord::Token* token) {
    if (user == nullptr) return errors::Fail(errors::Plain("user cannot be nil"));
    if (token == nullptr) return errors::Fail(errors::Plain("token cannot be nil"));
    auto raw = oauth::RandomBytes(kSessionIDBytes);
    if (!raw) return errors::Fail(errors::Wrap(raw.error(), "failed to generate session ID"));
    std::string id = oauth::EncodeBase64URL(*raw);
    sessions_.Store(id, RegistrationSession{*user, *token, now() + kSessionLifetime});
    return id;
}

std::optional<RegistrationSession> Store::GetRegistrationSession(std::string_view id) {
    auto session = sessions_.Load(id);
    if (!session) return std::nullopt;
    const TimePoint t = now();
    if (t > session->ExpiresAt) {
        // Only the lapsed entry goes; one stored meanwhile under the same ID stays.
        sessions_.DeleteIf(id, [t](const RegistrationSession& s) { return t > s.ExpiresAt; });
        return std::nullopt;
    }
    return session;
}

TrackResult Store::TrackRedirect(const http::Request* r, std::string_view path, int maxAttempts) {
    if (r == nullptr) return {};
    std::string ip = ClientAddress(*r);
    std::string key = TrackKey(*r, path);
    const TimePoint t = now();
    return redirectTracks_.Update<TrackResult>(key, [&](std::optional<RedirectTrack>& track) {
        if (!track || t > track->ExpiresAt) {
            std::string ua = r->header.Get("User-Agent");
            if (ua.size() > kTrackedUserAgentBytes) ua.resize(kTrackedUserAgentBytes);
            track = RedirectTrack{ip, std::move(ua), std::string(path), 1, t, t + kTrackWindow};
            return TrackResult{1, false, *track};
        }
        track->Attempts++;
        track->ExpiresAt = t + kTrackWindow;
        return TrackResult{track->Attempts, track->Attempts >= maxAttempts, *track};
    });
}

void Store::ClearRedirectTrack(const http::Request* r, std::string_view path) {
    if (r == nullptr) return;
    redirectTracks_.Delete(TrackKey(*r, path));
}

std::shared_ptr<Store> NewStore(Options options) { return std::make_shared<Store>(std::move(options)); }

}  // namespace store
