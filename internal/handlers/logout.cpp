#include <optional>

#include "internal/handlers/detail/signin.hpp"
#include "internal/handlers/responses.hpp"
#include "internal/handlers/signin.hpp"
#include "platform/http/recorder.hpp"

namespace handlers {

namespace {

constexpr std::chrono::seconds kTimeout{15};

void done(http::ResponseWriter& w) {
    w.Headers().Set("HX-Redirect", "/");
    w.WriteHeader(200);
}

}  // namespace

http::Handler Logout(std::shared_ptr<pg::Pool> pool, zorv::Server& server,
                     std::shared_ptr<discord::APIClient> discordAPI, std::shared_ptr<const Authenticator> auth) {
    return [pool = std::move(pool), &server, discordAPI = std::move(discordAPI), auth = std::move(auth)](
               http::ResponseWriter& w, const http::Request& r) {
        detail::Deadline deadline(r.ctx, kTimeout);
        auto begun = pool->Begin(deadline.ctx());
        if (!begun) {
            throwInternalServiceError(server, w, r, "Database error", errors::Wrap(begun.error(), "conn.BeginTx"));
            return;
        }
        jwt::PGTransaction tx(std::move(*begun));

        std::optional<db::User> user = auth->CurrentModel(r.ctx);
        if (!user) return done(w);

        // A user signed in on two browsers has no stored token left after the first
        // logout; the second must still be able to end its own login.
        std::optional<discord::Token> discordToken;
        if (auto deleted = user->DeleteDiscordTokens(deadline.ctx(), tx.Tx())) {
            discordToken = deleted->Convert();
        } else if (!pg::IsNoRows(deleted.error())) {
            throwInternalServiceError(server, w, r, "Database error",
                                      errors::Wrap(deleted.error(), "user.DeleteDiscordTokens"));
            return;
        }

        // The site's tokens are revoked before Discord hears of anything, and the cookie
        // deletions are held back until the revocations are committed: every failure
        // below leaves the browser signed in and the database as it was.
        http::ResponseRecorder cleared;
        if (auto st = auth->Logout(tx, cleared, r); !st) {
            throwInternalServiceError(server, w, r, "Logout failed", st.error());
            return;
        }
        if (discordToken) {
            if (auto st = discordAPI->RevokeToken(&*discordToken); !st) {
                throwInternalServiceError(server, w, r, "Discord API error",
                                          errors::Wrap(st.error(), "discordAPI.RevokeToken"));
                return;
            }
        }
        if (auto st = tx.Commit(); !st) {
            throwInternalServiceError(server, w, r, "Logout failed", errors::Wrap(st.error(), "tx.Commit"));
            return;
        }
        for (const std::string& c : cleared.Headers().Values("Set-Cookie")) w.Headers().Add("Set-Cookie", c);
        done(w);
    };
}

}  // namespace handlers
