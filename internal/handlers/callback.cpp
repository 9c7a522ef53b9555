#include <optional>
#include <string>

#include "internal/handlers/detail/signin.hpp"
#include "internal/handlers/responses.hpp"
#include "internal/handlers/signin.hpp"
#include "lib/cookies/cookies.hpp"
#include "lib/metrics/metrics.hpp"
#include "pkg/oauth/state.hpp"

namespace handlers {

namespace {

constexpr std::string_view kTrackedPath = "/callback";
constexpr detail::RedirectLimit kLimit{
    kTrackedPath, 5, "callback", "OAuth callback failed: Too many redirect attempts. Please try logging in again."};
constexpr std::chrono::seconds kTimeout{10};

// Payload of a state check that got as far as the cookie: cookieError tells a
// missing or unreadable "oauth_uak" cookie from a state that did not verify.
struct verifyStateError {
    bool cookieError = false;
    bool IsCookieError() const { return cookieError; }
};

std::string firstQueryValue(const http::Request& r, const std::string& key) {
    auto query = r.Query();
    auto it = query.find(key);
    return it == query.end() ? std::string() : it->second;
}

// The state's data once it verified against this browser's key; the key's cookie is then spent.
errors::Result<std::string> verifyState(const oauth::Config* cfg, http::ResponseWriter& w, const http::Request* r,
                                        const std::string& state) {
    if (r == nullptr) return errors::Fail(errors::New("request cannot be nil"));
    if (state.empty()) return errors::Fail(errors::New("state param field is empty"));
    auto key = oauth::GetStateCookie(r);
    if (!key) {
        return errors::Fail(
            errors::WithPayload(errors::Wrap(key.error(), "oauth.GetStateCookie"), verifyStateError{true}));
    }
    auto data = oauth::VerifyState(cfg, state, *key);
    if (!data) {
        return errors::Fail(
            errors::WithPayload(errors::Wrap(data.error(), "oauth.VerifyState"), verifyStateError{false}));
    }
    http::Cookie spent;
    spent.name = std::string(oauth::kStateCookieName);
    spent.path = "/";
    spent.maxAge = -1;  // "Max-Age=0"
    http::SetCookie(w, spent);
    return data;
}

// The Discord side of a sign-in: the code's token and the user it belongs to. Runs
// with no database connection taken, so a slow Discord holds nothing the rest of the
// site needs; ctx bounds every call and rate-limit wait.
struct FromDiscord {
    discord::Token token;
    discord::User user;
};

errors::Result<FromDiscord> askDiscord(const context::Context& ctx, const std::string& code,
                                       discord::APIClient& discordAPI) {
    auto token = discordAPI.AuthorizeWithCode(code, ctx);
    if (!token) return errors::Fail(errors::Wrap(token.error(), "discordAPI.AuthorizeWithCode"));
    auto session = discordAPI.NewOAuthSession(*token);
    if (!session) return errors::Fail(errors::Wrap(session.error(), "discord.NewOAuthSession"));
    auto discordUser = session->GetUser(ctx);
    if (!discordUser) return errors::Fail(errors::Wrap(discordUser.error(), "session.GetUser"));
    return FromDiscord{std::move(*token), std::move(*discordUser)};
}

// Who the Discord user is here: a known user (its Discord token updated in tx) or
// nobody yet, to register. Nothing is written to the response here.
struct SignIn {
    std::optional<db::User> user;
};

errors::Result<SignIn> signIn(const context::Context& ctx, pg::Tx& tx, const FromDiscord& from) {
    auto user = db::GetUserByDiscordID(ctx, tx, from.user.ID);
    if (!user) return errors::Fail(errors::Wrap(user.error(), "db.GetUserByDiscordID"));
    if (*user) {
        if (auto st = (*user)->UpdateDiscordToken(ctx, tx, &from.token); !st) {
            return errors::Fail(errors::Wrap(st.error(), "user.UpdateDiscordToken"));
        }
        return SignIn{std::move(*user)};
    }
    return SignIn{std::nullopt};
}

}  // namespace

http::Handler Callback(std::shared_ptr<store::Store> store, zorv::Server& server,
                       std::shared_ptr<const config::Config> cfg, std::shared_ptr<pg::Pool> pool,
                       std::shared_ptr<const Authenticator> auth, std::shared_ptr<discord::APIClient> discordAPI) {
    return [store = std::move(store), &server, cfg = std::move(cfg), pool = std::move(pool), auth = std::move(auth),
            discordAPI = std::move(discordAPI)](http::ResponseWriter& w, const http::Request& r) {
        if (!detail::CountVisit(*store, server, w, r, kLimit)) return;

        const std::string state = firstQueryValue(r, "state");
        const std::string code = firstQueryValue(r, "code");
        if (state.empty() && code.empty()) {
            http::Redirect(w, r, "/", 400);
            return;
        }

        // The state is checked before anything is sent to Discord.
        auto data = verifyState(cfg->OAuth.get(), w, &r, state);
        if (!data) {
            const auto* failed = data.error().Find<verifyStateError>();
            if (failed != nullptr && failed->IsCookieError()) {
                throwUnauthorized(server, w, r, "OAuth session not found or expired", data.error());
            } else {
                throwForbiddenSecurity(server, w, r, "OAuth state verification failed", data.error());
            }
            return;
        }
        if (auto st = store->ClearRedirectTrack(&r, kTrackedPath); !st) {
            throwStoreFailure(server, w, r, st.error());
            return;
        }
        if (*data != "login") return;

        std::optional<FromDiscord> from;
        {
            context::ScopedCancel discordDeadline(context::WithTimeout(r.ctx, detail::kDiscordTimeout));
            auto asked = askDiscord(discordDeadline.ctx(), code, *discordAPI);
            if (!asked) {
                throwInternalServiceError(server, w, r, "OAuth login failed", asked.error());
                return;
            }
            from = std::move(*asked);
        }

        context::ScopedCancel deadline(context::WithTimeout(r.ctx, kTimeout));
        auto tx = pool->Begin(deadline.ctx());
        if (!tx) {
            throwInternalServiceError(server, w, r, "DB Transaction failed to start", tx.error());
            return;
        }
        auto outcome = signIn(deadline.ctx(), *tx, *from);
        if (!outcome) {
            (void)tx->Rollback();  // a failed rollback drops the connection; the sign-in error is the one to tell
            throwInternalServiceError(server, w, r, "OAuth login failed", outcome.error());
            return;
        }
        // The cookies go out only once the token update is durable.
        if (auto st = tx->Commit(); !st) {
            throwInternalServiceError(server, w, r, "OAuth login failed", errors::Wrap(st.error(), "tx.Commit"));
            return;
        }

        std::string target = "/register";
        if (outcome->user) {
            if (auto st = auth->Login(w, r, *outcome->user, true); !st) {
                throwInternalServiceError(server, w, r, "OAuth login failed", errors::Wrap(st.error(), "auth.Login"));
                return;
            }
            target = cookies::CheckPageFrom(w, r);
            metrics::Count(metrics::Event::SignIn);
        } else {
            // Opened after the commit: the shared store takes a pooled connection of its
            // own, which must not wait while this request still holds one.
            auto id = store->CreateRegistrationSession(deadline.ctx(), &from->user, &from->token);
            if (!id) {
                throwInternalServiceError(server, w, r, "OAuth login failed",
                                          errors::Wrap(id.error(), "store.CreateRegistrationSession"));
                return;
            }
            http::Cookie session;
            session.name = std::string(detail::kRegistrationCookie);
            session.value = *id;
            session.path = "/";
            session.maxAge = detail::kRegistrationCookieMaxAge;
            session.httpOnly = true;
            session.secure = cfg->ZORVAuth->SSL;
            session.sameSite = http::Cookie::SameSite::Lax;
            http::SetCookie(w, session);
        }
        http::Redirect(w, r, target, 303);
    };
}

}  // namespace handlers
