#pragma once
// The authenticator: resolves the user of every request from the token
// cookies inside a transaction of its own, renews an expired access token
// from the refresh token, logs users in and out and guards routes.
//
// Generic over the user model (which offers GetID()) and the transaction type
// (a jwt::DBTransaction that the opener hands out).

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/cookies/cookies.hpp"
#include "lib/jwt/jwt.hpp"
#include "lib/trelk/logger.hpp"
#include "lib/zorv/server.hpp"
#include "lib/zorvauth/config.hpp"
#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"
#include "platform/http/http.hpp"

namespace zorvauth {

// Set to "1" in test runs: the revocation table is then neither created nor given its cleanup.
inline constexpr const char* kTestRunVariable = "ZORVAUTH_TEST_RUN";

template <class M>
concept Model = std::copy_constructible<M> && requires(const M& m) {
    { m.GetID() } -> std::convertible_to<std::int64_t>;
};

// Loads a user by id; no such user is std::nullopt without an error.
template <class M, class Tx>
using LoadFunc = std::function<errors::Result<std::optional<M>>(const context::Context&, Tx&, std::int64_t)>;

// The signed-in user of a request context, or none.
template <class M>
using ContextLoader = std::function<std::optional<M>(const context::Context&)>;

// What the middleware stores in the request context.
template <class M>
struct AuthenticatedModel {
    M model;
    std::int64_t fresh = 0;  // Unix seconds until which the login counts as recent
};

// Prints as "zorvauth context key authenticated-model".
const context::Key& AuthenticatedModelKey();

namespace detail {
// Checks every path; the first invalid one fails with "Invalid path: '<path>'".
errors::Status validatePaths(const std::vector<std::string>& paths);
bool testRun();
std::int64_t nowUnix();
}  // namespace detail

template <Model M, std::derived_from<jwt::DBTransaction> Tx>
class Authenticator {
  public:
    // Creates the authenticator, writing the defaults into `cfg`, testing the
    // database and setting up the revocation table.
    static errors::Result<std::shared_ptr<Authenticator>> New(
        Config* cfg, LoadFunc<M, Tx> load, std::shared_ptr<zorv::Server> server, jwt::BeginTX beginTx,
        std::shared_ptr<trelk::Logger> logger, zorv::ErrorPageFunc errorPage, std::shared_ptr<jwt::DB> db);

    // Replaces the list of request paths that skip authentication (exact match).
    errors::Status IgnorePaths(std::vector<std::string> paths);

    // The middleware for the server's chain.
    zorv::Middleware Authenticate();

    // Issues a fresh token pair as cookies.
    errors::Status Login(http::ResponseWriter& w, const http::Request& r, const M& model, bool rememberMe) const;
    // Revokes both tokens inside `tx` (the caller commits) and deletes their cookies.
    errors::Status Logout(Tx& tx, http::ResponseWriter& w, const http::Request& r) const;

    std::optional<M> CurrentModel(const context::Context& ctx) const;
    // A ContextLoader bound to this authenticator.
    ContextLoader<M> Loader() const;

    // Logged-in users only: others get 401 with the error page.
    http::Handler LoginReq(http::Handler next) const;
    // Logged-out users only: others are redirected (302) to LandingPage.
    http::Handler LogoutReq(http::Handler next) const;

    const jwt::TokenGenerator& TokenGenerator() const { return *tokenGenerator_; }

    const bool SSL;
    const std::string LandingPage;

  private:
    struct Identified {
        M model;
        std::int64_t fresh;
    };

    Authenticator(std::shared_ptr<const jwt::TokenGenerator> gen, LoadFunc<M, Tx> load, jwt::BeginTX beginTx,
                  std::shared_ptr<trelk::Logger> logger, std::shared_ptr<zorv::Server> server,
                  zorv::ErrorPageFunc errorPage, bool ssl, std::string landingPage)
        : SSL(ssl),
          LandingPage(std::move(landingPage)),
          tokenGenerator_(std::move(gen)),
          load_(std::move(load)),
          beginTx_(std::move(beginTx)),
          logger_(std::move(logger)),
          server_(std::move(server)),
          errorPage_(std::move(errorPage)) {}

    zorv::MiddlewareResult authenticate(http::ResponseWriter& w, const http::Request& r) const;
    errors::Result<Identified> identify(const context::Context& ctx, Tx& tx, http::ResponseWriter& w,
                                        const http::Request& r) const;
    errors::Result<M> loadUser(const context::Context& ctx, Tx& tx, std::int64_t id) const;
    errors::Result<M> refreshAuthTokens(const context::Context& ctx, Tx& tx, http::ResponseWriter& w,
                                        const http::Request& r, const jwt::RefreshToken& rt) const;
    bool authenticated(const http::Request& r) const;

