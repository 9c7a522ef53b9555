#pragma once
// The one client through which the site talks to Discord's OAuth2 endpoints.
// Do() honours Discord's rate limits for its callers: it waits while a route is
// known to be exhausted, records the rate-limit headers of every answer, and
// after a 429 waits as asked (at most 30 seconds) and tries exactly once more.
// Every wait and attempt ends by the deadline of the request's context: a wait that
// would outlast it fails at once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "internal/discord/config.hpp"
#include "internal/discord/session.hpp"
#include "internal/discord/types.hpp"
#include "lib/trelk/logger.hpp"
#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"
#include "platform/http/client.hpp"

namespace discord {

using SteadyClock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kRequestTimeout{30};
inline constexpr std::chrono::seconds kMaxRetryAfter{30};
inline constexpr std::chrono::milliseconds kResetMargin{100};

// The last known rate-limit state of one route; never changed once stored.
struct RateLimitState {
    std::int64_t Remaining = 0;
    std::int64_t Limit = 0;
    SteadyClock::time_point Reset;
    std::string Bucket;
};

// Seams for tests: where time is read and how the client sleeps.
struct ClientOptions {
    std::function<SteadyClock::time_point()> now;  // steady_clock::now when empty
    // Sleeps for the duration, or less when the context is done. Waits on the context when empty.
    std::function<void(const context::Context&, std::chrono::nanoseconds)> sleep;
    SteadyClock::duration requestTimeout = kRequestTimeout;  // per attempt, redirects and body included
};

class APIClient {
  public:
    APIClient(std::shared_ptr<const Config> cfg, std::shared_ptr<trelk::Logger> logger, std::string trustedHost,
              ClientOptions options);
    APIClient(const APIClient&) = delete;
    APIClient& operator=(const APIClient&) = delete;

    // Sends the request under the route's rate limit. A 429 answer never reaches the caller:
    // it becomes one retry or an error.
    errors::Result<http::ClientResponse> Do(const http::ClientRequest* req);

    // The address of Discord's authorisation page for this state, with the PKCE S256
    // challenge when one is given. Sends nothing.
    errors::Result<std::string> GetOAuthLink(std::string_view state, std::string_view codeChallenge = {}) const;
    // Exchanges an authorisation code for a token, within ctx's deadline, sending the
    // PKCE verifier when one is given. Discord's refusal of the grant carries an OAuthError.
    errors::Result<Token> AuthorizeWithCode(std::string_view code, const context::Context& ctx = context::Background(),
                                            std::string_view codeVerifier = {});
    // Revokes the token's access token, within ctx's deadline.
    errors::Status RevokeToken(const Token* token, const context::Context& ctx = context::Background());
    // A REST session authorised with the token. Sends nothing.
    errors::Result<OAuthSession> NewOAuthSession(const Token& token) const;

    // trustedHost "/" RedirectPath, as sent to Discord.
    std::string RedirectURI() const;
    // The stored state of a route key ("POST:/api/v10/oauth2/token").
    std::optional<RateLimitState> RateLimit(std::string_view routeKey) const;

  private:
    errors::Status waitIfNeeded(const std::string& routeKey, const context::Context& ctx);
    void updateRateLimit(const http::Header& header, const std::string& routeKey, const context::Context& ctx);
    errors::Result<http::ClientResponse> send(const http::ClientRequest& req, const char* timeoutLabel,
                                              const char* failureLabel) const;
    errors::Result<http::ClientRequest> newFormRequest(std::string_view path, const std::string& body) const;
    SteadyClock::time_point now() const;
    void sleep(const context::Context& ctx, std::chrono::nanoseconds d) const;

    std::shared_ptr<const Config> cfg_;
    http::Client client_;
    std::shared_ptr<trelk::Logger> logger_;
    mutable std::shared_mutex mu_;
    std::map<std::string, std::shared_ptr<const RateLimitState>, std::less<>> buckets_;
    std::string trustedHost_;
    ClientOptions options_;
};

errors::Result<std::shared_ptr<APIClient>> NewAPIClient(std::shared_ptr<const Config> cfg,
                                                        std::shared_ptr<trelk::Logger> logger, std::string trustedHost,
                                                        ClientOptions options = {});

// The route key of a request: method ":" URL path.
std::string RouteKey(const http::ClientRequest& req);
// The "Retry-After" delay; nullopt when absent, unreadable, zero or negative.
std::optional<std::chrono::nanoseconds> parseRetryAfter(const http::Header& header);
// A duration in compact unit form: "45s", "1m30s", "1.5s", "250ms".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace discord
