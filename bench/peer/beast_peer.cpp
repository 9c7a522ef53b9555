// The smallest Beast server that answers every GET with the same bytes: the ceiling a
// page handler could reach. Written as Beast answers fastest: an io_context per thread,
// each with an acceptor of its own on the port (SO_REUSEPORT), Beast's parser for the
// request and the whole response (status line, fields, body) built once at start.
// With GZFILE, requests that accept gzip get those (pre-compressed) bytes instead.
//
//   bench_beast_peer HOST PORT FILE CONTENT-TYPE [THREADS] [GZFILE]
//   bench_beast_peer ... THREADS shared   the earlier peer: one io_context for all threads,
//                                         a strand per connection, each response serialised
// prints "ready" once it listens; serves until SIGINT or SIGTERM.

#include <sched.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

// The file as the shared mode uses it: bytes and content type stay apart, because each response is
// put together anew.
struct Body {
    std::string bytes;
    std::string type;
};

// The whole answer, built once.
struct Prebuilt {
    std::string plain;
    std::string gzip;  // empty: no compressed copy
};

// Content-Length counts the body alone, in the form it is sent, so for the gzip copy it is the
// compressed size. Vary tells caches that the answer depends on Accept-Encoding.
std::string response(const std::string& type, const std::string& body, bool gzip) {
    std::string r = "HTTP/1.1 200 OK\r\nServer: peer\r\nContent-Type: " + type + "\r\n";
    if (gzip) r += "Content-Encoding: gzip\r\nVary: Accept-Encoding\r\n";
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    return r + body;
}

// One connection, alternating between read() and answer() until an error or a request without
// keep-alive. No member owns the session: each pending handler holds a shared_ptr to it, and the
// session is destroyed once no handler is left. Its loop is run by one thread, so it needs no
// strand.
class FastSession : public std::enable_shared_from_this<FastSession> {
  public:
    FastSession(tcp::socket socket, const Prebuilt& answer) : socket_(std::move(socket)), answer_(answer) {}
    void Start() { read(); }

  private:
    void read() {
        // A Beast parser takes one message only, so each request gets a fresh one. buffer_ is kept
        // instead, since it may already hold the start of a pipelined next request.
        parser_.emplace();
        bhttp::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->close();
            self->answer();
        });
    }

    void answer() {
        const auto& req = parser_->get();
        bool gz = !answer_.gzip.empty() && req[bhttp::field::accept_encoding].find("gzip") != beast::string_view::npos;
        const std::string& bytes = gz ? answer_.gzip : answer_.plain;
        keepAlive_ = req.keep_alive();
        std::size_t n = bytes.size();
        // A HEAD answer ends after the blank line but keeps the Content-Length of the full body.
        // For type text/plain and body "hi" the whole is 80 bytes and the blank line is found at
        // 74, so 78 bytes are sent.
        if (req.method() == bhttp::verb::head) n = bytes.find("\r\n\r\n") + 4;
        // asio::buffer does not copy. The bytes belong to the Prebuilt in main, which stays alive
        // until all the loops have stopped.
        asio::async_write(socket_, asio::buffer(bytes.data(), n),
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec || !self->keepAlive_) return self->close();
                              self->read();
                          });
    }

    void close() {
        beast::error_code ec;
        // Tells the client that no more data follows. The descriptor itself is closed with the
        // socket, when the last handler lets go of the session.
        socket_.shutdown(tcp::socket::shutdown_send, ec);
    }

    tcp::socket socket_;
    // A reference, so the Prebuilt must outlive the time the loops run.
    const Prebuilt& answer_;
    beast::flat_buffer buffer_;
    std::optional<bhttp::request_parser<bhttp::empty_body>> parser_;
    bool keepAlive_ = true;
};

// Accepts one connection and then queues itself again, after a failed accept too, so the loop
// always has work and run() does not return early. This is no deep recursion: async_accept returns
// at once and the handler runs later from the loop.
void acceptFast(tcp::acceptor& acceptor, const Prebuilt& answer) {
    acceptor.async_accept([&acceptor, &answer](beast::error_code ec, tcp::socket s) {
        if (!ec) {
            // Turns off Nagle's algorithm, so a short answer is not held back for an
            // acknowledgement. A failure here is ignored and the connection is served anyway.
            s.set_option(tcp::no_delay(true), ec);
            std::make_shared<FastSession>(std::move(s), answer)->Start();
        }
        acceptFast(acceptor, answer);
    });
}

// The earlier peer, kept to show what the per-thread design gains.
class SharedSession : public std::enable_shared_from_this<SharedSession> {
  public:
    SharedSession(tcp::socket socket, std::shared_ptr<const Body> body)
        : stream_(std::move(socket)), body_(std::move(body)) {}
    void Start() { read(); }

