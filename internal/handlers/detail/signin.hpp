#pragma once
// Pieces the sign-in handlers share.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/db/models.hpp"
#include "internal/discord/client.hpp"
#include "internal/store/store.hpp"
#include "lib/zorv/server.hpp"
#include "pkg/oauth/config.hpp"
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

// How often a browser may come back to a page of the sign-in round before it is told
// that something (usually its cookies) is wrong.
struct RedirectLimit {
    std::string_view path;  // the tracked path
    int maxAttempts;
    std::string_view what;            // the loop's name in the log
    std::string_view message;         // what the visitor is told
    std::string_view logDetail = {};  // appended to the log entry
};

// Counts this visit. False when the request has been answered: 500 when the store
// fails; 400 with the limit's message (a warning with LoopText and the detail in the
// log, the count cleared) once the visits reach the limit.
bool CountVisit(store::Store& store, zorv::Server& server, http::ResponseWriter& w, const http::Request& r,
                const RedirectLimit& limit);

// Takes one of this client's tokens for `route` ("login", "callback"), under the OAuth
// settings' per-client rate. False when the request has been answered: 500 when the
// store fails; 429 with Retry-After and the error page once the client is over its rate.
bool WithinRate(store::Store& store, const oauth::Config& cfg, zorv::Server& server, http::ResponseWriter& w,
                const http::Request& r, std::string_view route);

// The user's stored Discord token read in the given transaction; none stored is no token.
errors::Result<std::optional<discord::Token>> StoredDiscordToken(const context::Context& ctx, pg::Tx& tx,
                                                                 const db::User& user);

// Revokes the token at Discord within kDiscordTimeout of the request; no token is nothing to revoke.
// Run it with no database connection held.
errors::Status RevokeAtDiscord(discord::APIClient& api, const context::Context& ctx,
                               const std::optional<discord::Token>& token);

// Reads the user's stored Discord token in a short transaction of its own (at most
// `readTimeout`), then revokes it at Discord with no connection held. False when the
// request has been answered: 500 "Database error" or "Discord API error". True with
// `revoked` the token revoked, or none when none was stored.
bool RevokeStoredToken(pg::Pool& pool, std::chrono::seconds readTimeout, discord::APIClient& api, zorv::Server& server,
                       http::ResponseWriter& w, const http::Request& r, const db::User& user,
                       std::optional<discord::Token>& revoked);

}  // namespace handlers::detail
