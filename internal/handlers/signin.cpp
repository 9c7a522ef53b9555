/*
 * Steps shared by the sign-in handlers: counting redirect visits, taking a rate token, and reading
 * and revoking a stored Discord token. The functions that take a ResponseWriter return true when
 * the handler may go on; on false they have already answered, so the caller must return without
 * writing more. The others hand their errors back to the caller.
 */
#include "internal/handlers/detail/signin.hpp"

#include <fmt/format.h>

#include <ctime>
#include <string>

#include "internal/handlers/responses.hpp"
#include "internal/handlers/signin.hpp"

namespace handlers::detail {

std::string RFC3339Local(store::TimePoint t) {
    const std::time_t secs = store::Clock::to_time_t(t);
    std::tm local{};
    ::localtime_r(&secs, &local);
    char buf[32];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
    std::string out(buf, n);
    // tm_gmtoff counts seconds east of UTC, so it is negative to the west.
    long offset = local.tm_gmtoff;
    if (offset == 0) return out + "Z";
    char sign = offset < 0 ? '-' : '+';
    // The sign is taken off first so that the division and the remainder work on a positive
    // number: -12600 gives "-", 12600 / 3600 = 3 and 12600 % 3600 / 60 = 30, hence "-03:30".
    if (offset < 0) offset = -offset;
    return out + fmt::format("{}{:02}:{:02}", sign, offset / 3600, offset % 3600 / 60);
}

std::string LoopText(std::string_view what, int attempts, const store::RedirectTrack& track) {
    return fmt::format("{} redirect loop detected after {} attempts | ip={} ua={} path={} first_seen={}", what,
                       attempts, track.IP, track.UserAgent, track.Path, RFC3339Local(track.FirstSeen));
}

// A visit that reaches the limit is answered with 400 and its count cleared, so that the visitor's
// next try starts a new count.
bool CountVisit(store::Store& store, zorv::Server& server, http::ResponseWriter& w, const http::Request& r,
                const RedirectLimit& limit) {
    auto hit = store.TrackRedirect(&r, limit.path, limit.maxAttempts);
    if (!hit) {
        throwStoreFailure(server, w, r, hit.error());
        return false;
    }
    // The loop text dereferences Track, so a reached limit that comes without one lets the request
    // pass.
    if (!hit->MaxReached || !hit->Track) return true;
    errors::Error loop =
        errors::New(fmt::format("{}{}", LoopText(limit.what, hit->Attempts, *hit->Track), limit.logDetail));
    // The loop is answered either way; a count left behind lapses by itself.
    (void)store.ClearRedirectTrack(&r, limit.path);
    throwError(server, w, r, 400, std::string(limit.message), std::move(loop), zorv::LevelWarn);
    return false;
}

bool WithinRate(store::Store& store, const oauth::Config& cfg, zorv::Server& server, http::ResponseWriter& w,
                const http::Request& r, std::string_view route) {
    // The configured rate is per minute, the bucket's per second: 60 becomes 1.0. The cast comes
    // before the division, so 30 becomes 0.5 and not 0.
    const store::Rate rate{static_cast<double>(cfg.SignInRate) / 60, static_cast<double>(cfg.SignInBurst)};
    // The key joins route and client address, so one client has a separate bucket on each route.
    auto taken = store.TakeToken(r.ctx, fmt::format("signin:{}:{}", route, store::ClientAddress(r)), rate);
    if (!taken) {
        throwStoreFailure(server, w, r, taken.error());
        return false;
    }
    if (taken->Allowed) return true;
    // Set before throwError, since a header added after the answer has gone out would not reach
    // the client.
    w.Headers().Set("Retry-After", std::to_string(taken->RetryAfter.count()));
    // Info, not a warning: a flood is answered here at the cost of one statement each,
    // and one warning per refused request would flood the log as well.
    throwError(server, w, r, 429, "Too many sign-in attempts. Please wait a minute and try again.",
               errors::New(fmt::format("{} rate exceeded | ip={}", route, store::ClientAddress(r))), zorv::LevelInfo);
    return false;
}

// A user without a stored token is a normal outcome and gives an empty optional; any other failure
// gives an error. Callers check the Result first, then the optional.
errors::Result<std::optional<discord::Token>> StoredDiscordToken(const context::Context& ctx, pg::Tx& tx,
                                                                 const db::User& user) {
    auto stored = user.GetDiscordToken(ctx, tx);
    if (stored) return stored->Convert();
    if (pg::IsNoRows(stored.error())) return std::nullopt;
    return errors::Fail(errors::Wrap(stored.error(), "user.GetDiscordToken"));
}

// No token counts as success, as there is nothing to revoke.
errors::Status RevokeAtDiscord(discord::APIClient& api, const context::Context& ctx,
                               const std::optional<discord::Token>& token) {
    if (!token) return {};
    context::ScopedCancel deadline(context::WithTimeout(ctx, kDiscordTimeout));
    if (auto st = api.RevokeToken(&*token, deadline.ctx()); !st) {
        return errors::Fail(errors::Wrap(st.error(), "discordAPI.RevokeToken"));
    }
    return {};
}

// revoked is filled before Discord is asked and keeps its value when that call fails, so false
// does not mean it is empty.
bool RevokeStoredToken(pg::Pool& pool, std::chrono::seconds readTimeout, discord::APIClient& api, zorv::Server& server,
                       http::ResponseWriter& w, const http::Request& r, const db::User& user,
                       std::optional<discord::Token>& revoked) {
    {
        // The block ends the transaction before the call to Discord, so a slow answer there does
        // not hold it open.
        context::ScopedCancel deadline(context::WithTimeout(r.ctx, readTimeout));
        auto tx = beginOrAnswer(pool, deadline.ctx(), server, w, r);
        if (!tx) return false;
        auto stored = StoredDiscordToken(deadline.ctx(), *tx, user);
        if (!stored) {
            throwInternalServiceError(server, w, r, "Database error", stored.error());
            return false;
        }
        revoked = *stored;
        (void)tx->Commit();  // only read: a failed commit loses nothing
    }
    if (auto st = RevokeAtDiscord(api, r.ctx, revoked); !st) {
        throwInternalServiceError(server, w, r, "Discord API error", st.error());
        return false;
    }
    return true;
}

}  // namespace handlers::detail

// Files that include signin.hpp rely on the definitions emitted here and would fail to link
// without them.
template class zorvauth::Authenticator<db::User, jwt::PGTransaction>;
