#include <fmt/format.h>

#include <optional>
#include <string>

#include "internal/handlers/detail/signin.hpp"
#include "internal/handlers/responses.hpp"
#include "internal/handlers/signin.hpp"
#include "internal/username/username.hpp"
#include "internal/view/page/page.hpp"
#include "lib/cookies/cookies.hpp"
#include "lib/metrics/metrics.hpp"
#include "platform/html/html.hpp"

namespace handlers {

namespace {

constexpr std::string_view kTrackedPath = "/register";
constexpr std::chrono::seconds kTimeout{10};

// Whether a failed insert was refused by a unique constraint on `column`.
bool refusedAsDuplicate(const errors::Error& err, std::string_view column) {
    if (!pg::IsUniqueViolation(err)) return false;
    const pg::ServerError* server = err.Find<pg::ServerError>();
    return server != nullptr && server->Constraint.find(column) != std::string::npos;
}

struct Registration {
    enum class Outcome { Created, NameTaken, AlreadyRegistered };
    Outcome outcome = Outcome::Created;
    std::optional<db::User> user;  // when created
};

// The new user; or the name is taken (also by a registration that committed between the
// check and the insert, in any case); or the Discord account has a user already (the
// form sent from a second tab). The caller commits.
errors::Result<Registration> registerUser(const context::Context& ctx, pg::Tx& tx,
                                          const store::RegistrationSession& session, const std::string& username) {
    using Outcome = Registration::Outcome;
    auto unique = db::IsUsernameUnique(ctx, tx, username);
    if (!unique) return errors::Fail(errors::Wrap(unique.error(), "db.IsUsernameUnique"));
    if (!*unique) return Registration{Outcome::NameTaken, std::nullopt};
    auto user = db::CreateUser(ctx, tx, &session.DiscordUser, username);
    if (!user && refusedAsDuplicate(user.error(), "username")) return Registration{Outcome::NameTaken, std::nullopt};
    if (!user && refusedAsDuplicate(user.error(), "discord_id")) {
        return Registration{Outcome::AlreadyRegistered, std::nullopt};
    }
    if (!user) return errors::Fail(errors::Wrap(user.error(), "db.CreateUser"));
    if (auto st = user->UpdateDiscordToken(ctx, tx, &session.Token); !st) {
        return errors::Fail(errors::Wrap(st.error(), "db.UpdateDiscordToken"));
    }
    return Registration{Outcome::Created, std::move(*user)};
}

// The registration session has served its purpose: the cookie goes, and so does the
// session (one left behind by a failed removal lapses within minutes).
void endRegistrationSession(store::Store& store, http::ResponseWriter& w, const http::Request& r,
                            const std::string& id) {
    (void)store.DeleteRegistrationSession(r.ctx, id);
    cookies::DeleteCookie(w, detail::kRegistrationCookie, "/");
}

}  // namespace

http::Handler Register(std::shared_ptr<store::Store> store, std::shared_ptr<const config::Config> cfg,
                       zorv::Server& server, std::shared_ptr<pg::Pool> pool,
                       std::shared_ptr<const Authenticator> auth) {
    return [store = std::move(store), cfg = std::move(cfg), &server, pool = std::move(pool), auth = std::move(auth)](
               http::ResponseWriter& w, const http::Request& r) {
        detail::RedirectLimit limit{
            kTrackedPath, 3, "registration",
            "Registration failed: Cookies appear to be blocked or disabled. Please enable cookies in your browser and "
            "try again. If this problem persists, try a different browser or contact support.",
            cfg->ZORVAuth->SSL ? " ssl=true" : " ssl=false"};
        if (!detail::CountVisit(*store, server, w, r, limit)) return;

        auto cookie = r.GetCookie(detail::kRegistrationCookie);
        if (!cookie) return http::Redirect(w, r, "/login", 303);
        auto found = store->GetRegistrationSession(r.ctx, cookie->value);
        if (!found) {
            throwStoreFailure(server, w, r, found.error());
            return;
        }
        if (!*found) return http::Redirect(w, r, "/login", 303);
        const store::RegistrationSession& session = **found;
        if (auto st = store->ClearRedirectTrack(&r, kTrackedPath); !st) {
            throwStoreFailure(server, w, r, st.error());
            return;
        }

        context::ScopedCancel deadline(context::WithTimeout(r.ctx, kTimeout));
        auto tx = pool->Begin(deadline.ctx());
        if (!tx) {
            throwInternalServiceError(server, w, r, "Database transaction failed", tx.error());
            return;
        }

        if (r.method != "POST") {
            (void)tx->Commit();  // nothing ran in it
            renderPage(w, r, page::Register(session.DiscordUser.Username));
            return;
        }

        // A browser without scripts posts the form itself (asking for HTML): it gets the page
        // again with the reason, and a redirect at the end, where HTMX gets bare statuses.
        const bool bare =
            r.header.Get("HX-Request") == "true" || r.header.Get("Accept").find("text/html") == std::string::npos;
        auto refusePage = [&](int status, std::string why) {
            w.Headers().Set("Content-Type", "text/html; charset=utf-8");
            w.WriteHeader(status);
            renderPage(w, r, page::Register(r.FormValue("username"), std::move(why)));
        };
        // The form checks too, but a request that skips it must meet the same rules.
        // (A failed rollback drops the connection; what came before it is the answer.)
        auto name = username::Normalize(r.FormValue("username"));
        if (!name) {
            (void)tx->Rollback();
            if (!bare) return refusePage(400, name.error().Message());
            refuseUsername(w, name.error());
            return;
        }
        auto user = registerUser(deadline.ctx(), *tx, session, *name);
        if (!user) {
            (void)tx->Rollback();
            throwInternalServiceError(server, w, r, "Registration failed", user.error());
            return;
        }
        if (user->outcome == Registration::Outcome::NameTaken) {
            (void)tx->Rollback();
            if (!bare) return refusePage(409, "Username is already taken");
            w.WriteHeader(409);
            return;
        }
        if (user->outcome == Registration::Outcome::AlreadyRegistered) {
            // Signing in is all that is left to do for this Discord account.
            (void)tx->Rollback();
            endRegistrationSession(*store, w, r, cookie->value);
            return http::Redirect(w, r, "/login", 303);
        }
        // Tokens for a user that was never stored would leave the browser signed in as nobody.
        if (auto st = tx->Commit(); !st) {
            throwInternalServiceError(server, w, r, "Registration failed", errors::Wrap(st.error(), "tx.Commit"));
            return;
        }
        // A second submission goes to /login, which signs the new user in, instead of
        // trying to register the same Discord account again.
        endRegistrationSession(*store, w, r, cookie->value);
        if (auto st = auth->Login(w, r, *user->user, true); !st) {
            throwInternalServiceError(server, w, r, "Login failed", st.error());
            return;
        }
        metrics::Count(metrics::Event::Registration);
        if (!bare) return http::Redirect(w, r, cookies::CheckPageFrom(w, r), 303);
        w.Headers().Set("HX-Redirect", cookies::CheckPageFrom(w, r));
        w.WriteHeader(200);
    };
}

}  // namespace handlers
