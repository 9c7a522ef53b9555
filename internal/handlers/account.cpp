// The signed-in user's pages: the profile with its login sessions, account deletion,
// and the about page.

#include "internal/handlers/account.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "internal/handlers/detail/signin.hpp"
#include "internal/handlers/responses.hpp"
#include "internal/view/layout/flash.hpp"
#include "internal/view/page/account.hpp"
#include "lib/cookies/cookies.hpp"
#include "platform/html/html.hpp"

namespace handlers {

namespace {

// Builds the handlers for the signed-in user's pages and the one-shot notice cookie that carries a
// toast across a redirect. The guarded factories move their shared dependencies into a lambda but
// hold the server by reference, so it must outlive them. Their handlers start with signedIn, do
// database work in a transaction under a kTimeout deadline, and commit before sending the success
// answer; an early return means the request has already been answered. Discord is called only
// while no transaction is open: Profile commits first, Account revokes the token before it begins.
// SetFlash stores the name of a notice, and TakeFlash turns it into a toast on the next page.
constexpr std::chrono::seconds kTimeout{10};
// Only the name is asked of Discord: a slow answer must not hold the page up for long.
constexpr std::chrono::seconds kDiscordNameTimeout{3};
constexpr std::string_view kFlashCookie = "flash";

// Puts this browser's session first and keeps the given order for the rest: sessions A, B, C with
// B current become B, A, C. With no current session a made-up row leads and A, B, C follow
// unmarked. A current id that is not in the list marks no row.
std::vector<page::SessionView> sessionViews(const std::vector<zorvauth::Session>& sessions,
                                            const std::optional<jwt::UUID>& current, const http::Request& r) {
    std::vector<page::SessionView> out;
    if (!current) {
        // Signed in before sessions were recorded: this browser is a session of its own
        // until its next refresh gives it a row.
        std::int64_t now =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        // The empty id shows that no stored session stands behind this row. Nothing records when
        // it began, so created and last seen are both the present time.
        out.push_back(page::SessionView{"", zorvauth::SummariseUserAgent(r.header.Get("User-Agent")),
                                        store::ClientAddress(r), now, now, true});
    }
    for (const zorvauth::Session& s : sessions) {
        // The test of current has to come first, because dereferencing an empty optional is
        // undefined behaviour.
        page::SessionView v{jwt::ToString(s.ID), s.UserAgent,  s.ClientAddr,
                            s.CreatedAt,         s.LastSeenAt, current && *current == s.ID};
        if (v.Current) {
            out.insert(out.begin(), std::move(v));
        } else {
            out.push_back(std::move(v));
        }
    }
    return out;
}

// The user's stored Discord token and the user; the sessions go with the user too.
errors::Status deleteUser(pg::Tx& tx, const db::User& user) {
    // Tokens are keyed by the Discord id, users by the site's own id. Deleting no rows is not an
    // SQL error, so a user without a stored token passes. On failure the caller must return
    // without committing.
    if (auto r = tx.Exec(R"(DELETE FROM "discord_tokens" WHERE discord_id = $1)", {user.DiscordID}); !r) {
        return errors::Fail(errors::Wrap(r.error(), "tx.Delete"));
    }
    if (auto r = tx.Exec(R"(DELETE FROM "users" WHERE id = $1)", {user.ID}); !r) {
        return errors::Fail(errors::Wrap(r.error(), "tx.Delete"));
    }
    return {};
}

// The user of a guarded route; the guard has let only signed-in requests through.
std::optional<db::User> signedIn(const Authenticator& auth, zorv::Server& server, http::ResponseWriter& w,
                                 const http::Request& r) {
    // An empty result means the error answer has already been written, so callers must return at
    // once and write nothing more.
    auto user = auth.CurrentModel(r.ctx);
    if (!user) throwUnauthorized(server, w, r, "Please login to view this page", errors::New("Login required"));
    return user;
}

}  // namespace

http::Handler Profile(std::shared_ptr<pg::Pool> pool, zorv::Server& server,
                      std::shared_ptr<discord::APIClient> discordAPI, std::shared_ptr<const Authenticator> auth) {
    return [pool = std::move(pool), &server, discordAPI = std::move(discordAPI), auth = std::move(auth)](
               http::ResponseWriter& w, const http::Request& r) {
        auto user = signedIn(*auth, server, w, r);
        if (!user) return;
        std::vector<zorvauth::Session> sessions;
        std::optional<discord::Token> token;
        {
            // The block ends this deadline and the transaction before Discord is asked. The name
            // lookup's 3 seconds therefore start afresh from the request's context instead of
            // being what is left of these 10.
            context::ScopedCancel deadline(context::WithTimeout(r.ctx, kTimeout));
            auto begun = beginOrAnswer(*pool, deadline.ctx(), server, w, r);
            if (!begun) return;
            jwt::PGTransaction tx(std::move(*begun));
            auto listed = auth->ListSessions(tx, user->ID);
            if (!listed) {
                throwInternalServiceError(server, w, r, "Database error",
                                          errors::Wrap(listed.error(), "auth.ListSessions"));
                return;
            }
            sessions = std::move(*listed);
            // A failed read is treated like a missing token: the page is still shown, only without
            // a Discord name.
            if (auto stored = user->GetDiscordToken(deadline.ctx(), tx.Tx())) token = stored->Convert();
            (void)tx.Commit();  // only read; gives the connection back before Discord is asked
        }
        std::string discordName;
        if (token) {
            context::ScopedCancel deadline(context::WithTimeout(r.ctx, kDiscordNameTimeout));
            // The name is optional, so a failure or timeout in either call is dropped and
            // discordName stays empty. A user without a global name is shown by username.
            if (auto session = discordAPI->NewOAuthSession(*token)) {
                if (auto du = session->GetUser(deadline.ctx())) {
                    discordName = du->GlobalName.empty() ? du->Username : du->GlobalName;
                }
            }
        }
        renderPage(w, r,
                   page::Profile(page::ProfileView{user->Username, discordName, user->DiscordID, user->CreatedAt,
                                                   sessionViews(sessions, auth->CurrentSession(r.ctx), r)}));
    };
}

http::Handler RevokeSession(std::shared_ptr<pg::Pool> pool, zorv::Server& server,
                            std::shared_ptr<const Authenticator> auth) {
    return [pool = std::move(pool), &server, auth = std::move(auth)](http::ResponseWriter& w, const http::Request& r) {
        auto user = signedIn(*auth, server, w, r);
        if (!user) return;
        auto sid = jwt::ParseUUID(r.FormValue("session"));
        if (!sid) {
            throwError(server, w, r, 400, "No such session", errors::New("session is not a UUID"), "Debug");
            return;
        }
        // This handler clears no cookies, so it refuses the browser's own session. When the
        // browser has no recorded session the right side is empty and equals no parsed id, so the
        // request goes on.
        if (sid == auth->CurrentSession(r.ctx)) {
            throwError(server, w, r, 400, "Use Logout to end this session", errors::New("current session"), "Debug");
            return;
        }
        context::ScopedCancel deadline(context::WithTimeout(r.ctx, kTimeout));
        auto begun = beginOrAnswer(*pool, deadline.ctx(), server, w, r);
        if (!begun) return;
        jwt::PGTransaction tx(std::move(*begun));
        auto revoked = auth->RevokeSession(tx, user->ID, *sid);
        if (!revoked) {
            throwInternalServiceError(server, w, r, "Database error",
                                      errors::Wrap(revoked.error(), "auth.RevokeSession"));
            return;
        }
        // Success is announced only after the commit, so a toast never reports a sign-out that was
        // not stored.
        if (auto st = tx.Commit(); !st) {
            throwInternalServiceError(server, w, r, "Database error", errors::Wrap(st.error(), "tx.Commit"));
            return;
        }
        // The row goes either way: a session that had already ended is not listed again.
        if (*revoked) {
            notifySuccess(w, "Signed out", "That session has been signed out.");
        } else {
            notifyInfo(w, "Already signed out", "That session had already ended.");
        }
        w.WriteHeader(200);
    };
}

http::Handler RevokeOtherSessions(std::shared_ptr<pg::Pool> pool, zorv::Server& server,
                                  std::shared_ptr<const Authenticator> auth) {
    return [pool = std::move(pool), &server, auth = std::move(auth)](http::ResponseWriter& w, const http::Request& r) {
        auto user = signedIn(*auth, server, w, r);
        if (!user) return;
        // Read once, so the session spared by the revocation is also the one marked in the new
        // list.
        const auto current = auth->CurrentSession(r.ctx);
        context::ScopedCancel deadline(context::WithTimeout(r.ctx, kTimeout));
        auto begun = beginOrAnswer(*pool, deadline.ctx(), server, w, r);
        if (!begun) return;
        jwt::PGTransaction tx(std::move(*begun));
        auto n = auth->RevokeOtherSessions(tx, user->ID, current);
        // Listing in the same transaction, after the revocation, gives the state about to be
        // committed. If the revocation failed, left is a mere placeholder; n is tested first
        // below, so its error is the one reported.
        auto left = n ? auth->ListSessions(tx, user->ID) : errors::Result<std::vector<zorvauth::Session>>();
        if (!n || !left) {
            throwInternalServiceError(server, w, r, "Database error",
                                      errors::Wrap(!n ? n.error() : left.error(), "auth.RevokeOtherSessions"));
            return;
        }
        if (auto st = tx.Commit(); !st) {
            throwInternalServiceError(server, w, r, "Database error", errors::Wrap(st.error(), "tx.Commit"));
            return;
        }
        // Only a count of 1 takes the singular; with nothing to end the text reads "Signed out of
        // 0 other sessions."
        notifySuccess(w, "Signed out",
                      *n == 1 ? std::string("Signed out of 1 other session.")
                              : fmt::format("Signed out of {} other sessions.", *n));
        renderPage(w, r, page::SessionList(sessionViews(*left, current, r)));
    };
}

http::Handler Account(std::shared_ptr<pg::Pool> pool, zorv::Server& server,
                      std::shared_ptr<discord::APIClient> discordAPI, std::shared_ptr<const Authenticator> auth) {
    return [pool = std::move(pool), &server, discordAPI = std::move(discordAPI), auth = std::move(auth)](
               http::ResponseWriter& w, const http::Request& r) {
        auto user = signedIn(*auth, server, w, r);
        if (!user) return;
        // Any other method that gets here is handled as the deletion request.
        if (r.method == "GET" || r.method == "HEAD") {
            renderPage(w, r, page::Account(user->Username));
            return;
        }
        // The match is exact, including case: "ann" does not confirm the user "Ann". The 422 has
        // no body.
        if (r.FormValue("confirm") != user->Username) {
            w.WriteHeader(422);
            return;
        }

        // Discord first; if it fails, nothing here has changed and the user can try again.
        std::optional<discord::Token> token;
        // The revocation lies outside the transaction below and cannot be rolled back with it. The
        // call has its own read transaction and Discord time limit, so the deletion starts with a
        // full deadline.
        if (!detail::RevokeStoredToken(*pool, kTimeout, *discordAPI, server, w, r, *user, token)) return;

        context::ScopedCancel deadline(context::WithTimeout(r.ctx, kTimeout));
        auto begun = beginOrAnswer(*pool, deadline.ctx(), server, w, r);
        if (!begun) return;
        jwt::PGTransaction tx(std::move(*begun));
        // Sessions and user are deleted through the same underlying transaction, so neither
        // deletion takes effect without the other.
        if (auto st = auth->DeleteSessions(tx, user->ID); !st) {
            throwInternalServiceError(server, w, r, "Database error", errors::Wrap(st.error(), "auth.DeleteSessions"));
            return;
        }
        if (auto st = deleteUser(tx.Tx(), *user); !st) {
            throwInternalServiceError(server, w, r, "Database error", errors::Wrap(st.error(), "deleteUser"));
            return;
        }
        if (auto st = tx.Commit(); !st) {
            throwInternalServiceError(server, w, r, "Database error", errors::Wrap(st.error(), "tx.Commit"));
            return;
        }
        // The cookies are cleared only after the commit; a failed deletion leaves the browser
        // signed in and able to retry.
        cookies::DeleteCookie(w, cookies::kAccess, "/");
        cookies::DeleteCookie(w, cookies::kRefresh, "/");
        // The browser leaves this page at once, so the toast travels to "/" in a cookie.
        SetFlash(w, kFlashAccountDeleted);
        // htmx reads this header and navigates itself. A 3xx status would be followed inside its
        // request, where htmx could not see the header. Headers must be set before WriteHeader.
        w.Headers().Set("HX-Redirect", "/");
        w.WriteHeader(200);
    };
}

http::Handler About() {
    return [](http::ResponseWriter& w, const http::Request& r) { renderPage(w, r, page::About()); };
}

std::optional<context::Context> TakeFlash(http::ResponseWriter& w, const http::Request& r) {
    // A cheap search that spares most requests the cookie parsing. It can also hit part of another
    // cookie, such as "flashlight=1", so the loop below compares whole names.
    if (r.header.Get("Cookie").find(kFlashCookie) == std::string::npos) return std::nullopt;
    std::optional<std::string> value;
    for (const http::Cookie& c : r.Cookies()) {
        // There is no break, so the last of several cookies with this name wins.
        if (c.name == kFlashCookie) value = c.value;
    }
    if (!value) return std::nullopt;
    // Cleared before the value is examined, so an unknown value is removed too and a notice shows
    // once. The caller must not have sent its headers yet.
    cookies::DeleteCookie(w, kFlashCookie, "/");
    // Only notices of our own: the cookie's value names one, it never carries text.
    boost::json::object n;
    if (*value == kFlashAccountDeleted) {
        n = {{"type", "success"},
             {"title", "Account deleted"},
             {"message", "Your account and everything stored with it are gone."}};
    } else if (*value == kFlashSignInCancelled) {
        n = {{"type", "info"}, {"title", "Sign-in was cancelled"}, {"message", "You are not signed in."}};
    } else {
        return std::nullopt;
    }
    // The toast exists only in the returned context, so the caller has to render the page with it
    // instead of r.ctx.
    return layout::WithFlash(r.ctx, boost::json::serialize(n));
}

// Pass one of the kFlash constants: TakeFlash drops any other value. Call it before the response
// headers are sent. A notice that no page picks up within 60 seconds expires.
void SetFlash(http::ResponseWriter& w, std::string_view notice) {
    http::Cookie flash;
    flash.name = std::string(kFlashCookie);
    flash.value = std::string(notice);
    // Must equal the path TakeFlash deletes with, or the browser would keep the cookie.
    flash.path = "/";
    flash.maxAge = 60;
    flash.httpOnly = true;
    // The cancelled sign-in sets this cookie on a redirect that began at Discord. Lax still sends
    // it on such a top-level navigation, where Strict could hold it back.
    flash.sameSite = http::Cookie::SameSite::Lax;
    http::SetCookie(w, flash);
}

}  // namespace handlers
