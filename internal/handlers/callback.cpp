#include <fmt/format.h>

#include <optional>
#include <string>

#include "internal/handlers/account.hpp"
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

struct VerifiedState {
    std::string data;
    oauth::Bytes userAgentKey;
};

// The state's data and this browser's key, once the state verified against the key.
errors::Result<VerifiedState> verifyState(const oauth::Config* cfg, const http::Request* r, const std::string& state) {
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
    return VerifiedState{std::move(*data), std::move(*key)};
}

// The state's cookie has served once the state is spent (or can never be).
void deleteStateCookie(http::ResponseWriter& w) {
    http::Cookie spent;
    spent.name = std::string(oauth::kStateCookieName);
    spent.path = "/";
    spent.maxAge = -1;  // "Max-Age=0"
    http::SetCookie(w, spent);
}

// How far ahead of this clock a state's time may be: another instance made it.
constexpr std::chrono::seconds kClockSkew{60};

// Discord's error codes are short ASCII words; anything else is not shown as sent.
std::string errorCode(std::string_view sent) {
    std::string code;
    for (char c : sent.substr(0, 64)) {
        const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                          c == '.' || c == '-';
        code += word ? c : '?';
    }
    return code;
}

// Discord sent the visitor back without a code: consent refused, or the request refused.
void answerAuthorizationError(zorv::Server& server, http::ResponseWriter& w, const http::Request& r,
                              const std::string& sent) {
    // The state's cookie has no more use either way.
    deleteStateCookie(w);
    if (sent == "access_denied") {
        SetFlash(w, kFlashSignInCancelled);
        http::Redirect(w, r, "/", 303);
        return;
    }
    const std::string code = errorCode(sent);
    throwError(server, w, r, 400, fmt::format("Discord did not complete the sign-in ({}). Please try again.", code),
               errors::WithPayload(errors::New(fmt::format("authorization failed at Discord: error={}", code)),
                                   RetryLink{"/login", "Try again"}),
               zorv::LevelWarn);
}

// The Discord side of a sign-in: the code's token and the user it belongs to. Runs
// with no database connection taken, so a slow Discord holds nothing the rest of the
// site needs; ctx bounds every call and rate-limit wait.
struct FromDiscord {
    discord::Token token;
    discord::User user;
};

errors::Result<FromDiscord> askDiscord(const context::Context& ctx, const std::string& code,
                                       const std::string& verifier, discord::APIClient& discordAPI) {
    auto token = discordAPI.AuthorizeWithCode(code, ctx, verifier);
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
        if (!detail::WithinRate(*store, *cfg->OAuth, server, w, r, "callback")) return;
        if (!detail::CountVisit(*store, server, w, r, kLimit)) return;

        const std::string state = firstQueryValue(r, "state");
        const std::string code = firstQueryValue(r, "code");
        // An answer without a code is the visitor's or Discord's decision, never a code to exchange.
        if (const std::string sent = firstQueryValue(r, "error"); !sent.empty()) {
            if (auto st = store->ClearRedirectTrack(&r, kTrackedPath); !st) {
                throwStoreFailure(server, w, r, st.error());
                return;
            }
            answerAuthorizationError(server, w, r, sent);
            return;
        }
        if (state.empty() && code.empty()) {
            http::Redirect(w, r, "/", 400);
            return;
        }

        // The state is checked before anything is sent to Discord.
        auto verified = verifyState(cfg->OAuth.get(), &r, state);
        if (!verified) {
            const auto* failed = verified.error().Find<verifyStateError>();
            if (failed != nullptr && failed->IsCookieError()) {
                throwUnauthorized(server, w, r, "OAuth session not found or expired", verified.error());
            } else {
                throwForbiddenSecurity(server, w, r, "OAuth state verification failed", verified.error());
            }
            return;
        }
        if (auto st = store->ClearRedirectTrack(&r, kTrackedPath); !st) {
            throwStoreFailure(server, w, r, st.error());
            return;
        }
        if (verified->data != "login") return deleteStateCookie(w);

        // RFC 9207: an answer naming another authorisation server is not Discord's.
        if (const std::string iss = firstQueryValue(r, "iss"); !iss.empty() && iss != cfg->Discord->WebURL) {
            deleteStateCookie(w);
            throwForbiddenSecurity(server, w, r, "OAuth state verification failed",
                                   errors::New(fmt::format("authorization response from issuer {}", iss)));
            return;
        }
        auto nonce = oauth::ReadStateNonce(state);
        if (!nonce) {
            deleteStateCookie(w);
            throwForbiddenSecurity(server, w, r, "OAuth state verification failed", nonce.error());
            return;
        }
        const auto now = store::Clock::now();
        if (now - nonce->IssuedAt > oauth::kStateLifetime || nonce->IssuedAt - now > kClockSkew) {
            deleteStateCookie(w);
            throwForbiddenSecurity(server, w, r, "OAuth state verification failed", errors::New("state has expired"));
            return;
        }

        // The whole site's share of Discord's patience, taken before the state is spent so
        // that the visitor can come back with the same answer once there is room.
        const double exchanges = static_cast<double>(cfg->OAuth->ExchangeRate);
        auto room = store->TakeToken(r.ctx, "exchange", store::Rate{exchanges, exchanges});
        if (!room) {
            throwStoreFailure(server, w, r, room.error());
            return;
        }
        if (!room->Allowed) {
            w.Headers().Set("Retry-After", std::to_string(room->RetryAfter.count()));
            throwError(server, w, r, 503, "Too many sign-ins at the moment. Please try again in a few seconds.",
                       errors::New("code exchange rate of the site exceeded"), zorv::LevelWarn);
            return;
        }
        auto fresh = store->SpendState(r.ctx, nonce->ID, nonce->IssuedAt + oauth::kStateLifetime + kClockSkew);
        if (!fresh) {
            throwStoreFailure(server, w, r, fresh.error());
            return;
        }
        deleteStateCookie(w);
        if (!*fresh) {
            throwForbiddenSecurity(server, w, r, "OAuth state verification failed", errors::New("state already used"));
            return;
        }

        std::optional<FromDiscord> from;
        {
            context::ScopedCancel discordDeadline(context::WithTimeout(r.ctx, detail::kDiscordTimeout));
            auto asked = askDiscord(discordDeadline.ctx(), code,
                                    oauth::CodeVerifier(*cfg->OAuth, state, verified->userAgentKey), *discordAPI);
            if (!asked) {
                const auto* refused = asked.error().Find<discord::OAuthError>();
                if (refused != nullptr && refused->Code == "invalid_grant") {
                    // A code Discord no longer honours: the visitor waited too long, went
                    // back, or the link was not theirs. Another sign-in is all it takes.
                    throwError(server, w, r, 400, "The sign-in link has expired. Please sign in again.",
                               errors::WithPayload(asked.error(), RetryLink{"/login", "Try again"}), zorv::LevelWarn);
                    return;
                }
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
