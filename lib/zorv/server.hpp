#pragma once
// The web server core: a platform HTTP server with a fixed set-up order, a
// built-in "GET /healthz" route, a middleware chain (request timer, gzip,
// the caller's middleware, request logging) and a readiness signal raised
// once the server has answered its own health probe.
//
// Set-up order: NewServer, AddLogger, AddErrorPage, AddRoutes, AddMiddleware
// (optional; Start builds the chain if it was not called), Start.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/trelk/logger.hpp"
#include "lib/zorv/config.hpp"
#include "lib/zorv/error.hpp"
#include "lib/zorv/proxies.hpp"
#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"
#include "platform/http/fs.hpp"
#include "platform/http/http.hpp"

namespace http {
class Server;
class ServeMux;
}  // namespace http

namespace zorv {

namespace detail {
struct LoggerRecord;
struct EngineLog;
struct BodyLimits;
struct Readiness;
struct RouteTable;
class PreparedAnswers;
}  // namespace detail

// "GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "CONNECT", "OPTIONS" or "TRACE".
using Method = std::string;

struct Route {
    std::string Path;                   // router pattern path: "/x" exactly, "/x/" its subtree
    zorv::Method Method;                // used only when Methods is empty
    std::vector<zorv::Method> Methods;  // when non-empty, Method is ignored
    http::Handler Handler;
    // Largest request body this route takes (past it 413); 0: the server's bound (32 MiB).
    std::uint64_t MaxBodyBytes = 0;
};

// Wraps the next handler.
using Middleware = std::function<http::Handler(http::Handler next)>;

// What a MiddlewareFunc hands on: the request for the next handler (absent:
// the incoming one), or a failure for ThrowError.
struct MiddlewareResult {
    std::optional<http::Request> Request;
    std::optional<ZORVError> Error;
};
// The simple form of a middleware; turned into one by Server::NewMiddleware.
using MiddlewareFunc = std::function<MiddlewareResult(http::ResponseWriter&, const http::Request&)>;

// When a request entered the chain; stored in its context by the request timer.
struct RequestTimer {
    std::chrono::system_clock::time_point Wall;
    std::chrono::steady_clock::time_point Steady;  // for elapsed times
};
// Prints as "zorv context key request-timer".
const context::Key& RequestTimerKey();
// The start recorded by the request timer, if the request passed it.
std::optional<RequestTimer> RequestStart(const http::Request& r);

// Every request gets an id: the client's X-Request-Id when it has a sane form (a proxy in
// front set it), otherwise a new one. It goes back on the answer's X-Request-Id and onto the
// request's log entries, so that a visitor's report, the proxy's log and ours meet.
inline constexpr const char* kRequestIDHeader = "X-Request-Id";
// The request's id (kept in its context with trelk::WithRequestID, so that the entries
// made with Event::Ctx carry it); empty when the request did not pass the server's chain.
std::string_view RequestID(const http::Request& r);
// 1 to 128 characters from letters, digits and "-_.:+=/@".
bool SaneRequestID(std::string_view id);
// 32 lower-case hex digits from a per-thread generator: unique enough to find a request, cheap.
std::string NewRequestID();

// Whether the site can serve now; a failure says why. Bounded by the context's deadline.
using ReadinessCheck = std::function<errors::Status(const context::Context&)>;
// Sets the HX-Trigger (or other headers) that an HTMX request's error is shown by, in
// place of the error page, which htmx does not swap in for an error status.
using ErrorModalFunc = std::function<void(http::ResponseWriter&, const ZORVError&)>;

// A one-shot signal.
class ReadySignal {
  public:
    void Fire();
    bool Fired() const;
    void Wait() const;
    // True when fired within `timeout`.
    bool WaitFor(std::chrono::steady_clock::duration timeout) const;

  private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool fired_ = false;
};

// The threads that serve connections: ZORV_IO_THREADS, or else the CPUs the process may use
// (its affinity mask, and its cgroup's CPU quota when one is set). Sizes that follow the
// server's parallelism (the database pool's) derive from this.
unsigned IOThreads(const Config& settings);

class Server {
  public:
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    bool GZIP = false;          // compress responses for clients that accept gzip
    bool ErrorDetails = false;  // 5xx pages show the error's details, not a reference

    // Attaches the logger used for request and error logging.
    errors::Status AddLogger(std::shared_ptr<trelk::Logger> logger);
    // Builds the router: "GET /healthz" first, then each method of each route.
    // A pattern repeated within the list keeps its first handler.
    errors::Status AddRoutes(const std::vector<Route>& routes);
    // Builds the chain, once: timer > gzip (when on) > middleware[0] > ... > request logging > router.
    errors::Status AddMiddleware(const std::vector<Middleware>& middleware = {});
    // Header fields for the answers the engine gives by itself (a refused request); before Start.
    void SetEngineAnswerHeaders(http::Header headers);
    // Serves on `fd`, a socket listening already (handed over by the service manager), in
    // place of ZORV_HOST and ZORV_PORT; the descriptor stays the caller's. Before Start.
    void UseListener(int fd);
    // A middleware that runs `fn` and hands its failure to ThrowError; the request
    // ends there when the record asks for the error page, and with ThrowFatal when
    // ThrowError refuses the record.
    Middleware NewMiddleware(MiddlewareFunc fn);
    // Paths (exact, without query) that request logging skips.
    errors::Status LoggerIgnorePaths(std::vector<std::string> paths);
    // Paths (exact, without query) whose requests never wait anywhere in the chain (no
    // middleware reaches the database for them, the handler serves what is in memory): they run
    // at once on the I/O thread instead of on a fiber. Set before Start.
    errors::Status NeverWaitPaths(std::vector<std::string> paths);
    // Paths (exact) whose answers depend on nothing but the method, the path, the query and
    // Accept-Encoding (files in memory: no middleware on their way adds anything of the
    // visitor's): the first answer to each such request is kept, head and body, and alike
    // requests get it again without running the chain. A body given by WriteStatic is kept as
    // a view: on these paths it must stay valid as long as the server. Set before Start; empty: none.
    errors::Status PreparedAnswerPaths(std::vector<std::string> paths);
    // Tests `fn` once (status 500, other fields empty) and installs it.
    errors::Status AddErrorPage(ErrorPageFunc fn);
    // For HTMX requests ("HX-Request: true") a 5xx record that asks for the page gets
    // `fn`'s headers and no body instead. Set before Start.
    void AddErrorModal(ErrorModalFunc fn) { errorModal_ = std::move(fn); }
    // "GET /readyz" answers 200 while `check` passes (its result is kept for a second, so
    // that probes cost the database nothing), 503 with the reason otherwise, and 503 from
    // the moment shutdown begins. Without a check it answers 200 until then. Set before Start.
    void SetReadinessCheck(ReadinessCheck check);
    // From now on /readyz answers 503: a proxy stops sending new requests here while
    // the requests already sent are still answered.
    void BeginDrain();
    bool Draining() const;

