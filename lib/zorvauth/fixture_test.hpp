/*
 * Gives each test a complete site: a pool, uniquely named tables, a running server and an
 * authenticator wired into it. The Site constructor makes the tables, AddUser fills them, and
 * Start builds the authenticator and its routes, after which Request drives the site over HTTP.
 * LoginCookies skips HTTP and calls the authenticator directly for a token pair. The remaining
 * helpers read or alter the tables behind the server's back, so that a test can check what was
 * stored or set up a state without waiting for it.
 */
#pragma once
// A small site for the authenticator's tests: a real server on loopback, a
// real PostgreSQL (DB_* from scripts/test), a users table of its own and a
// revocation table of its own.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <cstdlib>
#include <map>
#include <string>

#include "lib/jwt/detail/jws.hpp"
#include "lib/jwt/pgtx.hpp"
#include "lib/trelk/logger.hpp"
#include "lib/zorv/server.hpp"
#include "lib/zorvauth/authenticator.hpp"
#include "platform/encoding/encoding.hpp"
#include "platform/http/client.hpp"
#include "platform/http/recorder.hpp"
#include "platform/pg/testing.hpp"
#include "tests/support/port.hpp"

namespace authtest {

// One row of the users table, as Loader reads it, and the model type that Auth is built with.
struct TestUser {
    std::int64_t ID = 0;
    std::string Name;
    std::int64_t GetID() const { return ID; }
};

using Auth = zorvauth::Authenticator<TestUser, jwt::PGTransaction>;

// An unset variable and an empty one both give "", so a null pointer never reaches the std::string
// constructor.
inline std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Port and password are parameters because the fault test points them at its own cluster, while
// host, user and database name still come from the environment. Values go in unquoted, so none may
// be empty or hold a space.
inline std::string conninfo(const std::string& port, const std::string& password) {
    return fmt::format("host={} port={} user={} password={} dbname={} sslmode=disable", env("DB_HOST"), port,
                       env("DB_USER"), password, env("DB_NAME"));
}

// This process's scratch database on the server of scripts/test.
inline std::string envConninfo() {
    // Throws because gtest's ASSERT macros work only in functions that return void.
    auto c = pg::testing::ScratchConnInfo();
    if (!c) throw std::runtime_error(c.error().Message());
    return *c;
}

using velmora::testing::FreePort;

// The process id keeps test processes that share a database apart, and the counter keeps names
// apart within a process. All prefixes share the counter: in process 4120 the first calls could
// give zauth_users_4120_0 and then zauth_revoked_4120_1.
inline std::string uniqueName(std::string_view prefix) {
    static std::atomic<int> n = 0;
    return fmt::format("{}_{}_{}", prefix, getpid(), n++);
}

// Whole seconds, the unit of the token's time claims.
inline std::int64_t nowUnix() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// The cookies a response sets, name to the whole Set-Cookie value.
inline std::map<std::string, std::string> setCookies(const http::ClientResponse& res) {
    std::map<std::string, std::string> out;
    // The attributes stay in the value so that tests can check them. If a name is set twice, the
    // later cookie replaces the earlier one.
    for (const std::string& v : res.header.Values("Set-Cookie")) out[v.substr(0, v.find('='))] = v;
    return out;
}

// Takes the text between the first '=' and the first ';'. In "access=abc; Path=/" these are at 6
// and 10, so the length is 10 - 6 - 1 = 3 and the result "abc". With no ';' the length becomes
// huge and substr stops at the end of the text.
inline std::string cookieValue(const std::string& setCookie) {
    auto eq = setCookie.find('=');
    return setCookie.substr(eq + 1, setCookie.find(';') - eq - 1);
}

// A token pair as a browser would send it. Header leaves out an empty token, giving "access=A;
// refresh=R", "refresh=R" or "", so a test can drop one cookie by clearing its field.
struct Cookies {
    std::string access, refresh;
    std::string Header() const {
        std::string h;
        if (!access.empty()) h += "access=" + access;
        if (!refresh.empty()) h += (h.empty() ? "" : "; ") + ("refresh=" + refresh);
        return h;
    }
};

// Handlers and the counting opener capture `this`, so a Site has to stay alive and in place while
// its server runs. Set withSessions first if needed, then call Start before anything that uses
// auth or base.
class Site {
  public:
    // Settings gives this key to the authenticator and ExpiredAccess signs with it, so the
    // hand-made token's signature matches the site's key.
    static constexpr const char* kSecret = "site-secret";

