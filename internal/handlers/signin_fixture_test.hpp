#pragma once
// The sign-in road on a real site: the server core with the authenticator's
// middleware on a loopback port, the stand-in Discord in-process, this process's
// scratch database, and a browser that keeps cookies.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/db/models.hpp"
#include "internal/discord/client.hpp"
#include "internal/handlers/fixture_test.hpp"
#include "internal/handlers/handlers.hpp"
#include "internal/handlers/signin.hpp"
#include "internal/store/store.hpp"
#include "lib/jwt/pgtx.hpp"
#include "lib/trelk/logger.hpp"
#include "platform/http/client.hpp"
#include "platform/http/form.hpp"
#include "platform/pg/testing.hpp"
#include "tests/fakes/discord/fake_discord.hpp"

namespace signintest {

inline constexpr const char* kUserAgent = "signin-test/1.0";

// One Set-Cookie value taken apart.
struct SetCookie {
    std::string name, value, attributes;  // attributes: everything after the first ";"
    // A case-sensitive substring search, so the attribute has to be spelled as the server writes
    // it.
    bool Has(std::string_view attribute) const { return attributes.find(attribute) != std::string::npos; }
    // Both signs are needed: a cookie merely set to an empty value stays in the jar.
    bool Deletes() const { return value.empty() && Has("Max-Age=0"); }
};

// Keyed by name, so when one response sets a cookie twice the later header wins.
inline std::map<std::string, SetCookie> setCookies(const http::ClientResponse& res) {
    std::map<std::string, SetCookie> out;
    for (const std::string& v : res.header.Values("Set-Cookie")) {
        auto eq = v.find('=');
        auto semi = v.find(';');
        // For "a=b; Path=/" eq is 1 and semi is 3: the name is "a", the value has 3 - 1 - 1 = 1
        // character, "b", and the attributes are "; Path=/", leading semicolon included. Without a
        // semicolon the length of the text stands in for semi. Since the first "=" splits, a value
        // may itself contain "=".
        SetCookie c{v.substr(0, eq), v.substr(eq + 1, (semi == std::string::npos ? v.size() : semi) - eq - 1),
                    semi == std::string::npos ? "" : v.substr(semi)};
        out[c.name] = c;
    }
    return out;
}

// A query parameter of a URL, decoded.
inline std::string queryParam(const std::string& url, const std::string& key) {
    // A URL without a query and a query without the key both give an empty string, which a caller
    // cannot tell from a parameter that is present but empty.
    auto q = url.find('?');
    if (q == std::string::npos) return "";
    auto values = http::ParseQuery(url.substr(q + 1));
    auto it = values.find(key);
    return it == values.end() ? "" : it->second;
}

// Keeps the cookies the site sets, and sends them back.
class Browser {
  public:
    explicit Browser(std::string base, std::string userAgent = kUserAgent)
        : base_(std::move(base)), userAgent_(std::move(userAgent)) {}

    // Sends one request and returns the answer as it came, redirects included. A transport failure
    // fails the test and returns an empty response, so the test runs on to its own checks.
    http::ClientResponse Do(const std::string& method, const std::string& target,
                            const std::multimap<std::string, std::string>& form = {},
                            const std::map<std::string, std::string>& headers = {}) {
        // Each request gets a new client, so what carries over from one to the next is the jar
        // alone.
        http::Client client(http::ClientOptions{.timeout = std::chrono::seconds(30), .followRedirects = false});
        http::ClientRequest req;
        req.method = method;
        // A Location from a redirect is absolute and is used as it stands; a path such as "/login"
        // gets base_ in front.
        req.url = target.starts_with("http") ? target : base_ + target;
        req.header.Set("User-Agent", userAgent_);
        const bool ours = !target.starts_with("http") || target.starts_with(base_);
        std::string cookie;
        for (const auto& [name, value] : jar) cookie += (cookie.empty() ? "" : "; ") + name + "=" + value;
        if (ours && !cookie.empty()) req.header.Set("Cookie", cookie);
        // These come after User-Agent and Cookie, so a test can replace either for a single
        // request.
        for (const auto& [k, v] : headers) req.header.Set(k, v);
        if (method == "POST") {
            req.header.Set("Content-Type", "application/x-www-form-urlencoded");
            req.body = http::EncodeQuery(form);
        }
        auto res = client.Do(req);
        // The text after << is evaluated on failure only, so error() is not called on a good
        // result.
        EXPECT_TRUE(res) << res.error().Message();
        if (!res) return {};
        if (ours) {
            for (const auto& [name, c] : setCookies(*res)) {
                if (c.Deletes()) {
                    jar.erase(name);
                } else {
                    jar[name] = c.value;
                }
            }
        }
        return *res;
    }

