// The smallest Beast server that answers every GET with the same bytes: the ceiling a
// page handler on the same engine could reach. One io_context run by THREADS threads,
// keep-alive, no routing, no logging.
//
//   bench_beast_peer HOST PORT FILE CONTENT-TYPE [THREADS]
// prints "ready" once it listens; serves until SIGINT or SIGTERM.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

struct Body {
    std::string bytes;
    std::string type;
};

class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(tcp::socket socket, std::shared_ptr<const Body> body)
        : stream_(std::move(socket)), body_(std::move(body)) {}
    void Start() { read(); }

  private:
    void read() {
        req_ = {};
        bhttp::async_read(stream_, buffer_, req_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->close();
            self->answer();
        });
    }

    void answer() {
        res_ = {};
        res_.version(req_.version());
        res_.result(bhttp::status::ok);
        res_.set(bhttp::field::server, "peer");
        res_.set(bhttp::field::content_type, body_->type);
        res_.keep_alive(req_.keep_alive());
        if (req_.method() != bhttp::verb::head) res_.body() = body_->bytes;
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

void accept(tcp::acceptor& acceptor, asio::io_context& io, std::shared_ptr<const Body> body) {
    acceptor.async_accept(asio::make_strand(io), [&acceptor, &io, body](beast::error_code ec, tcp::socket s) {
        if (!ec) std::make_shared<Session>(std::move(s), body)->Start();
        accept(acceptor, io, body);
    });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s HOST PORT FILE CONTENT-TYPE [THREADS]\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[3], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", argv[3]);
        return 1;
    }
    auto body = std::make_shared<Body>();
    body->bytes.assign(std::istreambuf_iterator<char>(in), {});
    body->type = argv[4];
    unsigned threads = argc > 5 ? static_cast<unsigned>(std::stoul(argv[5])) : std::thread::hardware_concurrency();

    asio::io_context io(static_cast<int>(threads));
    tcp::endpoint ep(asio::ip::make_address(argv[1]), static_cast<unsigned short>(std::stoul(argv[2])));
    tcp::acceptor acceptor(io);
    acceptor.open(ep.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen(asio::socket_base::max_listen_connections);
    accept(acceptor, io, body);

    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&io](beast::error_code, int) { io.stop(); });
    std::printf("ready\n");
    std::fflush(stdout);

    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& t : pool) t.join();
    return 0;
}