    // `conn` is the database's connection string; the site's tables get unique names.
    explicit Site(std::string conn) {
        auto p = pg::Pool::Open(conn);
        if (!p) throw std::runtime_error(p.error().Message());
        pool = *p;
        users = uniqueName("zauth_users");
        // Only the name is made here. The constructor creates the other two tables, and Settings
        // passes this name on as JWTTableName.
        revoked = uniqueName("zauth_revoked");
        sessions = uniqueName("zauth_sessions");
        // Both statements fit in one call because it binds no parameters; PostgreSQL refuses
        // several commands in a parameterised query.
        auto created = pool->Exec(context::Background(),
                                  fmt::format("CREATE TABLE {} (id BIGINT PRIMARY KEY, name TEXT NOT NULL); "
                                              "CREATE TABLE {} (id UUID PRIMARY KEY, user_id BIGINT NOT NULL, "
                                              "created_at BIGINT NOT NULL, last_seen_at BIGINT NOT NULL, "
                                              "user_agent VARCHAR NOT NULL, client_addr VARCHAR NOT NULL, "
                                              "revoked_at BIGINT, expires_at BIGINT NOT NULL, refresh_jti UUID NOT "
                                              "NULL, previous_jti UUID, rotated_at BIGINT)",
                                              users, sessions));
        if (!created) throw std::runtime_error(created.error().Message());
    }

    // The server goes first, since its handlers use the pool and the tables. It is null if Start
    // was not called or failed early. Results are dropped because a destructor has no caller to
    // report to, and IF EXISTS covers a revocation table that was never made.
    ~Site() {
        if (server) (void)server->Shutdown(context::WithTimeout(context::Background(), std::chrono::seconds(5)).first);
        auto ctx = context::Background();
        (void)pool->Exec(ctx, fmt::format("DROP TABLE IF EXISTS {}", users));
        (void)pool->Exec(ctx, fmt::format("DROP TABLE IF EXISTS {}", revoked));
        (void)pool->Exec(ctx, fmt::format("DROP TABLE IF EXISTS {}", sessions));
        (void)pool->Exec(ctx, fmt::format("DROP FUNCTION IF EXISTS cleanup_{}()", revoked));
        (void)pool->Close();
    }

    // A repeated id breaks the primary key and fails the test here.
    void AddUser(std::int64_t id, const std::string& name) {
        auto r = pool->Exec(context::Background(), fmt::format("INSERT INTO {} (id, name) VALUES ($1, $2)", users),
                            {id, name});
        ASSERT_TRUE(r) << r.error().Message();
    }

    // The returned function holds its own copy of the SQL, so it needs nothing from the Site
    // later.
    zorvauth::LoadFunc<TestUser, jwt::PGTransaction> Loader() {
        std::string sql = fmt::format("SELECT id, name FROM {} WHERE id = $1", users);
        return [sql](const context::Context&, jwt::PGTransaction& tx,
                     std::int64_t id) -> errors::Result<std::optional<TestUser>> {
            auto row = tx.Tx().QueryRow(sql, {id});
            if (!row) {
                // An unknown user is an empty optional, not an error, so callers can tell a
                // missing account from a failing database.
                if (pg::IsNoRows(row.error())) return std::nullopt;
                return errors::Fail(errors::Wrap(row.error(), "tx.Select"));
            }
            TestUser u;
            if (auto st = row->Scan(u.ID, u.Name); !st) return errors::Fail(st.error());
            return u;
        };
    }

    // An opener that counts the transactions it opens.
    jwt::BeginTX CountingOpener() {
        // Counts before opening, so a failed attempt is counted as well. Tests can compare
        // `opened` before and after a request to see whether it asked for a transaction.
        auto inner = jwt::PGBeginTX(pool);
        return [this, inner](const context::Context& ctx) {
            ++opened;
            return inner(ctx);
        };
    }

    // Built by hand and so not subject to ConfigFromEnv, which would refuse the empty TrustedHost.
    zorvauth::Config Settings() const {
        zorvauth::Config c;
        c.SecretKey = kSecret;
        c.TrustedHost = "";
        c.JWTTableName = revoked;
        return c;
    }

