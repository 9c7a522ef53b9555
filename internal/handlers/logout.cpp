#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/handlers/detail/signin.hpp"
#include "internal/handlers/responses.hpp"
#include "internal/handlers/signin.hpp"
#include "lib/cookies/cookies.hpp"
#include "lib/metrics/metrics.hpp"
#include "platform/http/recorder.hpp"

namespace handlers {

namespace {

constexpr std::chrono::seconds kTimeout{15};

// The value of a "<name>=value; ..." Set-Cookie line, when it is for `name`.
std::optional<std::string> setCookieValue(const std::string& line, std::string_view name) {
    if (line.size() <= name.size() || line.compare(0, name.size(), name) != 0 || line[name.size()] != '=') {
        return std::nullopt;
    }
    const std::size_t start = name.size() + 1;
    return line.substr(start, line.find(';') == std::string::npos ? std::string::npos : line.find(';') - start);
}

// The middleware renews an expired pair on the request it authenticates, so the pair
// the browser sent may already be spent; the renewed one, on its way out in this
// response, is then the pair this logout ends.
http::Request withRenewedPair(const http::Request& r, const http::Header& response) {
    std::string access, refresh;
    for (const std::string& line : response.Values("Set-Cookie")) {
        if (auto v = setCookieValue(line, cookies::kAccess)) access = *v;
        if (auto v = setCookieValue(line, cookies::kRefresh)) refresh = *v;
    }
    if (access.empty() || refresh.empty()) return r;
    http::Request renewed = r;
    std::string sent;
    for (const std::string& v : r.header.Values("Cookie")) sent += "; " + v;
    // The first cookie of a name is the one read.
    renewed.header.Set("Cookie",
                       fmt::format("{}={}; {}={}{}", cookies::kAccess, access, cookies::kRefresh, refresh, sent));
    return renewed;
}

// Takes the renewed pair out of the response; the deletions replace it.
void dropRenewedPair(http::Header& h) {
    std::vector<std::string> kept;
    for (const std::string& line : h.Values("Set-Cookie")) {
        if (!setCookieValue(line, cookies::kAccess) && !setCookieValue(line, cookies::kRefresh)) kept.push_back(line);
    }
    h.Del("Set-Cookie");
    for (std::string& line : kept) h.Add("Set-Cookie", std::move(line));
}

// A form posted without scripts (asking for HTML) is sent home by the browser itself.
void done(http::ResponseWriter& w, const http::Request& r) {
    if (r.header.Get("HX-Request") != "true" && r.header.Get("Accept").find("text/html") != std::string::npos) {
        return http::Redirect(w, r, "/", 303);
    }
    w.Headers().Set("HX-Redirect", "/");
    w.WriteHeader(200);
}

}  // namespace

http::Handler Logout(std::shared_ptr<pg::Pool> pool, zorv::Server& server,
                     std::shared_ptr<discord::APIClient> discordAPI, std::shared_ptr<const Authenticator> auth) {
    return [pool = std::move(pool), &server, discordAPI = std::move(discordAPI), auth = std::move(auth)](
               http::ResponseWriter& w, const http::Request& r) {
        std::optional<db::User> user = auth->CurrentModel(r.ctx);
        if (!user) return done(w, r);
        // Nothing is changed before Discord agrees: a refusal leaves the token stored and
        // the browser signed in. A user signed in on two browsers has no stored token left
        // after the first logout; the second must still be able to end its own login.
        std::optional<discord::Token> discordToken;
        if (!detail::RevokeStoredToken(*pool, kTimeout, *discordAPI, server, w, r, *user, discordToken)) return;

        context::ScopedCancel deadline(context::WithTimeout(r.ctx, kTimeout));
        auto begun = beginOrAnswer(*pool, deadline.ctx(), server, w, r);
        if (!begun) return;
        jwt::PGTransaction tx(std::move(*begun));
        // Only the token just revoked goes: one that a sign-in on another browser stored
        // meanwhile belongs to that login.
        auto stored = user->GetDiscordToken(deadline.ctx(), tx.Tx());
        if (!stored && !pg::IsNoRows(stored.error())) {
            throwInternalServiceError(server, w, r, "Database error",
                                      errors::Wrap(stored.error(), "user.GetDiscordToken"));
            return;
        }
        if (stored && discordToken && stored->AccessToken == discordToken->AccessToken) {
            if (auto deleted = user->DeleteDiscordTokens(deadline.ctx(), tx.Tx()); !deleted) {
                throwInternalServiceError(server, w, r, "Database error",
                                          errors::Wrap(deleted.error(), "user.DeleteDiscordTokens"));
                return;
            }
        }

        // The cookie deletions are held back until the revocations are committed: a
        // failure here leaves the browser signed in.
        http::ResponseRecorder cleared;
        if (auto st = auth->Logout(tx, cleared, withRenewedPair(r, w.Headers())); !st) {
            throwInternalServiceError(server, w, r, "Logout failed", st.error());
            return;
        }
        if (auto st = tx.Commit(); !st) {
            throwInternalServiceError(server, w, r, "Logout failed", errors::Wrap(st.error(), "tx.Commit"));
            return;
        }
        dropRenewedPair(w.Headers());
        for (const std::string& c : cleared.Headers().Values("Set-Cookie")) w.Headers().Add("Set-Cookie", c);
        metrics::Count(metrics::Event::Logout);
        done(w, r);
    };
}

}  // namespace handlers