    // Public so that tests can plant, copy or drop cookies, for instance to replay an old
    // "oauth_uak". It holds names and values alone: path and expiry are not applied, and a cookie
    // stays until the site deletes it or the test does.
    std::map<std::string, std::string> jar;

  private:
    std::string base_;
    std::string userAgent_;
};

struct SiteOptions {
    // The handlers get a pool of their own through a relay that a test can stop; the
    // authenticator keeps the direct one, so requests still reach the handlers.
    bool relayHandlerPool = false;
    std::chrono::milliseconds discordTimeout{2000};
    // The sign-in limits; by default far above what the tests of other things need.
    std::int64_t signInRate = 6000, signInBurst = 10000, exchangeRate = 1000;
};

// Building a Site empties the tables of the scratch database, so two of them must not be in use at
// once in one process.
class Site {
  public:
    explicit Site(SiteOptions opts = {}) {
        ::setenv("NO_COLOR", "1", 1);
        auto p = pg::testing::ScratchPool();
        if (!p) throw std::runtime_error(p.error().Message());
        pool = *p;
        resetTables();

        // Without the relay both names share one pool; the destructor compares them to decide
        // whether there is a second one to close.
        handlerPool = pool;
        if (opts.relayHandlerPool) {
            auto settings = pg::testing::SettingsFromEnv();
            if (!settings) throw std::runtime_error(settings.error().Message());
            auto relay =
                pg::testing::Relay::Start(settings->Host, static_cast<std::uint16_t>(std::stoi(settings->Port)));
            if (!relay) throw std::runtime_error(relay.error().Message());
            dbRelay = std::move(*relay);
            auto db = pg::testing::ScratchDatabase();
            // The same scratch database under the relay's port, so rows committed through one pool
            // are visible through the other.
            auto rp = pg::Pool::Open(pg::testing::ConnInfo(*settings, *db, std::to_string(dbRelay->Port())));
            if (!rp) throw std::runtime_error(rp.error().Message());
            handlerPool = *rp;
        }

        auto f = fakediscord::Server::Start({});
        if (!f) throw std::runtime_error(f.error().Message());
        fake = std::move(*f);

        trelk::Config logCfg;
        // Debug keeps the lower levels in the captured log as well, so tests can search it for any
        // message the site writes.
        logCfg.LogLevel = trelk::Level::Debug;
        logCfg.LogOutput = "console";
        auto logger = trelk::NewLogger(&logCfg, log);
        if (!logger) throw std::runtime_error(logger.error().Message());

        zorvCfg.Host = "127.0.0.1";
        // The port is picked before the server starts because base, the trusted host and the API
        // client are all derived from it.
        zorvCfg.Port = velmora::testing::FreePort();
        zorvCfg.ErrorDetails = true;  // the tests read the failures off the pages
        auto s = zorv::NewServer(&zorvCfg);
        if (!s) throw std::runtime_error(s.error().Message());
        server = *s;
        host = fmt::format("127.0.0.1:{}", zorvCfg.Port);
        base = "http://" + host;

        cfg = std::make_shared<config::Config>();
        cfg->ZORVAuth = std::make_shared<zorvauth::Config>();
        cfg->ZORVAuth->SecretKey = "signin-test-secret";
        cfg->ZORVAuth->TrustedHost = host;
        cfg->ZORVAuth->LandingPage = "/profile";
        cfg->OAuth = std::make_shared<oauth::Config>(oauth::Config{"signin-test-state-key"});
        cfg->OAuth->SignInRate = opts.signInRate;
        cfg->OAuth->SignInBurst = opts.signInBurst;
        cfg->OAuth->ExchangeRate = opts.exchangeRate;
        cfg->Discord = std::make_shared<discord::Config>();
        cfg->Discord->ClientID = "fake-client-id";
        cfg->Discord->ClientSecret = "fake-client-secret";
        cfg->Discord->RedirectPath = "auth/callback";
        cfg->Discord->APIURL = fake->URL();
        cfg->Discord->WebURL = fake->URL();

        discord::ClientOptions clientOpts;
        clientOpts.requestTimeout = opts.discordTimeout;
        auto api = discord::NewAPIClient(cfg->Discord, *logger, base, clientOpts);
        if (!api) throw std::runtime_error(api.error().Message());
        discordAPI = *api;

        store = store::NewStore();

        // Reads the user in the transaction the authenticator passes in, rather than opening
        // another one on the pool.
        auto load = [](const context::Context& ctx, jwt::PGTransaction& tx, std::int64_t id) {
            return db::GetUserByID(ctx, tx.Tx(), id);
        };
        auto a = zorvauth::NewAuthenticator<db::User, jwt::PGTransaction>(
            cfg->ZORVAuth.get(), load, server, jwt::PGBeginTX(pool), *logger, handlers::ErrorPage, jwt::PGDB(pool));
        if (!a) throw std::runtime_error(a.error().Message());
        auth = *a;

        check(server->AddLogger(*logger));
        check(server->AddErrorPage(handlers::ErrorPage));
        // routes() dereferences server and takes auth, store and discordAPI as they are at this
        // moment, so all of them must be set by now.
        check(server->AddRoutes(routes()));
        check(server->AddMiddleware({auth->Authenticate()}));
        // The ten seconds bound the start alone. The context is cancelled as soon as Start
        // returns, so the running server must not depend on it.
        auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::seconds(10));
        check(server->Start(ctx));
        cancel();
        if (!server->IsReady()) throw std::runtime_error("server did not become ready");
    }