    // Builds the server with the test routes and the authenticator, and starts it.
    void Start(zorvauth::Config cfg, jwt::BeginTX opener = nullptr) {
        // Stored in the member first because the authenticator is given its address, and a local
        // copy would be gone once Start returns.
        settings = std::move(cfg);
        zorv::Config zc;
        zc.Port = FreePort();
        auto s = zorv::NewServer(&zc);
        ASSERT_TRUE(s) << s.error().Message();
        server = *s;
        trelk::Config lc;
        lc.LogLevel = trelk::Level::Debug;
        // Logs go to memory at debug level so that a test can search them for a message.
        log = std::make_shared<trelk::MemoryWriter>();
        auto l = trelk::NewLogger(&lc, log);
        ASSERT_TRUE(l);
        logger = *l;
        // With an opener of the test's own, CountingOpener is not used and `opened` stays at 0.
        auto a = zorvauth::NewAuthenticator<TestUser, jwt::PGTransaction>(
            &settings, Loader(), server, opener ? opener : CountingOpener(), logger, ErrorPage(), jwt::PGDB(pool));
        ASSERT_TRUE(a) << a.error().Message();
        auth = *a;
        ASSERT_TRUE(auth->IgnorePaths({"/static/skip"}));
        // The flag is read only here, so changing it after Start has no effect.
        if (withSessions) {
            zorvauth::SessionConfig sc;
            sc.Table = sessions;
            ASSERT_TRUE(auth->UseSessions(std::move(sc)));
        }
        ASSERT_TRUE(server->AddErrorPage(ErrorPage()));
        ASSERT_TRUE(server->AddLogger(logger));
        // Routes calls LoginReq and LogoutReq on auth at once, so auth must be set by now.
        ASSERT_TRUE(server->AddRoutes(Routes()));
        ASSERT_TRUE(server->AddMiddleware({auth->Authenticate()}));
        ASSERT_TRUE(server->Start(context::WithTimeout(context::Background(), std::chrono::seconds(10)).first));
        ASSERT_TRUE(server->IsReady());
        // Set last, from the address of the started server; Request builds its URLs on it.
        base = "http://" + server->Addr();
    }

    // Puts status and message in the body, for example "error page 503 Unable to start
    // transaction", so a test can compare the whole text. The inner function captures the text by
    // value because it runs after this one has returned.
    static zorv::ErrorPageFunc ErrorPage() {
        return [](const zorv::ZORVError& e) -> errors::Result<std::shared_ptr<const zorv::ErrorPage>> {
            std::string text = fmt::format("error page {} {}", e.StatusCode, e.Message);
            return zorv::MakeErrorPage(
                [text](const context::Context&, http::ResponseWriter& w) { return w.Write(text); });
        };
    }

    // Each handler answers with plain text that shows what the authenticator put in the request's
    // context.
    std::vector<zorv::Route> Routes() {
        auto who = [this](http::ResponseWriter& w, const http::Request& r) {
            // The model is dereferenced only when a user is present. A fresh login prints "alice
            // true", a stale one "alice false" and no login "anonymous".
            auto user = auth->CurrentModel(r.ctx);
            const auto* am = r.ctx.Value<zorvauth::AuthenticatedModel<TestUser>>(zorvauth::AuthenticatedModelKey());
            (void)w.Write(user ? fmt::format("{} {}", user->Name, am->fresh) : "anonymous");
        };
        auto session = [this](http::ResponseWriter& w, const http::Request& r) {
            auto sid = auth->CurrentSession(r.ctx);
            (void)w.Write(sid ? jwt::ToString(*sid) : "none");
        };
        auto named = [](std::string text) {
            return [text](http::ResponseWriter& w, const http::Request&) { (void)w.Write(text); };
        };
        // The handler owns the transaction: Logout works inside it, and Commit runs only if Logout
        // succeeded. "bye" comes after the commit, so a client that reads it knows the change is
        // stored.
        auto logout = [this](http::ResponseWriter& w, const http::Request& r) {
            auto [ctx, cancel] = context::WithTimeout(r.ctx, std::chrono::seconds(15));
            auto tx = pool->Begin(ctx);
            if (!tx) return http::Error(w, "Unable to start transaction", 503);
            jwt::PGTransaction ptx(std::move(*tx));
            if (auto st = auth->Logout(ptx, w, r); !st)
                return http::Error(w, "Logout failed: " + st.error().Message(), 500);
            if (auto st = ptx.Commit(); !st) return http::Error(w, "Logout failed", 500);
            (void)w.Write("bye");
            cancel();
        };
        return {
            {.Path = "/", .Method = "GET", .Methods = {}, .Handler = who},
            {.Path = "/session", .Method = "GET", .Methods = {}, .Handler = session},
            {.Path = "/private", .Method = "GET", .Methods = {}, .Handler = auth->LoginReq(named("private"))},
            {.Path = "/login", .Method = "GET", .Methods = {}, .Handler = auth->LogoutReq(named("login page"))},
            {.Path = "/logout", .Method = "POST", .Methods = {}, .Handler = auth->LoginReq(logout)},
        };
    }

    // Redirects are not followed, so tests see the redirect response itself with its cookies. A
    // transport failure marks the test as failed and returns a default response, which lets the
    // caller carry on.
    http::ClientResponse Request(const std::string& method, const std::string& path, const Cookies& c = {},
                                 const std::string& userAgent = "") const {
        http::Client client(http::ClientOptions{.timeout = std::chrono::seconds(20), .followRedirects = false});
        http::ClientRequest req;
        req.method = method;
        req.url = base + path;
        if (!c.Header().empty()) req.header.Set("Cookie", c.Header());
        if (!userAgent.empty()) req.header.Set("User-Agent", userAgent);
        auto res = client.Do(req);
        EXPECT_TRUE(res) << res.error().Message();
        return res ? *res : http::ClientResponse{};
    }

