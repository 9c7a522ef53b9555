// The site's request path without the site: the server core, the
// authenticator over PostgreSQL and one route that only reads the current
// user ("/plain" skips authentication). Prints its address and two logged-in cookie headers, one
// of a login session ("cookie") and one of tokens from before sessions ("legacy-cookie", the
// path every logged-in request took before), then serves until SIGINT or SIGTERM.
//
//   DB_HOST DB_PORT DB_USER DB_PASSWORD DB_NAME   the database
//   BENCH_PORT                                    the port to listen on
//   BENCH_POOL                                    pool size (default 64)

#include "lib/zorv/server.hpp"

#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/db/models.hpp"
#include "lib/jwt/pgtx.hpp"
#include "lib/trelk/logger.hpp"
#include "lib/zorvauth/authenticator.hpp"
#include "platform/http/recorder.hpp"
#include "platform/pg/pg.hpp"

namespace {

// A variable that is set but empty counts as unset, so BENCH_POOL="" still gives the fallback
// "64". The result is a copy, which later changes to the environment do not touch.
std::string env(const char* name, const char* fallback = "") {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

// Returns the exit status as well as printing, so that main can end at any failed step with one
// return statement.
int fail(const errors::Error& err, const char* step) {
    std::fprintf(stderr, "%s: %s\n", step, err.Message().c_str());
    return 1;
}

}  // namespace

int main() {
    // The mask is set before the pool and the server exist, because threads inherit it from the
    // thread that creates them. A thread started earlier could take SIGINT with its default action
    // and end the process before sigwait sees it.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::string conninfo = fmt::format("host={} port={} user={} password={} dbname={} sslmode=disable", env("DB_HOST"),
                                       env("DB_PORT"), env("DB_USER"), env("DB_PASSWORD"), env("DB_NAME"));
    auto pool = pg::Pool::Open(conninfo, pg::PoolOptions{.MaxConns = std::atoi(env("BENCH_POOL", "64").c_str())});
    if (!pool) return fail(pool.error(), "pg.Open");
    auto ctx = context::Background();
    // The tables have to exist before the insert into users below. The first statement that fails
    // ends the run.
    for (const auto& m : db::Models()) {
        if (auto r = (*pool)->Exec(ctx, db::CreateTableSQL(m, true)); !r) return fail(r.error(), "create tables");
    }
    // Id 1 is the user that both the login and the legacy tokens below are issued for. ON CONFLICT
    // DO NOTHING lets a second run on the same database keep the row it finds.
    if (auto r = (*pool)->Exec(ctx,
                               "INSERT INTO users (id, username, created_at, discord_id) VALUES (1, 'bench', 0, '1') "
                               "ON CONFLICT DO NOTHING");
        !r) {
        return fail(r.error(), "insert user");
    }

    zorv::Config zc;
    zc.Port = std::strtoull(env("BENCH_PORT", "3000").c_str(), nullptr, 10);
    auto server = zorv::NewServer(&zc);
    if (!server) return fail(server.error(), "zorv.NewServer");
    trelk::Config lc;
    auto logger = trelk::NewLogger(&lc, trelk::StdoutWriter());
    if (!logger) return fail(logger.error(), "trelk.NewLogger");

