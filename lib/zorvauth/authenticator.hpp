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
#include "lib/metrics/metrics.hpp"
#include "lib/trelk/logger.hpp"
#include "lib/zorv/server.hpp"
#include "lib/zorvauth/config.hpp"
#include "lib/zorvauth/sessions.hpp"
#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"
#include "platform/http/http.hpp"
#include "platform/http/recorder.hpp"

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
    std::int64_t fresh = 0;            // Unix seconds until which the login counts as recent
    std::optional<jwt::UUID> session;  // the login session; none for tokens from before sessions
};

// Login sessions in the database (see sessions.hpp).
struct SessionConfig {
    std::string Table = std::string(kDefaultSessionsTable);
    // A refresh token presented again within this time after it was rotated gets the
    // pair its first use was given (tabs that wake together); later it ends the session.
    std::chrono::seconds Grace{10};
    // Last seen is written at most this often per session.
    std::chrono::seconds TouchEvery{60};
    // The client address recorded at login; the remote address's host when empty.
    std::function<std::string(const http::Request&)> ClientAddress;
};

// Prints as "zorvauth context key authenticated-model".
const context::Key& AuthenticatedModelKey();

namespace detail {
// Checks every path; the first invalid one fails with "Invalid path: '<path>'".
errors::Status validatePaths(const std::vector<std::string>& paths);
bool testRun();
std::int64_t nowUnix();
std::string remoteHost(const http::Request& r);
// Takes the token pair set on this response back out: the pair was not committed.
void dropTokenCookies(http::ResponseWriter& w);
// The database did not answer: out of reach, or not within the request's deadline (a lock,
// a stall, a pool with no free connection). Unlike a bad token, it says nothing about who asks.
bool databaseDown(const errors::Error& err);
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

    // Records logins as sessions from now on: tokens then carry the session's id, a
    // refresh rotates the session's refresh token, and a revoked session's tokens stop
    // working. Tokens without a session id stay valid and become a session of their own
    // at their next refresh. Call during start-up, before serving.
    errors::Status UseSessions(SessionConfig cfg);
    bool SessionsEnabled() const { return sessions_.has_value(); }

    // The login session of the request, when it has one.
    std::optional<jwt::UUID> CurrentSession(const context::Context& ctx) const;
    // The user's active sessions, most recently seen first.
    errors::Result<std::vector<Session>> ListSessions(Tx& tx, std::int64_t userID) const;
    // Ends one session of the user; false when it was not an active one of theirs.
    errors::Result<bool> RevokeSession(Tx& tx, std::int64_t userID, const jwt::UUID& sid) const;
    // Ends every session of the user but `keep`; how many ended.
    errors::Result<std::int64_t> RevokeOtherSessions(Tx& tx, std::int64_t userID,
                                                     const std::optional<jwt::UUID>& keep) const;
    // Removes every session row of the user (account deletion).
    errors::Status DeleteSessions(Tx& tx, std::int64_t userID) const;

    // The middleware for the server's chain.
    zorv::Middleware Authenticate();

