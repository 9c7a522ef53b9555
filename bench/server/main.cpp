// The benchmark's server: the server core (with or without gzip) serving one
// file under /static/ and its health route, until SIGINT or SIGTERM.
//
//   bench_server HOST PORT FILE [gzip|engine]
// prints "ready" once it answers its health probe. "engine" serves the same routes from
// the HTTP engine alone (router and file server, no server core), to tell their costs apart.

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "lib/zorv/server.hpp"
#include "platform/context/context.hpp"
#include "platform/http/fs.hpp"
#include "platform/http/mux.hpp"
#include "platform/http/server.hpp"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s HOST PORT FILE [gzip]\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[3], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", argv[3]);
        return 1;
    }
    std::stringstream data;
    data << in.rdbuf();
    std::string path = argv[3];
    std::string name = path.substr(path.rfind('/') + 1);
    auto fs = std::make_shared<http::MapFS>();
    fs->Add(name, {data.str(), {}, "0123456789abcdef", "", ""});

    // Blocks the signals here so that every thread inherits the mask and sigwait sees them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    if (argc > 4 && std::string(argv[4]) == "engine") {
        http::ServeMux mux;
        (void)mux.Handle("GET /healthz", [](http::ResponseWriter&, const http::Request&) {});
        (void)mux.Handle("GET /static/", http::StripPrefix("/static/", http::FileServer(fs)));
        http::ServerOptions o;
        o.addr = std::string(argv[1]) + ":" + argv[2];
        o.handler = [&mux](http::ResponseWriter& w, const http::Request& r) { mux.ServeHTTP(w, r); };
        o.readHeaderTimeout = std::chrono::seconds(2);
        o.writeTimeout = std::chrono::seconds(10);
        o.idleTimeout = std::chrono::seconds(120);
        http::Server server(o);
        if (auto st = server.Listen(); !st) {
            std::fprintf(stderr, "%s\n", st.error().Message().c_str());
            return 1;
        }
        std::thread serving([&] { (void)server.Serve(); });
        std::printf("\nready\n");
        std::fflush(stdout);
        int sig = 0;
        sigwait(&signals, &sig);
        auto [sctx, scancel] = context::WithTimeout(context::Background(), std::chrono::seconds(5));
        auto st = server.Shutdown(sctx);
        serving.join();
        return st ? 0 : 1;
    }

    zorv::Config cfg;
    cfg.Host = argv[1];
    cfg.Port = std::stoul(argv[2]);
    cfg.GZIP = argc > 4 && std::string(argv[4]) == "gzip";
    auto server = zorv::NewServer(&cfg);
    if (!server) {
        std::fprintf(stderr, "%s\n", server.error().Message().c_str());
        return 1;
    }
    auto files = zorv::SafeFileServer(fs);
    if (!files) {
        std::fprintf(stderr, "%s\n", files.error().Message().c_str());
        return 1;
    }
    auto routes = (*server)->AddRoutes(
        {{.Path = "/static/", .Method = "GET", .Methods = {}, .Handler = http::StripPrefix("/static/", *files)}});
    if (!routes) {
        std::fprintf(stderr, "%s\n", routes.error().Message().c_str());
        return 1;
    }
    auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::seconds(10));
    if (auto st = (*server)->Start(ctx); !st || !(*server)->IsReady()) {
        std::fprintf(stderr, "server did not become ready\n");
        return 1;
    }
    std::printf("\nready\n");
    std::fflush(stdout);
    int sig = 0;
    sigwait(&signals, &sig);
    auto [sctx, scancel] = context::WithTimeout(context::Background(), std::chrono::seconds(5));
    auto st = (*server)->Shutdown(sctx);
    return st ? 0 : 1;
}