    std::shared_ptr<const jwt::TokenGenerator> tokenGenerator_;
    LoadFunc<M, Tx> load_;
    jwt::BeginTX beginTx_;
    std::vector<std::string> ignoredPaths_;
    std::shared_ptr<trelk::Logger> logger_;
    std::shared_ptr<zorv::Server> server_;
    zorv::ErrorPageFunc errorPage_;
};

template <Model M, std::derived_from<jwt::DBTransaction> Tx>
errors::Result<std::shared_ptr<Authenticator<M, Tx>>> NewAuthenticator(
    Config* cfg, LoadFunc<M, Tx> load, std::shared_ptr<zorv::Server> server, jwt::BeginTX beginTx,
    std::shared_ptr<trelk::Logger> logger, zorv::ErrorPageFunc errorPage, std::shared_ptr<jwt::DB> db) {
    return Authenticator<M, Tx>::New(cfg, std::move(load), std::move(server), std::move(beginTx), std::move(logger),
                                     std::move(errorPage), std::move(db));
}

// ---- implementation ----

template <Model M, std::derived_from<jwt::DBTransaction> Tx>
errors::Result<std::shared_ptr<Authenticator<M, Tx>>> Authenticator<M, Tx>::New(
    Config* cfg, LoadFunc<M, Tx> load, std::shared_ptr<zorv::Server> server, jwt::BeginTX beginTx,
    std::shared_ptr<trelk::Logger> logger, zorv::ErrorPageFunc errorPage, std::shared_ptr<jwt::DB> db) {
    if (!load) return errors::Fail(errors::New("No function to load model supplied"));
    if (!server) return errors::Fail(errors::New("No zorv.Server provided"));
    if (!beginTx) return errors::Fail(errors::New("No beginTx function provided"));
    if (!logger) return errors::Fail(errors::New("No logger provided"));
    if (!errorPage) return errors::Fail(errors::New("No ErrorPage provided"));
    if (cfg == nullptr) return errors::Fail(errors::New("Config is required"));
    if (cfg->SecretKey.empty()) return errors::Fail(errors::New("SecretKey is required"));

    if (cfg->TrustedHost.empty()) {
        cfg->SSL = false;
        cfg->TrustedHost = "localhost";
    }
    if (cfg->AccessTokenExpiry == 0) cfg->AccessTokenExpiry = 5;
    if (cfg->RefreshTokenExpiry == 0) cfg->RefreshTokenExpiry = 1440;
    if (cfg->TokenFreshTime == 0) cfg->TokenFreshTime = 5;
    if (cfg->LandingPage.empty()) cfg->LandingPage = "/profile";
    if (cfg->DatabaseType.empty()) cfg->DatabaseType = "postgres";
    if (cfg->DatabaseVersion.empty()) cfg->DatabaseVersion = "15";

    if (!db) return errors::Fail(errors::New("No Database provided"));
    {
        auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::seconds(5));
        auto st = db->Ping(ctx);
        cancel();
        if (!st) return errors::Fail(errors::Wrap(st.error(), "database connection test failed"));
    }

    jwt::TableConfig table = jwt::DefaultTableConfig();
    if (!cfg->JWTTableName.empty()) table.TableName = cfg->JWTTableName;
    if (detail::testRun()) {
        table.AutoCreate = false;
        table.EnableAutoCleanup = false;
    }

    jwt::GeneratorConfig gc;
    gc.AccessExpireAfter = cfg->AccessTokenExpiry;
    gc.RefreshExpireAfter = cfg->RefreshTokenExpiry;
    gc.FreshExpireAfter = cfg->TokenFreshTime;
    gc.TrustedHost = cfg->TrustedHost;
    gc.SecretKey = cfg->SecretKey;
    gc.DB = std::move(db);
    gc.DBType = jwt::DatabaseType{cfg->DatabaseType, cfg->DatabaseVersion};
    gc.TableConfig = std::move(table);
    auto gen = jwt::CreateGenerator(std::move(gc), beginTx);
    if (!gen) return errors::Fail(errors::Wrap(gen.error(), "jwt.CreateGenerator"));

    return std::shared_ptr<Authenticator>(new Authenticator(std::move(*gen), std::move(load), std::move(beginTx),
                                                            std::move(logger), std::move(server), std::move(errorPage),
                                                            cfg->SSL, cfg->LandingPage));
}

