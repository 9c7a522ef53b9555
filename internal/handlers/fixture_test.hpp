#pragma once
// A started server core with the site's error page and a logger that keeps its
// lines, for handler tests. It really listens (on a free loopback port) because the
// core accepts error records only once it has answered its own health probe.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "internal/handlers/handlers.hpp"
#include "lib/trelk/logger.hpp"
#include "lib/zorv/server.hpp"
#include "platform/context/context.hpp"
#include "tests/support/port.hpp"

namespace handlers {

class TestServer {
  public:
    explicit TestServer(std::vector<zorv::Route> routes = {}) {
        ::setenv("NO_COLOR", "1", 1);
        trelk::Config logCfg;
        logCfg.LogLevel = trelk::Level::Debug;
        logCfg.LogOutput = "console";
        auto logger = trelk::NewLogger(&logCfg, console_);
        if (!logger) ADD_FAILURE() << logger.error().Message();

        cfg_.Host = "127.0.0.1";
        // The core turns port 0 into its default port: it is given a free one.
        cfg_.Port = velmora::testing::FreePort();
        cfg_.ErrorDetails = true;  // the pages and modal as under scripts/run; the default hides them
        auto server = zorv::NewServer(&cfg_);
        if (!server) {
            ADD_FAILURE() << server.error().Message();
            return;
        }
        server_ = *server;
        expectOK(server_->AddLogger(*logger));
        expectOK(server_->AddErrorPage(ErrorPage));
        if (routes.empty()) {
            zorv::Route root;
            root.Path = "/";
            root.Method = "GET";
            root.Handler = [](http::ResponseWriter&, const http::Request&) {};
            routes.push_back(std::move(root));
        }
        expectOK(server_->AddRoutes(routes));
        auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::seconds(10));
        expectOK(server_->Start(ctx));
        cancel();
        if (!server_->IsReady()) ADD_FAILURE() << "server did not become ready";
        console_->Clear();
    }
    ~TestServer() {
        if (!server_) return;
        auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::seconds(5));
        (void)server_->Shutdown(ctx);
        cancel();
    }
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    zorv::Server& get() { return *server_; }
    std::string Log() const { return console_->String(); }
    std::vector<std::string> LogLines() const { return console_->Lines(); }
    void ClearLog() { console_->Clear(); }

  private:
    static void expectOK(const errors::Status& s) {
        if (!s) ADD_FAILURE() << s.error().Message();
    }

    zorv::Config cfg_;
    std::shared_ptr<trelk::MemoryWriter> console_ = std::make_shared<trelk::MemoryWriter>();
    std::shared_ptr<zorv::Server> server_;
};

}  // namespace handlers
