// Raw bytes sent to a running server over loopback, for the connection's own steps: reads
// under the limits, keep-alive and pipelining, the answers and the close. Slow (a connection
// per input); request_fuzz covers the parsing and checks in-process.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "platform/http/fs.hpp"
#include "platform/http/server.hpp"

namespace {

using namespace std::chrono_literals;

int port() {
    static int p = [] {
        auto files = std::make_shared<http::MapFS>();
        files->Add("/index.html", {"<p>home</p>", std::chrono::system_clock::from_time_t(1700000000), "", "", ""});
        files->Add("/css/site.css", {std::string(3000, 'a'), std::chrono::system_clock::from_time_t(1600000000),
                                     "0123456789abcdef", "", ""});
        http::Handler serveFiles = http::FileServer(files);
        http::ServerOptions o;
        o.addr = "127.0.0.1:0";
        o.readHeaderTimeout = 2s;
        o.readTimeout = 2s;
        o.writeTimeout = 2s;
        o.idleTimeout = 2s;
        o.maxHeaderBytes = 2048;
        o.maxBodyBytes = 4096;
        o.threads = 2;
        o.handler = [serveFiles](http::ResponseWriter& w, const http::Request& r) {
            (void)r.Cookies();
            (void)r.FormValue("a");
            (void)r.PostFormValue("b");
            (void)r.Query();
            serveFiles(w, r);
        };
        // Serves until the process ends: never destroyed, so that no exit handler
        // stops it under a request.
        static http::Server* server = new http::Server(o);
        if (auto st = server->Listen(); !st) {
            std::fprintf(stderr, "conn_fuzz: %s\n", st.error().Message().c_str());
            std::abort();
        }
        std::thread([] { (void)server->Serve(); }).detach();
        std::string addr = server->Addr();
        return std::atoi(addr.substr(addr.rfind(':') + 1).c_str());
    }();
    return p;
}

// A loopback connection to the server. The socket closes with a reset (no linger), so
// that millions of inputs leave no TIME_WAIT behind to use up the local ports; a refused
// or failed connect is retried for a few seconds, as a busy machine may need, and only
// then counts as a server that stopped accepting.
int connectTo(int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(std::uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int attempt = 0; attempt < 100; ++attempt) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) std::abort();
        timeval tv{3, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        linger noLinger{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &noLinger, sizeof noLinger);
        if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return fd;
        int err = errno;
        close(fd);
        if (attempt == 99) {
            std::fprintf(stderr, "conn_fuzz: connect: %s\n", std::strerror(err));
            std::abort();
        }
        std::this_thread::sleep_for(50ms);
    }
    return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int fd = connectTo(port());
    for (std::size_t sent = 0; sent < size;) {
        ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the server may answer and close before reading everything
        sent += std::size_t(n);
    }
    shutdown(fd, SHUT_WR);
    std::string reply;
    char buf[4096];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, std::size_t(n));
    close(fd);
    // Whatever came in, what goes out is HTTP/1.x responses or nothing.
    if (!reply.empty() && std::string_view(reply).substr(0, 7) != "HTTP/1.") {
        std::fprintf(stderr, "conn_fuzz: not an HTTP/1.x response: %s\n", reply.substr(0, 200).c_str());
        std::abort();
    }
    return 0;
}