    // Listens, then serves on a thread of its own, and returns once the server has
    // answered its own health probe, or once `ctx` has ended (success either way).
    // An address that cannot be listened on fails it.
    errors::Status Start(const context::Context& ctx);
    // The current readiness signal (replaced by a fresh one after a successful Shutdown).
    std::shared_ptr<ReadySignal> Ready() const;
    bool IsReady() const;
    // Stops accepting, closes idle connections and lets active requests finish until ctx's deadline.
    errors::Status Shutdown(const context::Context& ctx);
    // The listen address, "host:port" ("[::1]:3000" for an IPv6 host); once started, the
    // bound one.
    std::string Addr() const { return addr_; }
    // How many threads serve connections (IOThreads below).
    unsigned IOThreadCount() const { return ioThreads_; }
    // Connections open now.
    std::size_t OpenConnections() const;

    // Answers `r` with the record's status, logs the record at its level and
    // renders the error page when asked. Invalid records are refused before
    // anything is written. Before Start a valid record is answered with a plain
    // 500 (no page) and logged at error level, and success is returned.
    errors::Status ThrowError(http::ResponseWriter& w, const http::Request& r, const ZORVError& record) const;
    // Status 500, then LogFatal (which ends the process when a logger is attached).
    void ThrowFatal(http::ResponseWriter& w, std::optional<errors::Error> err) const;
    // One entry at the record's level, message Message, field "error". "Fatal"
    // ends the process; "Panic" throws trelk::PanicError.
    void LogError(const ZORVError& record) const;
    // A fatal entry "A fatal error has occured"; without a logger a line on standard output.
    void LogFatal(std::optional<errors::Error> err) const;

    // Runs a request through the chain as the listening server does.
    void ServeHTTP(http::ResponseWriter& w, const http::Request& r) const { serve(w, r); }

    // The attached logger, or null.
    std::shared_ptr<trelk::Logger> Logger() const;

    // What a request in flight holds until it returns, so that nothing its handlers use
    // goes away under them when the server is let go of early (after a failed Shutdown).
    // It must own this server; by default it is the server itself.
    void SetOwner(std::weak_ptr<const void> owner) { *owner_ = std::move(owner); }

  private:
    friend errors::Result<std::shared_ptr<Server>> NewServer(Config* settings);

    Server() = default;
    void serve(http::ResponseWriter& w, const http::Request& r) const;
    void listen();
    void waitUntilReady(const context::Context& ctx);
    void say(std::string_view text) const;

    std::string addr_;
    TrustedProxies proxies_;
    bool passedListener_ = false;
    unsigned ioThreads_ = 1;
    std::unique_ptr<http::Server> http_;
    http::Handler root_;
    std::shared_ptr<const http::ServeMux> router_;
    std::shared_ptr<detail::LoggerRecord> logger_;
    // Where the platform server reports failures it survives; it outlives this object.
    std::shared_ptr<detail::EngineLog> engineLog_;
    std::shared_ptr<detail::BodyLimits> bodyLimits_;
    std::shared_ptr<std::vector<std::string>> neverWait_;  // read by the platform server's threads
    std::shared_ptr<detail::PreparedAnswers> prepared_;
    std::shared_ptr<detail::Readiness> readiness_;
    std::shared_ptr<detail::RouteTable> routeTable_;
    std::string metricsAccess_;  // loopback, all or off
    std::string metricsToken_;
    // Shared with the platform server's handler, which may outlive this object.
    std::shared_ptr<std::weak_ptr<const void>> owner_ = std::make_shared<std::weak_ptr<const void>>();
    std::atomic<bool> serving_{false};  // Start has begun serving
    bool routes_ = false;
    bool middleware_ = false;
    ErrorPageFunc errorPage_;
    ErrorModalFunc errorModal_;
    mutable std::mutex readyMu_;
    std::shared_ptr<ReadySignal> ready_;
    std::mutex threadsMu_;
    std::vector<std::thread> threads_;
};

// Creates the server from its settings, writing the defaults (host 127.0.0.1,
// port 3000, timeouts 2 s, 10 s, 120 s for zero values) back into `settings`.
// A negative timeout means no limit.
errors::Result<std::shared_ptr<Server>> NewServer(Config* settings);

// A static file handler over `fs` that answers directories like missing files
// and never lists them.
errors::Result<http::Handler> SafeFileServer(std::shared_ptr<const http::FileSystem> fs);

}  // namespace zorv
