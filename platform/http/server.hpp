#pragma once
// The HTTP/1.1 server engine: listens on one address, reads requests under
// time limits and size bounds, and hands each one to a synchronous handler.
// Each I/O thread runs one loop (platform/fiber); a connection stays on one loop for its
// life and its handlers run on fibers there. A handler waits through platform/fiber (the
// database pool and the outgoing client do), which suspends the fiber and leaves the thread
// to the loop's other connections; a handler must never block its thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"
#include "platform/http/http.hpp"

namespace http {

// Payload of the error ListenAndServe/Serve return once Shutdown or Close was called.
struct ServerClosed {};
// True for the "http: Server closed" error.
bool IsServerClosed(const errors::Error& err);

struct ServerOptions {
    // "host:port"; an IPv6 host may be bracketed ("[::1]:0"). Port 0 picks a free port.
    std::string addr = ":0";
    // A socket already listening (handed over by a service manager) to serve instead of
    // binding `addr`. The server serves and closes a duplicate; the descriptor stays the
    // caller's, so that connections arriving once this server stops wait for the next one.
    int listenFD = -1;
    Handler handler;  // empty: every request gets 404
    // Time limits; zero or negative means no limit.
    std::chrono::steady_clock::duration readHeaderTimeout{0};  // from the first byte wait to the end of the header
    std::chrono::steady_clock::duration readTimeout{0};        // whole request, body included
    // From the end of the header to the end of the body; past it 408 and the connection closes.
    std::chrono::steady_clock::duration readBodyTimeout{0};
    std::chrono::steady_clock::duration writeTimeout{0};  // writing one response
    std::chrono::steady_clock::duration idleTimeout{0};   // keep-alive wait for the next request
    // Request line + header fields; past it 431. The parser also keeps each field name
    // and value in at most kMaxFieldBytes; a longer one is answered 431 as well.
    std::size_t maxHeaderBytes = 1 << 20;
    std::uint64_t maxBodyBytes = 32ull << 20;  // past it 413
    // A smaller bound for some requests, by method and path (0: maxBodyBytes).
    std::function<std::uint64_t(std::string_view method, std::string_view path)> bodyLimit;
    // Open connections at most (0: no bound). When a new one arrives at the bound, the
    // oldest connection waiting on its client (keep-alive, or a request still arriving)
    // is closed to make room; with none, the new one is closed at once.
    std::size_t maxConnections = 0;
    // I/O threads, one loop each; 0 picks the number of cores.
    unsigned threads = 0;
    // Request paths whose handlers never wait (files in memory, a health answer): they run at
    // once on the I/O thread instead of on a fiber of their own, and without a watch on the
    // client. A wait inside one would hold the thread (it blocks, as outside a fiber).
    std::function<bool(std::string_view path)> neverWaits;
    // Header fields added to the answers the engine gives by itself (400, 408, 413, 417,
    // 431), so that they carry the same security headers as the site's own.
    Header engineHeaders;
    // Where the server reports what it survives (a handler's exception, a failure
    // inside one connection, which then closes); empty: standard error.
    std::function<void(std::string_view)> errorLog;
};

// The longest header field name or value the parser can hold.
inline constexpr std::size_t kMaxFieldBytes = 65533;

class Server {
  public:
    explicit Server(ServerOptions options);
    // Closes everything that is still open (as Close does).
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and listens; after it Addr() gives the bound address.
    errors::Status Listen();
    // Serves until Shutdown or Close; Listen() first if not yet listening.
    // Returns the ServerClosed error after Shutdown/Close, another error otherwise.
    errors::Status Serve();
    // Listen then Serve.
    errors::Status ListenAndServe();

    // Stops accepting, closes idle connections and waits for active requests to
    // finish (their connections then close) until `ctx` is done; then returns ctx's error.
    errors::Status Shutdown(const context::Context& ctx);
    // Stops accepting and closes every connection at once; request contexts are cancelled.
    // The destructor then waits for every handler to return (a cancelled wait returns at
    // once) and joins the I/O threads.
    void Close();

    // Replaces ServerOptions::engineHeaders; before Serve.
    void SetEngineHeaders(Header headers);
    // Replaces ServerOptions::listenFD; before Listen.
    void SetListenFD(int fd);

    // The bound address ("127.0.0.1:41234", "[::1]:41234") once listening, else the configured one.
    std::string Addr() const;
    // Connections open now (for the operator's metrics).
    std::size_t OpenConnections() const;

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace http
