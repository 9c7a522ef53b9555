#pragma once
// The handlers of a Discord sign-in and of what follows it: login, the OAuth
// callback, registration of a first-time user, the live username check and logout.
// Each is built with exactly the collaborators it uses.

#include <memory>

#include "internal/config/config.hpp"
#include "internal/db/models.hpp"
#include "internal/discord/client.hpp"
#include "internal/store/store.hpp"
#include "lib/jwt/pgtx.hpp"
#include "lib/zorv/server.hpp"
#include "lib/zorvauth/authenticator.hpp"
#include "platform/http/http.hpp"
#include "platform/pg/pg.hpp"

namespace handlers {

// The site's authenticator: users of the "users" table, transactions of the pool.
using Authenticator = zorvauth::Authenticator<db::User, jwt::PGTransaction>;

// "/login" (GET, logged-out only): records the page of origin, signs a state bound
// to a new "oauth_uak" cookie and answers 303 to Discord's authorisation page.
http::Handler Login(std::shared_ptr<const config::Config> cfg, std::shared_ptr<store::Store> store,
                    zorv::Server& server, std::shared_ptr<discord::APIClient> discordAPI);

// "/auth/callback" (GET, logged-out only): checks the state against its cookie, then
// exchanges the code and either logs the known user in (303 to the page of origin)
// or opens a registration session (303 to "/register").
http::Handler Callback(std::shared_ptr<store::Store> store, zorv::Server& server,
                       std::shared_ptr<const config::Config> cfg, std::shared_ptr<pg::Pool> pool,
                       std::shared_ptr<const Authenticator> auth, std::shared_ptr<discord::APIClient> discordAPI);

// "/register" (GET and POST, logged-out only): GET shows the form for the session of
// the "registration_session" cookie; POST creates the user and logs it in, answering
// 200 with HX-Redirect, or 409 when the name is taken.
http::Handler Register(std::shared_ptr<store::Store> store, std::shared_ptr<const config::Config> cfg,
                       zorv::Server& server, std::shared_ptr<pg::Pool> pool, std::shared_ptr<const Authenticator> auth);

// "/logout" (GET and POST, login required): deletes and revokes the stored Discord
// token, revokes both site tokens, clears their cookies; 200 with HX-Redirect "/".
http::Handler Logout(std::shared_ptr<pg::Pool> pool, zorv::Server& server,
                     std::shared_ptr<discord::APIClient> discordAPI, std::shared_ptr<const Authenticator> auth);

// "/htmx/isusernameunique" (POST, no guard): 200 when the form's "username" is free, 409 when taken.
http::Handler IsUsernameUnique(std::shared_ptr<pg::Pool> pool, zorv::Server& server);

}  // namespace handlers

// Compiled once, in signin.cpp, rather than again in every file that uses it.
extern template class zorvauth::Authenticator<db::User, jwt::PGTransaction>;
