#include "internal/handlers/detail/signin.hpp"

#include <fmt/format.h>

#include <ctime>
#include <string>

#include "internal/handlers/signin.hpp"

namespace handlers::detail {

std::string RFC3339Local(store::TimePoint t) {
    const std::time_t secs = store::Clock::to_time_t(t);
    std::tm local{};
    ::localtime_r(&secs, &local);
    char buf[32];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
    std::string out(buf, n);
    long offset = local.tm_gmtoff;
    if (offset == 0) return out + "Z";
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    return out + fmt::format("{}{:02}:{:02}", sign, offset / 3600, offset % 3600 / 60);
}

std::string LoopText(std::string_view what, int attempts, const store::RedirectTrack& track) {
    return fmt::format("{} redirect loop detected after {} attempts | ip={} ua={} path={} first_seen={}", what,
                       attempts, track.IP, track.UserAgent, track.Path, RFC3339Local(track.FirstSeen));
}

}  // namespace handlers::detail

template class zorvauth::Authenticator<db::User, jwt::PGTransaction>;