    // A pair issued as at login.
    Cookies LoginCookies(const TestUser& u, bool rememberMe, const std::string& userAgent = "") const {
        // The recorder stands in for a connection, so no login route is needed. Login's first
        // cookie is taken as access and its second as refresh; at() throws if either is missing.
        http::ResponseRecorder w;
        http::Request r = http::NewRequest("GET", "/");
        r.remoteAddr = "192.0.2.7:4242";
        if (!userAgent.empty()) r.header.Set("User-Agent", userAgent);
        auto st = auth->Login(w, r, u, rememberMe);
        EXPECT_TRUE(st);
        auto set = w.ResultHeader().Values("Set-Cookie");
        return Cookies{cookieValue(set.at(0)), cookieValue(set.at(1))};
    }

    // An access token of this site that expired a minute ago.
    std::string ExpiredAccess(std::int64_t sub) const {
        // With t = 10000 the token was issued at 9640 and expired at 9940: a life of 300 seconds,
        // the default five minutes, that ended 60 seconds ago.
        std::int64_t t = nowUnix();
        boost::json::object claims{{"iss", "localhost"}, {"scope", "access"},
                                   {"ttl", "exp"},       {"jti", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                                   {"iat", t - 360},     {"exp", t - 60},
                                   {"fresh", t - 60},    {"sub", sub}};
        return *jwt::detail::Sign("HS256", kSecret, R"({"alg":"HS256","typ":"JWT"})", boost::json::serialize(claims));
    }

    // The claims of a token text, unchecked.
    static boost::json::object Claims(const std::string& token) {
        // The payload lies between the two dots. In "aa.bbb.cc" they are at 2 and 6, so three
        // characters are taken from index 3.
        auto first = token.find('.');
        auto second = token.find('.', first + 1);
        return boost::json::parse(*encoding::Base64URLDecode(token.substr(first + 1, second - first - 1))).as_object();
    }

    // Opens its transaction straight from the pool, so the check does not change `opened`.
    errors::Result<jwt::AccessToken> ValidateAccess(const std::string& token) const {
        auto tx = jwt::PGBeginTX(pool)(context::Background());
        if (!tx) return errors::Fail(tx.error());
        return auth->TokenGenerator().ValidateAccess(tx->get(), token);
    }

    // `where` is pasted in as SQL, and the default counts every row. A failed query marks the test
    // as failed and gives -1, which no real count can equal.
    std::int64_t Revoked(const std::string& where = "TRUE") const {
        auto row =
            pool->QueryRow(context::Background(), fmt::format("SELECT count(*) FROM {} WHERE {}", revoked, where));
        EXPECT_TRUE(row) << row.error().Message();
        return row ? *row->Int64(0) : -1;
    }

    // One value of the sessions table, as text ("" for NULL or no row).
    std::string SessionValue(const std::string& sid, const std::string& column) const {
        // The cast to text lets one helper read columns of any type. The column name is pasted in
        // because a parameter can stand only for a value.
        auto r = pool->Exec(context::Background(),
                            fmt::format("SELECT {}::text FROM {} WHERE id = $1", column, sessions), {sid});
        EXPECT_TRUE(r) << r.error().Message();
        if (!r || r->Size() == 0 || (*r)[0].IsNull(0)) return "";
        return std::string((*r)[0].Text(0));
    }

    // Lets a test age or revoke a session without waiting, with SQL such as "last_seen_at = 0". An
    // unknown id changes no row and still passes.
    void SetSession(const std::string& sid, const std::string& assignments) const {
        auto r = pool->Exec(context::Background(), fmt::format("UPDATE {} SET {} WHERE id = $1", sessions, assignments),
                            {sid});
        ASSERT_TRUE(r) << r.error().Message();
    }

    std::shared_ptr<pg::Pool> pool;
    std::string users, revoked, sessions;
    // Off by default, so a plain Site runs without session tracking.
    bool withSessions = false;
    zorvauth::Config settings;
    std::shared_ptr<zorv::Server> server;
    std::shared_ptr<trelk::Logger> logger;
    std::shared_ptr<trelk::MemoryWriter> log;
    std::shared_ptr<Auth> auth;
    std::string base;
    // Atomic because requests may open transactions on server threads while the test reads the
    // count.
    std::atomic<int> opened = 0;
};

}  // namespace authtest