    ~Site() {
        auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::seconds(5));
        (void)server->Shutdown(ctx);
        cancel();
        store->Stop();
        fake->Stop();
        // Closes the relay's pool only; the scratch pool is left open.
        if (handlerPool != pool) (void)handlerPool->Close();
    }

    // Each browser starts with an empty jar, so several on one Site act as separate visitors.
    Browser NewBrowser(std::string userAgent = kUserAgent) const { return Browser(base, std::move(userAgent)); }

    // Login, Discord's authorisation page (which sends the default user straight
    // back) and the callback. Returns the callback's answer.
    // `user` picks a Discord user of the stand-in other than its default one.
    http::ClientResponse SignIn(Browser& b, const std::string& referer = "", const std::string& user = "") {
        std::map<std::string, std::string> headers;
        if (!referer.empty()) headers["Referer"] = referer;
        auto login = b.Do("GET", "/login", {}, headers);
        EXPECT_EQ(login.status, 303);
        std::string at = login.header.Get("Location");
        // The Location already has a query with the state in it, so a further parameter is joined
        // with "&".
        if (!user.empty()) at += "&user=" + http::QueryEscape(user);
        auto authorize = b.Do("GET", at);
        EXPECT_EQ(authorize.status, 302) << authorize.body;
        const std::string back = authorize.header.Get("Location");
        return b.Do("GET", fmt::format("/auth/callback?code={}&state={}", http::QueryEscape(queryParam(back, "code")),
                                       http::QueryEscape(queryParam(back, "state"))));
    }

    // A user that has registered before, with a stored Discord token.
    db::User AddUser(const std::string& discordID, const std::string& username) {
        // User and token go into one transaction that is committed before returning, so the site's
        // own connections see both or neither.
        auto tx = pool->Begin(context::Background());
        EXPECT_TRUE(tx);
        discord::User du;
        du.ID = discordID;
        du.Username = username;
        auto user = db::CreateUser(context::Background(), *tx, &du, username);
        EXPECT_TRUE(user) << user.error().Message();
        // The access token contains the Discord id, so a test can tell whose token it is looking
        // at, and whether a sign-in has replaced it.
        discord::Token token{.AccessToken = "stored-" + discordID,
                             .TokenType = "Bearer",
                             .ExpiresIn = 3600,
                             .RefreshToken = "stored-refresh",
                             .Scope = "identify"};
        EXPECT_TRUE(user->UpdateDiscordToken(context::Background(), *tx, &token));
        EXPECT_TRUE(tx->Commit());
        return *user;
    }

    // The first column must be an integer. A failed query fails the test and gives -1, which no
    // count can equal.
    std::int64_t Count(const std::string& sql) const {
        auto row = pool->QueryRow(context::Background(), sql);
        EXPECT_TRUE(row) << row.error().Message();
        return row ? *row->Int64(0) : -1;
    }

    // A missing row and a failed query both give nullopt.
    std::optional<db::DiscordToken> StoredToken(const std::string& discordID) const {
        auto row = pool->QueryRow(context::Background(),
                                  "SELECT discord_id, access_token, refresh_token, expires_at, scope, token_type "
                                  "FROM discord_tokens WHERE discord_id = $1",
                                  {discordID});
        if (!row) return std::nullopt;
        db::DiscordToken t;
        // Scan fills its arguments in the order of the SELECT list, so the two have to be changed
        // together.
        EXPECT_TRUE(row->Scan(t.DiscordID, t.AccessToken, t.RefreshToken, t.ExpiresAt, t.Scope, t.TokenType));
        return t;
    }

    std::string Log() const { return log->String(); }

    std::shared_ptr<pg::Pool> pool;
    std::shared_ptr<pg::Pool> handlerPool;
    // Empty unless relayHandlerPool is set; a test stops it to cut the handlers off from the
    // database.
    std::unique_ptr<pg::testing::Relay> dbRelay;
    std::unique_ptr<fakediscord::Server> fake;
    std::shared_ptr<trelk::MemoryWriter> log = std::make_shared<trelk::MemoryWriter>();
    zorv::Config zorvCfg;
    std::shared_ptr<zorv::Server> server;
    std::shared_ptr<config::Config> cfg;
    std::shared_ptr<discord::APIClient> discordAPI;
    std::shared_ptr<store::Store> store;
    std::shared_ptr<handlers::Authenticator> auth;
    std::string host, base;

  private:
    // Setup failures are thrown because gtest's ASSERT macros cannot be used in a constructor.
    static void check(const errors::Status& s) {
        if (!s) throw std::runtime_error(s.error().Message());
    }

    // Creates the tables, empties them, then creates the indexes; the TRUNCATE in the middle needs
    // both tables to exist.
    void resetTables() {
        auto ctx = context::Background();
        for (const db::Model& m : db::Models()) {
            auto r = pool->Exec(ctx, db::CreateTableSQL(m, true));
            if (!r) throw std::runtime_error(r.error().Message());
        }
        // Both tables are named in one statement, as PostgreSQL refuses to truncate a table that
        // another one references unless that one is listed too. RESTART IDENTITY resets the
        // sequences, so generated ids start over for each Site.
        auto r = pool->Exec(ctx, "TRUNCATE users, discord_tokens RESTART IDENTITY");
        if (!r) throw std::runtime_error(r.error().Message());
        for (const db::Model& m : db::Models()) {
            // A model without indexes yields empty SQL, and there is nothing to execute for it.
            if (db::CreateIndexSQL(m).empty()) continue;
            if (auto made = pool->Exec(ctx, db::CreateIndexSQL(m)); !made) {
                throw std::runtime_error(made.error().Message());
            }
        }
    }

    // As the site wires them: the authenticator holds the server, whose routes hold the
    // handlers, so these get a pointer that does not own it. An owning one closes a cycle
    // that keeps the server, and so its listening thread, unjoined past the test.
    std::vector<zorv::Route> routes() {
        // An aliasing shared_ptr with an empty owner: it points at the authenticator but keeps
        // nothing alive, so it is valid just as long as the member auth. ~Site keeps to that by
        // shutting the server down before the members are destroyed.
        std::shared_ptr<handlers::Authenticator> authRef(std::shared_ptr<void>(), auth.get());
        // Shows which user the site recognises from a browser's cookies. It captures this, so the
        // Site has to outlive the server's last request.
        auto whoami = [this](http::ResponseWriter& w, const http::Request& r) {
            auto user = auth->CurrentModel(r.ctx);
            (void)w.Write(user ? user->Username : "anonymous");
        };
        // Each entry names its methods in one of two fields and leaves the other empty: Method for
        // a single one, Methods for several.
        return {
            {.Path = "/", .Method = "GET", .Methods = {}, .Handler = handlers::Index(*server)},
            {.Path = "/whoami", .Method = "GET", .Methods = {}, .Handler = whoami},
            {.Path = "/login",
             .Method = "GET",
             .Methods = {},
             .Handler = auth->LogoutReq(handlers::Login(cfg, store, *server, discordAPI))},
            {.Path = "/auth/callback",
             .Method = "GET",
             .Methods = {},
             .Handler = auth->LogoutReq(handlers::Callback(store, *server, cfg, handlerPool, authRef, discordAPI))},
            {.Path = "/register",
             .Method = "",
             .Methods = {"GET", "POST"},
             .Handler = auth->LogoutReq(handlers::Register(store, cfg, *server, handlerPool, authRef))},
            {.Path = "/logout",
             .Method = "",
             .Methods = {"GET", "POST"},
             .Handler = auth->LoginReq(handlers::Logout(handlerPool, *server, discordAPI, authRef))},
            {.Path = "/htmx/isusernameunique",
             .Method = "POST",
             .Methods = {},
             .Handler = handlers::IsUsernameUnique(handlerPool, *server)},
        };
    }
};

}  // namespace signintest