    // Issues a fresh token pair as cookies.
    errors::Status Login(http::ResponseWriter& w, const http::Request& r, const M& model, bool rememberMe) const;
    // Revokes the access token, its login session and (when it still validates) the refresh
    // token inside `tx` (the caller commits), and deletes both cookies.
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
        std::optional<jwt::UUID> session;
        bool refreshed = false;  // a new pair was issued from the refresh token
    };
    struct Sessions {
        SessionConfig cfg;
        SessionTable table;
    };
    // A failure after which the transaction must still be committed (a revocation).
    struct CommitAnyway {};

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
    // 503 with the error page: the database did not answer, so nobody can be identified.
    zorv::MiddlewareResult unavailable(const errors::Error& err) const;
    errors::Result<Identified> identify(const context::Context& ctx, Tx& tx, http::ResponseWriter& w,
                                        const http::Request& r) const;
    errors::Result<M> loadUser(const context::Context& ctx, Tx& tx, std::int64_t id) const;
    // Sets a new token pair for `user` and revokes the refresh token that was used;
    // `started` receives the session a login from before sessions is moved into.
    errors::Status refreshAuthTokens(Tx& tx, http::ResponseWriter& w, const http::Request& r,
                                     const jwt::RefreshToken& rt, const M& user,
                                     std::optional<jwt::UUID>& started) const;
    errors::Result<Identified> identifyBySession(const context::Context& ctx, Tx& tx, const jwt::AccessToken& at) const;
    errors::Result<Identified> rotateSession(const context::Context& ctx, Tx& tx, http::ResponseWriter& w,
                                             const jwt::RefreshToken& rt) const;
    // A new session row for `userID` and the pair that starts it, set as cookies.
    errors::Result<jwt::UUID> startSession(Tx& tx, http::ResponseWriter& w, const http::Request& r, std::int64_t userID,
                                           bool fresh, bool rememberMe) const;
    const Sessions& sessions() const { return *sessions_; }
    bool authenticated(const http::Request& r) const;

    std::shared_ptr<const jwt::TokenGenerator> tokenGenerator_;
    LoadFunc<M, Tx> load_;
    jwt::BeginTX beginTx_;
    std::vector<std::string> ignoredPaths_;
    std::shared_ptr<trelk::Logger> logger_;
    std::shared_ptr<zorv::Server> server_;
    zorv::ErrorPageFunc errorPage_;
    std::optional<Sessions> sessions_;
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
        context::ScopedCancel deadline(context::WithTimeout(context::Background(), std::chrono::seconds(5)));
        auto st = db->Ping(deadline.ctx());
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
errors::Status Authenticator<M, Tx>::UseSessions(SessionConfig cfg) {
    if (cfg.Table.empty()) return errors::Fail(errors::New("sessions table name is empty"));
    if (cfg.Grace < std::chrono::seconds(0) || cfg.Grace > std::chrono::seconds(60)) {
        return errors::Fail(errors::New("refresh grace window must be between 0 and 60 seconds"));
    }
    if (!cfg.ClientAddress) cfg.ClientAddress = detail::remoteHost;
    SessionTable table(cfg.Table, tokenGenerator_->GetTableConfig().TableName);
    sessions_.emplace(Sessions{std::move(cfg), std::move(table)});
    return {};
}

template <Model M, std::derived_from<jwt::DBTransaction> Tx>
std::optional<jwt::UUID> Authenticator<M, Tx>::CurrentSession(const context::Context& ctx) const {
    if (const auto* am = ctx.template Value<AuthenticatedModel<M>>(AuthenticatedModelKey())) return am->session;
    return std::nullopt;
}

template <Model M, std::derived_from<jwt::DBTransaction> Tx>
errors::Result<std::vector<Session>> Authenticator<M, Tx>::ListSessions(Tx& tx, std::int64_t userID) const {
    if (!sessions_) return std::vector<Session>{};
    return sessions().table.List(tx, userID, detail::nowUnix());
}

template <Model M, std::derived_from<jwt::DBTransaction> Tx>
errors::Result<bool> Authenticator<M, Tx>::RevokeSession(Tx& tx, std::int64_t userID, const jwt::UUID& sid) const {
    if (!sessions_) return false;
    return sessions().table.Revoke(tx, userID, sid, detail::nowUnix());
}

template <Model M, std::derived_from<jwt::DBTransaction> Tx>
errors::Result<std::int64_t> Authenticator<M, Tx>::RevokeOtherSessions(Tx& tx, std::int64_t userID,
                                                                       const std::optional<jwt::UUID>& keep) const {
    if (!sessions_) return 0;
    return sessions().table.RevokeOthers(tx, userID, keep, detail::nowUnix());
}

