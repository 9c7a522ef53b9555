#pragma once
// Assembly of the serving mode's HTTP server: the server from its settings, the
// authenticator, error page, logger, route table with guards, and middleware.

#include <memory>
#include <string>
#include <vector>

#include "internal/config/config.hpp"
#include "internal/db/models.hpp"
#include "internal/discord/client.hpp"
#include "internal/handlers/signin.hpp"
#include "internal/store/store.hpp"
#include "lib/jwt/pgtx.hpp"
#include "lib/trelk/logger.hpp"
#include "lib/zorv/server.hpp"
#include "lib/zorvauth/authenticator.hpp"
#include "pkg/embedfs/embedfs.hpp"
#include "platform/errors/errors.hpp"
#include "platform/http/fs.hpp"
#include "platform/pg/pg.hpp"

namespace velmora {

using Authenticator = handlers::Authenticator;

// Paths that skip both authentication and request logging.
const std::vector<std::string>& ignoredPaths();
// Paths refused from other sites whatever the method (other paths: only methods that change state).
const std::vector<std::string>& crossSiteAnyMethodPaths();

// The assembled server and the authenticator its routes and middleware refer to.
// The authenticator holds the server, so keeping `Auth` keeps both alive.
struct HttpServer {
    std::shared_ptr<zorv::Server> Server;
    std::shared_ptr<velmora::Authenticator> Auth;
};

// The ready server, not yet started. `files` is the static tree served under "/static/".
errors::Result<HttpServer> setupHttpServer(std::shared_ptr<const http::FileSystem> files, const config::Config& cfg,
                                           std::shared_ptr<trelk::Logger> logger, std::shared_ptr<pg::Pool> conn,
                                           std::shared_ptr<store::Store> sessions,
                                           std::shared_ptr<discord::APIClient> discordAPI);

// The authenticator over the pool, skipping `ignored`, bound as db::CurrentUser.
errors::Result<std::shared_ptr<velmora::Authenticator>> setupAuth(zorvauth::Config* cfg,
                                                                  std::shared_ptr<trelk::Logger> logger,
                                                                  std::shared_ptr<pg::Pool> conn,
                                                                  std::shared_ptr<zorv::Server> server,
                                                                  const std::vector<std::string>& ignored);

// The route table, in its fixed order.
errors::Status addRoutes(zorv::Server& server, std::shared_ptr<const http::FileSystem> files, const config::Config& cfg,
                         std::shared_ptr<pg::Pool> conn, std::shared_ptr<velmora::Authenticator> auth,
                         std::shared_ptr<store::Store> sessions, std::shared_ptr<discord::APIClient> discordAPI);

// Security headers, authentication, the HTMX-log flag, then the refusal of cross-site
// requests that could change state.
errors::Status addMiddleware(zorv::Server& server, velmora::Authenticator& auth, const config::Config& cfg);

// Stores the -htmxlog flag in every request's context.
zorv::Middleware htmxLogMiddleware(bool on);

}  // namespace velmora
