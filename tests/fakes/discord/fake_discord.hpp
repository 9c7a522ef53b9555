#pragma once
// A stand-in for Discord's OAuth2 and REST endpoints, served on loopback for
// tests and offline development. It issues single-use codes, bearer tokens and
// a few users, sends rate-limit headers on every answer, and can be told to
// misbehave (429s, 5xx, bodies that are not JSON, slow answers).
//
// Routes:
//   GET  /oauth2/authorize                 checks the query (scopes, PKCE S256 challenge), redirects to
//                                          redirect_uri with code (or error: invalid_scope, access_denied
//                                          with deny=1), state and iss (the fake's URL)
//   POST /api/v10/oauth2/token             Basic auth, single-use code, same redirect_uri, the code's PKCE
//                                          verifier when it had a challenge; Discord's token JSON
//   POST /api/v10/oauth2/token/revoke      Basic auth; revokes the access token
//   GET  /api/v9/users/@me                 Bearer token; Discord's user object
//   /_fake/...                             the control interface of Server, over HTTP (see ControlHandler)

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors/errors.hpp"
#include "platform/http/http.hpp"

namespace http {
class Server;
}

namespace fakediscord {

enum class Route { Authorize, Token, Revoke, User };

// "authorize", "token", "revoke", "user".
std::string_view RouteName(Route route);
std::optional<Route> ParseRoute(std::string_view name);

struct User {
    std::string ID;
    std::string Username;
    std::string GlobalName;
    std::string Email;
};

struct Options {
    std::string listen = "127.0.0.1:0";
    std::string clientID = "fake-client-id";
    std::string clientSecret = "fake-client-secret";
    // When set, the only redirect address accepted; otherwise any non-empty one.
    std::string redirectURI;
    // Show a page to pick the user on /oauth2/authorize; otherwise the default user goes through at once.
    bool prompt = false;
    // The users on offer; the first is the default. Empty: three built-in users.
    std::vector<User> users;
    // Rate-limit window the fake enforces per route.
    int rateLimit = 50;
    std::chrono::milliseconds rateWindow{1000};
};

// What the next answers of a route do instead of their normal work.
struct Fault {
    enum class Kind {
        RateLimited,  // 429; Retry-After = retryAfter unless it is absent
        Status,       // `status` with `body`
        NotJSON,      // 200 with a body that is not JSON
        Delay,        // wait `delay`, then answer normally
        Headers,      // answer normally, with the rate-limit headers given here
    };
    Kind kind = Kind::Status;
    int count = 1;
    std::optional<std::string> retryAfter;  // RateLimited
    int status = 500;                       // Status
    std::string body;                       // Status
    std::chrono::milliseconds delay{0};     // Delay
    // Headers: values of X-RateLimit-Bucket, -Limit, -Remaining, -Reset-After; absent ones are not sent.
    std::optional<std::string> bucket, limit, remaining, resetAfter;
};

struct Received {
    std::string method;
    std::string path;
    std::string rawQuery;
    std::string body;
    http::Header header;
    std::chrono::steady_clock::time_point at;
    // The request's form (query for GET, urlencoded body for POST).
    std::multimap<std::string, std::string> form;
    std::string Form(std::string_view key) const;
};

class Server {
  public:
    // Listens on options.listen and serves on background threads.
    static errors::Result<std::unique_ptr<Server>> Start(Options options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // "http://127.0.0.1:PORT".
    std::string URL() const;
    void Stop();

    // Control.
    void AddFault(Route route, Fault fault);
    void RateLimitNext(Route route, int count, std::optional<std::string> retryAfter);
    void FailNext(Route route, int count, int status, std::string body = "{\"message\": \"Internal Server Error\"}");
    void NotJSONNext(Route route, int count);
    void DelayNext(Route route, int count, std::chrono::milliseconds delay);
    void AddUser(User user, bool makeDefault = false);
    // Forgets faults and received requests.
    void Reset();

    // Requests received on a route, oldest first.
    std::vector<Received> Requests(Route route) const;
    // A code as /oauth2/authorize would give it, without the browser round trip.
    std::string IssueCode(const std::string& userID, const std::string& redirectURI);
    // One whose exchange needs the PKCE verifier of this S256 challenge.
    std::string IssueCode(const std::string& userID, const std::string& redirectURI, const std::string& codeChallenge);
    // Access tokens revoked so far.
    std::vector<std::string> Revoked() const;

    // Builds an answer for a request; the HTTP server calls it on its threads.
    void Serve(http::ResponseWriter& w, const http::Request& r);

    struct State;

  private:
    explicit Server(Options options);
    Options options_;
    std::shared_ptr<State> state_;
    std::unique_ptr<http::Server> http_;
    std::thread serving_;
    std::string url_;
};

}  // namespace fakediscord