template <Model M, std::derived_from<jwt::DBTransaction> Tx>
errors::Status Authenticator<M, Tx>::DeleteSessions(Tx& tx, std::int64_t userID) const {
    if (!sessions_) return {};
    return sessions().table.DeleteAll(tx, userID);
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
    context::ScopedCancel deadline(context::WithTimeout(r.ctx, std::chrono::seconds(10)));
    const context::Context& ctx = deadline.ctx();

    auto opened = beginTx_(ctx);
    if (!opened) return unavailable(opened.error());
    std::shared_ptr<jwt::DBTransaction> base = std::move(*opened);
    Tx* tx = dynamic_cast<Tx*>(base.get());
    if (tx == nullptr) {
        (void)base->Rollback();  // a failed rollback drops the connection; the mismatch is what to tell
        return zorv::MiddlewareResult{std::nullopt, zorv::ZORVError{.StatusCode = 500,
                                                                    .Message = "Transaction type mismatch",
                                                                    .Error = errors::New("Transaction type mismatch"),
                                                                    .Level = {},
                                                                    .RenderErrorPage = false}};
    }

    auto who = identify(ctx, *tx, w, r);
    if (!who && detail::databaseDown(who.error())) {
        // Not knowing who it is differs from knowing it is nobody: answering a signed-in
        // visitor with the anonymous page would be a wrong answer, not a degraded one.
        (void)tx->Rollback();  // the database is out of reach: this fails too
        detail::dropTokenCookies(w);
        return unavailable(who.error());
    }
    if (!who) {
        if (who.error().template Has<CommitAnyway>()) {
            metrics::Count(metrics::Event::RefreshReuse);
            auto committed = tx->Commit();
            logger_->Warn().Str("remote_addr", r.remoteAddr).Ctx(r.ctx).Err(who.error()).Msg("Refresh token reused");
            if (!committed) {
                // The session stays open: whoever holds its newest tokens can go on using them.
                logger_->Error()
                    .Str("remote_addr", r.remoteAddr)
                    .Ctx(r.ctx)
                    .Err(committed.error())
                    .Msg("Failed to revoke the session of a reused refresh token");
            }
        } else {
            (void)tx->Rollback();  // a failed rollback drops the connection
            logger_->Debug()
                .Str("remote_addr", r.remoteAddr)
                .Ctx(r.ctx)
                .Err(who.error())
                .Msg("Failed to authenticate user");
        }
        return zorv::MiddlewareResult{};
    }
    if (auto st = tx->Commit(); !st && sessions_) {
        // A rotation that did not reach the database must not reach the browser either:
        // its next refresh would look like a reused token and end the session.
        detail::dropTokenCookies(w);
        logger_->Debug().Str("remote_addr", r.remoteAddr).Ctx(r.ctx).Err(st.error()).Msg("Failed to authenticate user");
        return zorv::MiddlewareResult{};
    }
    if (who->refreshed) metrics::Count(metrics::Event::Refresh);
    return zorv::MiddlewareResult{
        r.WithContext(context::WithValue(r.ctx, AuthenticatedModelKey(),
                                         AuthenticatedModel<M>{std::move(who->model), who->fresh, who->session})),
        std::nullopt};
}

template <Model M, std::derived_from<jwt::DBTransaction> Tx>
zorv::MiddlewareResult Authenticator<M, Tx>::unavailable(const errors::Error& err) const {
    metrics::Count(metrics::Event::DatabaseUnavailable);
    return zorv::MiddlewareResult{std::nullopt,
                                  zorv::ZORVError{.StatusCode = 503,
                                                  .Message = "Unable to start transaction",
                                                  .Error = errors::Wrap(err, "the database did not answer"),
                                                  .Level = zorv::LevelWarn,
                                                  .RenderErrorPage = true}};
}

