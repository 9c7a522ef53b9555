#include "cmd/velmora/http.hpp"

#include <limits>
#include <utility>

#include "internal/handlers/account.hpp"
#include "internal/handlers/handlers.hpp"
#include "internal/handlers/security.hpp"
#include "internal/handlers/signin.hpp"
#include "internal/store/store.hpp"
#include "lib/metrics/metrics.hpp"
#include "pkg/contexts/contexts.hpp"
#include "platform/http/mux.hpp"

namespace velmora {

namespace {

// The site's requests carry forms at most; nothing it serves takes a larger body.
constexpr std::uint64_t kMaxFormBytes = 64 << 10;

zorv::Route route(std::string path, std::vector<zorv::Method> methods, http::Handler handler) {
    zorv::Route r;
    r.Path = std::move(path);
    r.Methods = std::move(methods);
    r.Handler = std::move(handler);
    r.MaxBodyBytes = kMaxFormBytes;
    return r;
}

}  // namespace

const std::vector<std::string>& ignoredPaths() {
    static const std::vector<std::string> paths = {"/static/css/output.css", "/static/favicon.ico"};
    return paths;
}

const std::vector<std::string>& crossSiteAnyMethodPaths() {
    // Logging out by a mere link would let any site end a visitor's session.
    static const std::vector<std::string> paths = {"/logout"};
    return paths;
}

errors::Result<std::shared_ptr<velmora::Authenticator>> setupAuth(zorvauth::Config* cfg,
                                                                  std::shared_ptr<trelk::Logger> logger,
                                                                  std::shared_ptr<pg::Pool> conn,
                                                                  std::shared_ptr<zorv::Server> server,
                                                                  const std::vector<std::string>& ignored) {
    if (!conn) return errors::Fail(errors::New("No Database provided"));
    zorvauth::LoadFunc<db::User, jwt::PGTransaction> load =
        [](const context::Context& ctx, jwt::PGTransaction& tx,
           std::int64_t id) -> errors::Result<std::optional<db::User>> {
        auto user = db::GetUserByID(ctx, tx.Tx(), id);
        // Marked as the token statements are, so that a lost connection is not taken for a bad token.
        if (!user && pg::IsConnectionError(user.error()))
            return errors::Fail(errors::WithPayload(user.error(), jwt::Unreachable{}));
        return user;
    };
    auto auth = zorvauth::NewAuthenticator<db::User, jwt::PGTransaction>(cfg, std::move(load), std::move(server),
                                                                         jwt::PGBeginTX(conn), std::move(logger),
                                                                         handlers::ErrorPage, jwt::PGDB(conn));
    if (!auth) return errors::Fail(errors::Wrap(auth.error(), "zorvauth.NewAuthenticator"));
    if (auto st = (*auth)->IgnorePaths(ignored); !st) return errors::Fail(st.error());
    zorvauth::SessionConfig sessions;
    sessions.ClientAddress = store::ClientAddress;  // as the redirect tracking reads it
    if (auto st = (*auth)->UseSessions(std::move(sessions)); !st) return errors::Fail(st.error());
    db::BindCurrentUser((*auth)->Loader());
    return auth;
}

errors::Status addRoutes(zorv::Server& server, std::shared_ptr<const http::FileSystem> files, const config::Config& cfg,
                         std::shared_ptr<pg::Pool> conn, std::shared_ptr<velmora::Authenticator> auth,
                         std::shared_ptr<store::Store> sessions, std::shared_ptr<discord::APIClient> discordAPI) {
    auto settings = std::make_shared<const config::Config>(cfg);
    // The authenticator holds the server, whose routes hold these handlers: they get a
    // pointer that does not own it, so that no cycle keeps both alive. The caller keeps it.
    std::shared_ptr<const velmora::Authenticator> authRef(std::shared_ptr<void>(), auth.get());
    const velmora::Authenticator& guard = *auth;
    std::vector<zorv::Route> routes = {
        route("/static/", {"GET"}, http::StripPrefix("/static/", handlers::StaticFS(std::move(files), server))),
        route("/", {"GET"}, handlers::Index(server)),
        route("/login", {"GET"}, guard.LogoutReq(handlers::Login(settings, sessions, server, discordAPI))),
        route("/auth/callback", {"GET"},
              guard.LogoutReq(handlers::Callback(sessions, server, settings, conn, authRef, discordAPI))),
        route("/register", {"GET", "POST"},
              guard.LogoutReq(handlers::Register(sessions, settings, server, conn, authRef))),
        route("/logout", {"GET", "POST"}, guard.LoginReq(handlers::Logout(conn, server, discordAPI, authRef))),
        route("/profile", {"GET"}, guard.LoginReq(handlers::Profile(conn, server, discordAPI, authRef))),
        route("/profile/sessions/revoke", {"POST"}, guard.LoginReq(handlers::RevokeSession(conn, server, authRef))),
        route("/profile/sessions/others", {"POST"},
              guard.LoginReq(handlers::RevokeOtherSessions(conn, server, authRef))),
        route("/account", {"GET", "POST"}, guard.LoginReq(handlers::Account(conn, server, discordAPI, authRef))),
        route("/about", {"GET"}, handlers::About()),
        route("/test", {"GET", "POST"}, handlers::Test(server)),
        route("/htmx/isusernameunique", {"POST"}, handlers::IsUsernameUnique(conn, server)),
    };
    if (auto st = server.AddRoutes(routes); !st) return errors::Fail(errors::Wrap(st.error(), "server.AddRoutes"));
    return {};
}

zorv::Middleware htmxLogMiddleware(bool on) {
    return [on](http::Handler next) -> http::Handler {
        return [on, next = std::move(next)](http::ResponseWriter& w, const http::Request& r) {
            next(w, r.WithContext(contexts::WithHTMXLog(r.ctx, on)));
        };
    };
}

errors::Status addMiddleware(zorv::Server& server, velmora::Authenticator& auth, const config::Config& cfg) {
    handlers::SecurityHeadersOptions headers;
    headers.HSTS = cfg.ZORVAuth->SSL;
    headers.SelfHostedAssets = cfg.ZORV->SelfHostedAssets;
    handlers::CrossSiteOptions crossSite;
    crossSite.TrustedHost = cfg.ZORVAuth->TrustedHost;
    crossSite.AnyMethodPaths = crossSiteAnyMethodPaths();
    server.SetEngineAnswerHeaders(handlers::EngineAnswerHeaders(headers));
    // Headers first, so that every answer carries them; the cross-site check after the
    // authenticator and the HTMX-log flag, so that its error page shows like any other.
    if (auto st = server.AddMiddleware({handlers::SecurityHeaders(headers), auth.Authenticate(),
                                        htmxLogMiddleware(cfg.Flags.HTMXLog),
                                        handlers::RefuseCrossSite(server, std::move(crossSite))});
        !st) {
        return errors::Fail(errors::Wrap(st.error(), "server.AddMiddleware"));
    }
    return {};
}

void addGauges(std::shared_ptr<zorv::Server> server, std::shared_ptr<pg::Pool> pool,
               std::shared_ptr<store::Store> sessions) {
    // Read when scraped. The server is held weakly: the gauges outlive it (they are the process's).
    std::weak_ptr<zorv::Server> site = server;
    auto stat = [pool](auto field) { return [pool, field] { return static_cast<double>(field(pool->Stats())); }; };
    auto count = [sessions](auto read) {
        return [sessions, read]() -> double {
            // The shared store is the database: a scrape must not wait long for it.
            context::ScopedCancel limit(context::WithTimeout(context::Background(), std::chrono::seconds(1)));
            auto n = read(*sessions, limit.ctx());
            return n ? static_cast<double>(*n) : std::numeric_limits<double>::quiet_NaN();
        };
    };
    metrics::AddGauges({
        {.Name = "velmora_http_open_connections",
         .Help = "Client connections open now",
         .Labels = {},
         .Read =
             [site] {
                 auto s = site.lock();
                 return s ? static_cast<double>(s->OpenConnections()) : 0.0;
             }},
        {.Name = "velmora_db_pool_max",
         .Help = "Connections the pool may open (DB_POOL_SIZE)",
         .Labels = {},
         .Read = [pool] { return static_cast<double>(pool->MaxConns()); }},
        {.Name = "velmora_db_pool_open",
         .Help = "Connections open, in use or idle",
         .Labels = {},
         .Read = stat([](const pg::PoolStats& s) { return s.Open; })},
        {.Name = "velmora_db_pool_in_use",
         .Help = "Connections in use by a request",
         .Labels = {},
         .Read = stat([](const pg::PoolStats& s) { return s.Open - s.Idle; })},
        {.Name = "velmora_db_pool_waiting",
         .Help = "Requests waiting for a free connection",
         .Labels = {},
         .Read = stat([](const pg::PoolStats& s) { return s.Waiting; })},
        {.Name = "velmora_db_pool_waits_total",
         .Help = "Times a request waited for a free connection",
         .Labels = {},
         .Read = stat([](const pg::PoolStats& s) { return s.Waits; }),
         .Counter = true},
        {.Name = "velmora_db_pool_wait_seconds_total",
         .Help = "Seconds requests spent waiting for a free connection",
         .Labels = {},
         .Read = stat([](const pg::PoolStats& s) { return std::chrono::duration<double>(s.WaitTime).count(); }),
         .Counter = true},
        {.Name = "velmora_store_entries",
         .Help = "Entries in the session store",
         .Labels = {{"kind", "registration_sessions"}},
         .Read = count([](store::Store& s, const context::Context& ctx) { return s.SessionCount(ctx); })},
        {.Name = "velmora_store_entries",
         .Help = "Entries in the session store",
         .Labels = {{"kind", "redirect_tracks"}},
         .Read = count([](store::Store& s, const context::Context& ctx) { return s.TrackCount(ctx); })},
    });
}

errors::Result<HttpServer> setupHttpServer(std::shared_ptr<const http::FileSystem> files, const config::Config& cfg,
                                           std::shared_ptr<trelk::Logger> logger, std::shared_ptr<pg::Pool> conn,
                                           std::shared_ptr<store::Store> sessions,
                                           std::shared_ptr<discord::APIClient> discordAPI) {
    if (!files) return errors::Fail(errors::New("No filesystem provided"));

    auto made = zorv::NewServer(cfg.ZORV.get());
    if (!made) return errors::Fail(errors::Wrap(made.error(), "zorv.NewServer"));
    std::shared_ptr<zorv::Server> server = *made;

    auto auth = setupAuth(cfg.ZORVAuth.get(), logger, conn, server, ignoredPaths());
    if (!auth) return errors::Fail(errors::Wrap(auth.error(), "setupAuth"));

    if (auto st = server->AddErrorPage(handlers::ErrorPage); !st) {
        return errors::Fail(errors::Wrap(st.error(), "httpServer.AddErrorPage"));
    }
    server->AddErrorModal(handlers::ErrorModalFor);
    server->SetReadinessCheck([conn](const context::Context& ctx) -> errors::Status {
        auto r = conn->Exec(ctx, "SELECT 1");
        if (!r) return errors::Fail(errors::Wrap(r.error(), "database"));
        return {};
    });
    if (auto st = server->AddLogger(logger); !st) return errors::Fail(errors::Wrap(st.error(), "httpServer.AddLogger"));
    if (auto st = server->LoggerIgnorePaths(ignoredPaths()); !st) {
        return errors::Fail(errors::Wrap(st.error(), "httpServer.LoggerIgnorePaths"));
    }
    // The authenticator and the log skip these files: nothing on their way waits.
    if (auto st = server->NeverWaitPaths(ignoredPaths()); !st) {
        return errors::Fail(errors::Wrap(st.error(), "httpServer.NeverWaitPaths"));
    }
    // Nor does anything on their way look at who asks: their answers are kept.
    if (auto st = server->PreparedAnswerPaths(ignoredPaths()); !st) {
        return errors::Fail(errors::Wrap(st.error(), "httpServer.PreparedAnswerPaths"));
    }
    addGauges(server, conn, sessions);
    if (auto st = addRoutes(*server, std::move(files), cfg, conn, *auth, std::move(sessions), std::move(discordAPI));
        !st) {
        return errors::Fail(errors::Wrap(st.error(), "addRoutes"));
    }
    if (auto st = addMiddleware(*server, **auth, cfg); !st) {
        return errors::Fail(errors::Wrap(st.error(), "addMiddleware"));
    }
    // Routes and middleware refer to the authenticator without owning it: requests in
    // flight hold it (and through it the server) until they return.
    server->SetOwner(*auth);
    return HttpServer{std::move(server), std::move(*auth)};
}

}  // namespace velmora
