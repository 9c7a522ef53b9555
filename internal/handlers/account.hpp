#pragma once
// The signed-in user's pages: the profile with its login sessions, account deletion,
// and the about page.

#include <memory>
#include <optional>

#include "internal/handlers/signin.hpp"
#include "platform/context/context.hpp"

namespace handlers {

// "/profile" (GET, login required): username, Discord name and id, member since, and
// the active sessions with this one marked.
http::Handler Profile(std::shared_ptr<pg::Pool> pool, zorv::Server& server,
                      std::shared_ptr<discord::APIClient> discordAPI, std::shared_ptr<const Authenticator> auth);

// "/profile/sessions/revoke" (POST, login required): ends the session named by the
// form's "session"; 200 with a toast and no body, which removes its row.
http::Handler RevokeSession(std::shared_ptr<pg::Pool> pool, zorv::Server& server,
                            std::shared_ptr<const Authenticator> auth);

// "/profile/sessions/others" (POST, login required): ends every session but this one;
// 200 with a toast and the remaining session list.
http::Handler RevokeOtherSessions(std::shared_ptr<pg::Pool> pool, zorv::Server& server,
                                  std::shared_ptr<const Authenticator> auth);

// "/account" (GET and POST, login required): GET shows the deletion form; POST with
// "confirm" equal to the username revokes the Discord token at Discord, then deletes
// the user, their token and sessions in one transaction, clears the auth cookies and
// answers 200 with HX-Redirect "/" (422 when the name does not match; a Discord
// failure changes nothing and answers 500 "Discord API error").
http::Handler Account(std::shared_ptr<pg::Pool> pool, zorv::Server& server,
                      std::shared_ptr<discord::APIClient> discordAPI, std::shared_ptr<const Authenticator> auth);

// "/about" (GET): the static about page.
http::Handler About();

// A notice left in the "flash" cookie by a redirecting answer: the cookie is cleared
// and the returned context carries the toast for the page's layout.
std::optional<context::Context> TakeFlash(http::ResponseWriter& w, const http::Request& r);

// The notices a redirecting answer can leave for the next page (the cookie names one
// of these; it never carries text).
inline constexpr std::string_view kFlashAccountDeleted = "account-deleted";
inline constexpr std::string_view kFlashSignInCancelled = "signin-cancelled";
void SetFlash(http::ResponseWriter& w, std::string_view notice);

}  // namespace handlers