  private:
    void read() {
        // Clears the fields and body of the previous request before the next one is read into the
        // same object.
        req_ = {};
        bhttp::async_read(stream_, buffer_, req_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->close();
            self->answer();
        });
    }

    void answer() {
        // The response is a member because async_write keeps a reference to it until the handler
        // runs. The version is set before keep_alive(), which picks its Connection field by
        // version.
        res_ = {};
        res_.version(req_.version());
        res_.result(bhttp::status::ok);
        res_.set(bhttp::field::server, "peer");
        res_.set(bhttp::field::content_type, body_->type);
        res_.keep_alive(req_.keep_alive());
        if (req_.method() != bhttp::verb::head) res_.body() = body_->bytes;
        // Set from the file, not from res_.body(), which stays empty for HEAD while the length
        // must still be that of the full body.
        res_.content_length(body_->bytes.size());
        bhttp::async_write(stream_, res_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec || !self->res_.keep_alive()) return self->close();
            self->read();
        });
    }

    void close() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    bhttp::request<bhttp::string_body> req_;
    bhttp::response<bhttp::string_body> res_;
    std::shared_ptr<const Body> body_;
};

void acceptShared(tcp::acceptor& acceptor, asio::io_context& io, std::shared_ptr<const Body> body) {
    // Several threads run this one io_context, so each accepted socket gets a strand as its
    // executor. It keeps two handlers of the same connection from running at once, which the
    // unlocked members of the session rely on.
    acceptor.async_accept(asio::make_strand(io), [&acceptor, &io, body](beast::error_code ec, tcp::socket s) {
        if (!ec) std::make_shared<SharedSession>(std::move(s), body)->Start();
        acceptShared(acceptor, io, body);
    });
}

// nullopt means the file could not be opened; an empty file gives an empty string.
std::optional<std::string> readFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Counts the CPUs this process may run on, so that under taskset to 2 of 16 cores it gives 2. If
// the call fails, the machine's count is used, which may be reported as 0 and is therefore raised
// to 1.
unsigned allowedCpus() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return std::max(1u, std::thread::hardware_concurrency());
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

// Both options must be set between open and bind. SO_REUSEPORT is needed on each socket: without
// it the second acceptor's bind to the same port fails. The kernel then spreads new connections
// over the listening sockets. The Asio calls throw on failure.
void listenOn(tcp::acceptor& acceptor, const tcp::endpoint& ep) {
    acceptor.open(ep.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    int one = 1;
    ::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    acceptor.bind(ep);
    acceptor.listen(asio::socket_base::max_listen_connections);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s HOST PORT FILE CONTENT-TYPE [THREADS] [GZFILE|shared]\n", argv[0]);
        return 2;
    }
    auto bytes = readFile(argv[3]);
    if (!bytes) {
        std::fprintf(stderr, "cannot read %s\n", argv[3]);
        return 1;
    }
    // THREADS of 0 means the same as leaving it out.
    unsigned threads = argc > 5 && std::stoul(argv[5]) > 0 ? static_cast<unsigned>(std::stoul(argv[5])) : allowedCpus();
    std::string mode = argc > 6 ? argv[6] : "";
    tcp::endpoint ep(asio::ip::make_address(argv[1]), static_cast<unsigned short>(std::stoul(argv[2])));

    // Handlers keep references to the acceptors and loops, and unique_ptr keeps those addresses
    // fixed while the vectors grow. The acceptors are declared after the loops so that they are
    // destroyed first.
    std::vector<std::unique_ptr<asio::io_context>> loops;
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    auto body = std::make_shared<Body>(Body{*bytes, argv[4]});
    Prebuilt answer{response(argv[4], *bytes, false), {}};
    if (mode == "shared") {
        loops.push_back(std::make_unique<asio::io_context>(static_cast<int>(threads)));
        acceptors.push_back(std::make_unique<tcp::acceptor>(*loops[0]));
        listenOn(*acceptors[0], ep);
        acceptShared(*acceptors[0], *loops[0], body);
    } else {
        if (!mode.empty()) {
            auto gz = readFile(mode.c_str());
            if (!gz) {
                std::fprintf(stderr, "cannot read %s\n", mode.c_str());
                return 1;
            }
            answer.gzip = response(argv[4], *gz, true);
        }
        for (unsigned i = 0; i < threads; ++i) {
            loops.push_back(std::make_unique<asio::io_context>(1));
            acceptors.push_back(std::make_unique<tcp::acceptor>(*loops[i]));
            listenOn(*acceptors[i], ep);
            acceptFast(*acceptors[i], answer);
        }
    }

    // The wait is registered on the first loop, which exists in both modes. Its handler stops all
    // loops, so each run() below returns and the threads can be joined.
    asio::signal_set signals(*loops[0], SIGINT, SIGTERM);
    signals.async_wait([&loops](beast::error_code, int) {
        for (auto& l : loops) l->stop();
    });
    // The sockets are already listening, so a client that connects now is queued by the kernel
    // until the loops run.
    std::printf("ready\n");
    std::fflush(stdout);

    std::vector<std::thread> pool;
    // Starts at 1 because the main thread runs loop 0 itself. With 4 threads the fast mode gives
    // loops 1, 2 and 3 to the new threads; in shared mode there is a single loop and all four run
    // it.
    for (unsigned i = 1; i < threads; ++i) {
        asio::io_context& io = *loops[loops.size() == 1 ? 0 : i];
        pool.emplace_back([&io] { io.run(); });
    }
    loops[0]->run();
    for (auto& t : pool) t.join();
    return 0;
}