    zorvauth::Config ac;
    ac.SecretKey = "bench-secret";
    ac.AccessTokenExpiry = 600;  // outlives the run: no refreshes
    // Used twice, for the authenticator and for the server. It ignores the error it is given, so
    // each page it makes has the same five-byte body.
    auto errorPage = [](const zorv::ZORVError&) -> errors::Result<std::shared_ptr<const zorv::ErrorPage>> {
        return zorv::MakeErrorPage([](const context::Context&, http::ResponseWriter& w) { return w.Write("error"); });
    };
    // The user is read through the transaction the callback is handed, not through a connection of
    // its own. The transactions and the plain database handle are both built on the one pool, so
    // BENCH_POOL is the setting that sizes them.
    auto auth = zorvauth::NewAuthenticator<db::User, jwt::PGTransaction>(
        &ac,
        [](const context::Context& c, jwt::PGTransaction& tx, std::int64_t id) {
            return db::GetUserByID(c, tx.Tx(), id);
        },
        *server, jwt::PGBeginTX(*pool), *logger, errorPage, jwt::PGDB(*pool));
    if (!auth) return fail(auth.error(), "zorvauth.NewAuthenticator");
    // The route below reads the user through db::CurrentUser, so the loader is bound before the
    // server starts.
    db::BindCurrentUser((*auth)->Loader());
    // Skips authentication: the ceiling of the server itself, without the database.
    if (auto st = (*auth)->IgnorePaths({"/plain"}); !st) return fail(st.error(), "IgnorePaths");
    // Comes before Login below, whose cookies are to be those of a login session.
    if (auto st = (*auth)->UseSessions({}); !st) return fail(st.error(), "UseSessions");

    // The first star opens the result, the second follows the pointer it holds.
    zorv::Server& s = **server;
    if (auto st = s.AddErrorPage(errorPage); !st) return fail(st.error(), "AddErrorPage");
    if (auto st = s.AddLogger(*logger); !st) return fail(st.error(), "AddLogger");
    // The body shows whether a request counted as logged in: the username if there is a user,
    // "anonymous" if not. "/plain" has no route of its own here.
    auto me = [](http::ResponseWriter& w, const http::Request& r) {
        auto user = db::CurrentUser(r.ctx);
        (void)w.Write(user ? user->Username : "anonymous");
    };
    if (auto st = s.AddRoutes({{.Path = "/", .Method = "GET", .Methods = {}, .Handler = me}}); !st) {
        return fail(st.error(), "AddRoutes");
    }
    if (auto st = s.AddMiddleware({(*auth)->Authenticate()}); !st) return fail(st.error(), "AddMiddleware");
    if (auto st = s.Start(context::WithTimeout(ctx, std::chrono::seconds(10)).first); !st) {
        return fail(st.error(), "Start");
    }
    // A successful Start is not taken as proof of readiness; the probe's outcome is checked as
    // well, before any address is printed.
    if (!s.IsReady()) return fail(errors::New("the server did not answer its readiness probe"), "Start");

    // Logs in without a network round trip: the recorder stands in for the response, and its
    // Set-Cookie fields are read back below. Login gets a user with just the ID filled in.
    http::ResponseRecorder w;
    db::User user;
    user.ID = 1;
    if (auto st = (*auth)->Login(w, http::NewRequest("GET", "/"), user, false); !st) return fail(st.error(), "Login");
    std::string cookie;
    for (const std::string& v : w.ResultHeader().Values("Set-Cookie")) {
        // Keeps the name and value and drops the attributes: "a=1; Path=/" and "b=2; Path=/"
        // become "a=1; b=2", the form of a Cookie request header. Without a semicolon find gives
        // npos, and substr keeps the whole value.
        cookie += (cookie.empty() ? "" : "; ") + v.substr(0, v.find(';'));
    }
    // These tokens come straight from the generator, without Login and so without a session.
    const jwt::TokenGenerator& gen = (*auth)->TokenGenerator();
    auto access = gen.NewAccess(1, false, false);
    auto refresh = gen.NewRefresh(1, false);
    if (!access || !refresh) return fail(errors::New("issuing tokens failed"), "legacy tokens");
    std::fprintf(stderr, "listening %s\nlegacy-cookie access=%s; refresh=%s\ncookie %s\n", s.Addr().c_str(),
                 access->Token.c_str(), refresh->Token.c_str(), cookie.c_str());

    // The main thread only waits here while the server works on others. Afterwards the server is
    // shut down before the pool is closed, since requests still being answered may need a
    // connection.
    int sig = 0;
    sigwait(&signals, &sig);
    (void)s.Shutdown(context::WithTimeout(ctx, std::chrono::seconds(10)).first);
    (void)(*pool)->Close();
    return 0;
}