template <Model M, std::derived_from<jwt::DBTransaction> Tx>
errors::Result<typename Authenticator<M, Tx>::Identified> Authenticator<M, Tx>::identify(const context::Context& ctx,
                                                                                         Tx& tx,
                                                                                         http::ResponseWriter& w,
                                                                                         const http::Request& r) const {
    auto [access, refresh] = cookies::GetTokenCookies(r);
    if (access.empty() && refresh.empty()) return errors::Fail(errors::New("No token strings provided"));

    if (sessions_) {
        // A session's access token is checked against its session and the revocation
        // table in one statement; anything else takes the path it always took.
        if (auto at = tokenGenerator_->ParseAccess(access); at && at->SID) {
            auto who = identifyBySession(ctx, tx, *at);
            // Without the database neither token can be checked.
            if (who || detail::databaseDown(who.error())) return who;
        } else if (at) {
            // The user is looked up in the same round trip as the token's revocation check,
            // and the transaction commits with them: nothing is written on this path.
            auto check = tokenGenerator_->CheckNotRevokedLater(&tx, *at);
            tx.CommitWithNext();
            auto user = loadUser(ctx, tx, at->SUB);
            auto notRevoked = check();
            if (notRevoked) {
                if (!user) return errors::Fail(user.error());
                return Identified{std::move(*user), at->Fresh, std::nullopt};
            }
            if (detail::databaseDown(notRevoked.error())) return errors::Fail(notRevoked.error());
        }
        auto rt = tokenGenerator_->ParseRefresh(refresh);
        if (!rt) return errors::Fail(errors::Wrap(rt.error(), "auth.tokenGenerator.ValidateRefresh"));
        if (rt->SID) {
            auto who = rotateSession(ctx, tx, w, *rt);
            if (!who) return errors::Fail(errors::Wrap(who.error(), "auth.refreshAuthTokens"));
            return who;
        }
    } else if (auto at = tokenGenerator_->ValidateAccessLater(&tx, access)) {
        tx.CommitWithNext();
        auto user = loadUser(ctx, tx, at->Token.SUB);
        auto notRevoked = at->NotRevoked();
        if (notRevoked) {
            if (!user) return errors::Fail(user.error());
            return Identified{std::move(*user), at->Token.Fresh, std::nullopt};
        }
        // Without the database neither token can be checked.
        if (detail::databaseDown(notRevoked.error())) return errors::Fail(notRevoked.error());
    }
    auto rt = tokenGenerator_->ValidateRefreshLater(&tx, refresh);
    if (!rt) return errors::Fail(errors::Wrap(rt.error(), "auth.tokenGenerator.ValidateRefresh"));
    auto user = loadUser(ctx, tx, rt->Token.SUB);
    if (auto st = rt->NotRevoked(); !st)
        return errors::Fail(errors::Wrap(st.error(), "auth.tokenGenerator.ValidateRefresh"));
    if (!user) return errors::Fail(errors::Wrap(user.error(), "auth.refreshAuthTokens"));
    std::optional<jwt::UUID> started;
    if (auto st = refreshAuthTokens(tx, w, r, rt->Token, *user, started); !st)
        return errors::Fail(errors::Wrap(st.error(), "auth.refreshAuthTokens"));
    // Identified by the refresh token: not a recent login.
    return Identified{std::move(*user), detail::nowUnix(), started, true};
}

template <Model M, std::derived_from<jwt::DBTransaction> Tx>
errors::Result<typename Authenticator<M, Tx>::Identified> Authenticator<M, Tx>::identifyBySession(
    const context::Context& ctx, Tx& tx, const jwt::AccessToken& at) const {
    // The session check, the user and COMMIT in one round trip: the path writes nothing but
    // the last-seen time, which is due at most once a minute and goes in a transaction of its own.
    auto check = sessions().table.CheckAccessLater(tx, *at.SID, at.JTI, at.SUB);
    const bool committed = tx.CommitWithNext();
    auto user = loadUser(ctx, tx, at.SUB);
    auto state = check();
    if (!state) return errors::Fail(errors::Wrap(state.error(), "token.CheckNotRevoked"));
    if (!*state) return errors::Fail(errors::New("Session has ended"));
    if ((*state)->Revoked) return errors::Fail(errors::New("Token has been revoked"));
    if (!user) return errors::Fail(user.error());
    std::int64_t now = detail::nowUnix();
    std::int64_t every = sessions().cfg.TouchEvery.count();
    if (now - (*state)->LastSeenAt >= every) {
        if (committed) tx.CommitWithNext();
        if (auto st = sessions().table.Touch(tx, *at.SID, now, now - every); !st) return errors::Fail(st.error());
    }
    return Identified{std::move(*user), at.Fresh, at.SID};
}