template <Model M, std::derived_from<jwt::DBTransaction> Tx>
errors::Status Authenticator<M, Tx>::IgnorePaths(std::vector<std::string> paths) {
    if (auto st = detail::validatePaths(paths); !st) return st;
    ignoredPaths_ = std::move(paths);
    return {};
}

template <Model M, std::derived_from<jwt::DBTransaction> Tx>
zorv::Middleware Authenticator<M, Tx>::Authenticate() {
    return server_->NewMiddleware(
        [this](http::ResponseWriter& w, const http::Request& r) { return authenticate(w, r); });
}

template <Model M, std::derived_from<jwt::DBTransaction> Tx>
zorv::MiddlewareResult Authenticator<M, Tx>::authenticate(http::ResponseWriter& w, const http::Request& r) const {
    for (const std::string& p : ignoredPaths_) {
        if (p == r.url.path) return zorv::MiddlewareResult{};  // the incoming request, unchanged
    }
    auto [ctx, cancel] = context::WithTimeout(r.ctx, std::chrono::seconds(10));
    struct Cancel {
        context::CancelFunc& fn;
        ~Cancel() { fn(); }
    } cancelOnExit{cancel};

    auto opened = beginTx_(ctx);
    if (!opened) {
        return zorv::MiddlewareResult{std::nullopt, zorv::ZORVError{.StatusCode = 503,
                                                                    .Message = "Unable to start transaction",
                                                                    .Error = opened.error(),
                                                                    .Level = {},
                                                                    .RenderErrorPage = false}};
    }
    std::shared_ptr<jwt::DBTransaction> base = std::move(*opened);
    Tx* tx = dynamic_cast<Tx*>(base.get());
    if (tx == nullptr) {
        base->Rollback();
        return zorv::MiddlewareResult{std::nullopt, zorv::ZORVError{.StatusCode = 500,
                                                                    .Message = "Transaction type mismatch",
                                                                    .Error = errors::New("Transaction type mismatch"),
                                                                    .Level = {},
                                                                    .RenderErrorPage = false}};
    }

    auto who = identify(ctx, *tx, w, r);
    if (!who) {
        (void)tx->Rollback();
        logger_->Debug().Str("remote_addr", r.remoteAddr).Err(who.error()).Msg("Failed to authenticate user");
        return zorv::MiddlewareResult{};
    }
    (void)tx->Commit();
    return zorv::MiddlewareResult{
        r.WithContext(context::WithValue(r.ctx, AuthenticatedModelKey(),
                                         AuthenticatedModel<M>{std::move(who->model), who->fresh})),
        std::nullopt};
}

template <Model M, std::derived_from<jwt::DBTransaction> Tx>
errors::Result<typename Authenticator<M, Tx>::Identified> Authenticator<M, Tx>::identify(const context::Context& ctx,
                                                                                         Tx& tx,
                                                                                         http::ResponseWriter& w,
                                                                                         const http::Request& r) const {
    auto [access, refresh] = cookies::GetTokenCookies(r);
    if (access.empty() && refresh.empty()) return errors::Fail(errors::New("No token strings provided"));

    if (auto at = tokenGenerator_->ValidateAccess(&tx, access)) {
        auto user = loadUser(ctx, tx, at->SUB);
        if (!user) return errors::Fail(user.error());
        return Identified{std::move(*user), at->Fresh};
    }
    auto rt = tokenGenerator_->ValidateRefresh(&tx, refresh);
    if (!rt) return errors::Fail(errors::Wrap(rt.error(), "auth.tokenGenerator.ValidateRefresh"));
    auto user = refreshAuthTokens(ctx, tx, w, r, *rt);
    if (!user) return errors::Fail(errors::Wrap(user.error(), "auth.refreshAuthTokens"));
    // Identified by the refresh token: not a recent login.
    return Identified{std::move(*user), detail::nowUnix()};
}

template <Model M, std::derived_from<jwt::DBTransaction> Tx>
errors::Result<M> Authenticator<M, Tx>::loadUser(const context::Context& ctx, Tx& tx, std::int64_t id) const {
    auto user = load_(ctx, tx, id);
    if (!user) return errors::Fail(errors::Wrap(user.error(), "auth.load"));
    if (!*user) return errors::Fail(errors::New("no user matching JWT in database"));
    return std::move(**user);
}