template <Model M, std::derived_from<jwt::DBTransaction> Tx>
errors::Result<typename Authenticator<M, Tx>::Identified> Authenticator<M, Tx>::rotateSession(
    const context::Context& ctx, Tx& tx, http::ResponseWriter& w, const jwt::RefreshToken& rt) const {
    const jwt::UUID sid = *rt.SID;
    auto lineage = sessions().table.Lock(tx, sid);
    if (!lineage) return errors::Fail(lineage.error());
    if (!*lineage) return errors::Fail(errors::New("Session has ended"));
    const SessionLineage& l = **lineage;
    if (l.Revoked) return errors::Fail(errors::New("Token has been revoked"));
    if (l.UserID != rt.SUB) return errors::Fail(errors::New("Session belongs to another user"));

    std::int64_t now = detail::nowUnix();
    std::int64_t iat = now;
    std::function<errors::Status()> rotated;
    if (rt.JTI == l.RefreshJTI) {
        auto next = tokenGenerator_->DeriveID(rt.JTI, "refresh");
        auto rotation = sessions().table.RotateLater(tx, sid, next, now, now + tokenGenerator_->RefreshLifetime());
        // The spent token also goes into the revocation table, as every refresh did before sessions.
        auto revocation = tokenGenerator_->RevokeLater(&tx, rt);
        rotated = [rotation = std::move(rotation), revocation = std::move(revocation)]() -> errors::Status {
            if (auto st = rotation(); !st) return st;
            if (auto st = revocation(); !st) return errors::Fail(errors::Wrap(st.error(), "rT.Revoke"));
            return {};
        };
    } else if (l.PreviousJTI == rt.JTI && l.RotatedAt && now - *l.RotatedAt <= sessions().cfg.Grace.count()) {
        iat = *l.RotatedAt;  // the pair the first refresh issued, byte for byte
    } else {
        if (auto st = sessions().table.Revoke(tx, l.UserID, sid, now); !st) return errors::Fail(st.error());
        return errors::Fail(errors::WithPayload(
            errors::New("refresh token presented again after it was rotated: session revoked"), CommitAnyway{}));
    }

    // The rotation, the user and COMMIT in one round trip: a failure of any rolls back all.
    tx.CommitWithNext();
    auto user = loadUser(ctx, tx, rt.SUB);
    if (rotated) {
        if (auto st = rotated(); !st) return errors::Fail(st.error());
    }
    if (!user) return errors::Fail(user.error());
    bool rememberMe = rt.TTL == "exp";
    jwt::IssueOptions refreshOpts{.Subject = rt.SUB,
                                  .Fresh = false,
                                  .RememberMe = rememberMe,
                                  .SID = sid,
                                  .JTI = tokenGenerator_->DeriveID(rt.JTI, "refresh"),
                                  .IAT = iat};
    jwt::IssueOptions accessOpts = refreshOpts;
    accessOpts.JTI = tokenGenerator_->DeriveID(rt.JTI, "access");
    auto access = tokenGenerator_->IssueAccess(accessOpts);
    if (!access) return errors::Fail(errors::Wrap(access.error(), "jwt.GenerateAccessToken"));
    auto refresh = tokenGenerator_->IssueRefresh(refreshOpts);
    if (!refresh) return errors::Fail(errors::Wrap(refresh.error(), "jwt.GenerateRefreshToken"));
    cookies::SetIssuedTokenCookies(w, *access, *refresh, rememberMe, SSL);
    return Identified{std::move(*user), now, sid, true};
}

template <Model M, std::derived_from<jwt::DBTransaction> Tx>
errors::Result<jwt::UUID> Authenticator<M, Tx>::startSession(Tx& tx, http::ResponseWriter& w, const http::Request& r,
                                                             std::int64_t userID, bool fresh, bool rememberMe) const {
    auto sid = tokenGenerator_->NewID();
    if (!sid) return errors::Fail(sid.error());
    jwt::IssueOptions opts;
    opts.Subject = userID;
    opts.Fresh = fresh;
    opts.RememberMe = rememberMe;
    opts.SID = *sid;
    auto access = tokenGenerator_->IssueAccess(opts);
    if (!access) return errors::Fail(errors::Wrap(access.error(), "jwt.GenerateAccessToken"));
    auto refresh = tokenGenerator_->IssueRefresh(opts);
    if (!refresh) return errors::Fail(errors::Wrap(refresh.error(), "jwt.GenerateRefreshToken"));
    std::int64_t now = detail::nowUnix();
    Session s;
    s.ID = *sid;
    s.UserID = userID;
    s.CreatedAt = now;
    s.LastSeenAt = now;
    s.UserAgent = SummariseUserAgent(r.header.Get("User-Agent"));
    s.ClientAddr = sessions().cfg.ClientAddress(r);
    if (auto st = sessions().table.Create(tx, s, refresh->EXP, refresh->JTI); !st) return errors::Fail(st.error());
    cookies::SetIssuedTokenCookies(w, *access, *refresh, rememberMe, SSL);
    return *sid;
}

template <Model M, std::derived_from<jwt::DBTransaction> Tx>
errors::Result<M> Authenticator<M, Tx>::loadUser(const context::Context& ctx, Tx& tx, std::int64_t id) const {
    auto user = load_(ctx, tx, id);
    if (!user) return errors::Fail(errors::Wrap(user.error(), "auth.load"));
    if (!*user) return errors::Fail(errors::New("no user matching JWT in database"));
    return std::move(**user);
}

template <Model M, std::derived_from<jwt::DBTransaction> Tx>
errors::Status Authenticator<M, Tx>::refreshAuthTokens(Tx& tx, http::ResponseWriter& w, const http::Request& r,
                                                       const jwt::RefreshToken& rt, const M& user,
                                                       std::optional<jwt::UUID>& started) const {
    bool rememberMe = rt.TTL == "exp";
    if (sessions_) {
        // A login from before sessions: its next pair starts a session of its own.
        auto sid = startSession(tx, w, r, user.GetID(), false, rememberMe);
        if (!sid) return errors::Fail(errors::Wrap(sid.error(), "jwt.SetTokenCookies"));
        started = *sid;
    } else if (auto st = cookies::SetTokenCookies(w, r, *tokenGenerator_, user.GetID(), false, rememberMe, SSL); !st) {
        return errors::Fail(errors::Wrap(st.error(), "jwt.SetTokenCookies"));
    }
    if (auto st = rt.Revoke(&tx); !st) return errors::Fail(errors::Wrap(st.error(), "rT.Revoke"));
    return {};
}

template <Model M, std::derived_from<jwt::DBTransaction> Tx>
errors::Status Authenticator<M, Tx>::Login(http::ResponseWriter& w, const http::Request& r, const M& model,
                                           bool rememberMe) const {
    if (!sessions_) {
        if (auto st = cookies::SetTokenCookies(w, r, *tokenGenerator_, model.GetID(), true, rememberMe, SSL); !st) {
            return errors::Fail(errors::Wrap(st.error(), "jwt.SetTokenCookies"));
        }
        return {};
    }
    // A short transaction of its own: callers log in after their own work is committed.
    context::ScopedCancel deadline(context::WithTimeout(r.ctx, std::chrono::seconds(10)));
    auto opened = beginTx_(deadline.ctx());
    if (!opened) return errors::Fail(errors::Wrap(opened.error(), "beginTx"));
    std::shared_ptr<jwt::DBTransaction> tx = std::move(*opened);
    Tx* typed = dynamic_cast<Tx*>(tx.get());
    if (typed == nullptr) {
        (void)tx->Rollback();  // a failed rollback drops the connection; the mismatch is what to tell
        return errors::Fail(errors::New("Transaction type mismatch"));
    }
    // Cookies only once the session row is committed.
    http::ResponseRecorder pending;
    if (auto sid = startSession(*typed, pending, r, model.GetID(), true, rememberMe); !sid) {
        (void)tx->Rollback();  // a failed rollback drops the connection; the session's error is what to tell
        return errors::Fail(errors::Wrap(sid.error(), "jwt.SetTokenCookies"));
    }
    if (auto st = tx->Commit(); !st) return errors::Fail(errors::Wrap(st.error(), "tx.Commit"));
    for (const std::string& c : pending.Headers().Values("Set-Cookie")) w.Headers().Add("Set-Cookie", c);
    return {};
}

template <Model M, std::derived_from<jwt::DBTransaction> Tx>
errors::Status Authenticator<M, Tx>::Logout(Tx& tx, http::ResponseWriter& w, const http::Request& r) const {
    auto [access, refresh] = cookies::GetTokenCookies(r);
    auto at = tokenGenerator_->ValidateAccess(&tx, access);
    if (!at) {
        return errors::Fail(errors::Wrap(errors::Wrap(at.error(), "tokenGenerator.ValidateAccess"), "auth.getTokens"));
    }
    // The visit ends whatever became of its refresh token (gone, broken, revoked): the
    // access token and its login session are what keep it open.
    auto rt = tokenGenerator_->ValidateRefresh(&tx, refresh);
    if (auto st = at->Revoke(&tx); !st) return errors::Fail(errors::Wrap(st.error(), "aT.Revoke"));
    if (rt) {
        if (auto st = rt->Revoke(&tx); !st) return errors::Fail(errors::Wrap(st.error(), "rT.Revoke"));
    }
    if (sessions_ && at->SID) {
        if (auto st = sessions().table.Revoke(tx, at->SUB, *at->SID, detail::nowUnix()); !st) {
            return errors::Fail(errors::Wrap(st.error(), "sessions.Revoke"));
        }
    }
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
                                                      // A visitor's everyday event, not the site's fault.
                                                      .Level = zorv::LevelDebug,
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