template <Model M, std::derived_from<jwt::DBTransaction> Tx>
errors::Result<M> Authenticator<M, Tx>::refreshAuthTokens(const context::Context& ctx, Tx& tx, http::ResponseWriter& w,
                                                          const http::Request& r, const jwt::RefreshToken& rt) const {
    auto user = loadUser(ctx, tx, rt.SUB);
    if (!user) return user;
    bool rememberMe = rt.TTL == "exp";
    if (auto st = cookies::SetTokenCookies(w, r, *tokenGenerator_, user->GetID(), false, rememberMe, SSL); !st) {
        return errors::Fail(errors::Wrap(st.error(), "jwt.SetTokenCookies"));
    }
    if (auto st = rt.Revoke(&tx); !st) return errors::Fail(errors::Wrap(st.error(), "rT.Revoke"));
    return user;
}

template <Model M, std::derived_from<jwt::DBTransaction> Tx>
errors::Status Authenticator<M, Tx>::Login(http::ResponseWriter& w, const http::Request& r, const M& model,
                                           bool rememberMe) const {
    if (auto st = cookies::SetTokenCookies(w, r, *tokenGenerator_, model.GetID(), true, rememberMe, SSL); !st) {
        return errors::Fail(errors::Wrap(st.error(), "jwt.SetTokenCookies"));
    }
    return {};
}

template <Model M, std::derived_from<jwt::DBTransaction> Tx>
errors::Status Authenticator<M, Tx>::Logout(Tx& tx, http::ResponseWriter& w, const http::Request& r) const {
    auto [access, refresh] = cookies::GetTokenCookies(r);
    auto at = tokenGenerator_->ValidateAccess(&tx, access);
    if (!at) {
        return errors::Fail(errors::Wrap(errors::Wrap(at.error(), "tokenGenerator.ValidateAccess"), "auth.getTokens"));
    }
    auto rt = tokenGenerator_->ValidateRefresh(&tx, refresh);
    if (!rt) {
        return errors::Fail(errors::Wrap(errors::Wrap(rt.error(), "tokenGenerator.ValidateRefresh"), "auth.getTokens"));
    }
    if (auto st = at->Revoke(&tx); !st) return errors::Fail(errors::Wrap(st.error(), "aT.Revoke"));
    if (auto st = rt->Revoke(&tx); !st) return errors::Fail(errors::Wrap(st.error(), "rT.Revoke"));
    cookies::DeleteCookie(w, cookies::kAccess, "/");
    cookies::DeleteCookie(w, cookies::kRefresh, "/");
    return {};
}

template <Model M, std::derived_from<jwt::DBTransaction> Tx>
std::optional<M> Authenticator<M, Tx>::CurrentModel(const context::Context& ctx) const {
    if (const auto* am = ctx.template Value<AuthenticatedModel<M>>(AuthenticatedModelKey())) return am->model;
    return std::nullopt;
}

template <Model M, std::derived_from<jwt::DBTransaction> Tx>
ContextLoader<M> Authenticator<M, Tx>::Loader() const {
    return [](const context::Context& ctx) -> std::optional<M> {
        if (const auto* am = ctx.template Value<AuthenticatedModel<M>>(AuthenticatedModelKey())) return am->model;
        return std::nullopt;
    };
}

template <Model M, std::derived_from<jwt::DBTransaction> Tx>
bool Authenticator<M, Tx>::authenticated(const http::Request& r) const {
    return r.ctx.template Value<AuthenticatedModel<M>>(AuthenticatedModelKey()) != nullptr;
}

template <Model M, std::derived_from<jwt::DBTransaction> Tx>
http::Handler Authenticator<M, Tx>::LoginReq(http::Handler next) const {
    return [this, next = std::move(next)](http::ResponseWriter& w, const http::Request& r) {
        if (authenticated(r)) return next(w, r);
        auto st = server_->ThrowError(w, r,
                                      zorv::ZORVError{.StatusCode = 401,
                                                      .Message = "Please login to view this page",
                                                      .Error = errors::New("Login required"),
                                                      .Level = {},
                                                      .RenderErrorPage = true});
        if (!st) server_->ThrowFatal(w, st.error());
    };
}

template <Model M, std::derived_from<jwt::DBTransaction> Tx>
http::Handler Authenticator<M, Tx>::LogoutReq(http::Handler next) const {
    return [this, next = std::move(next)](http::ResponseWriter& w, const http::Request& r) {
        if (authenticated(r)) return http::Redirect(w, r, LandingPage, 302);
        next(w, r);
    };
}

}  // namespace zorvauth
