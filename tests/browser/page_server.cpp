// The page server of the browser tests: the server core with the site's error page,
// static files, home and test pages, plus two pages of its own: the register page
// for a name given in the query (its real handler needs a registration session) and
// "/boom", a failure whose error page carries details, and the signed-in pages over a fixed
// user under /fixture/. VELMORA_SELF_HOSTED_ASSETS=1
// serves the pages with their libraries and font from /static/. Listens on a free
// loopback port, prints "listening on http://<addr>" and serves until SIGTERM/SIGINT.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "internal/handlers/handlers.hpp"
#include "internal/handlers/responses.hpp"
#include "internal/handlers/security.hpp"
#include "internal/view/page/account.hpp"
#include "internal/view/page/page.hpp"
#include "lib/trelk/logger.hpp"
#include "lib/zorv/server.hpp"
#include "pkg/embedfs/embedfs.hpp"
#include "platform/html/html.hpp"
#include "platform/http/mux.hpp"
#include "tests/support/port.hpp"

namespace {

int fail(const char* step, const errors::Error& err) {
    std::fprintf(stderr, "page server: %s: %s\n", step, err.Message().c_str());
    return 1;
}

page::ProfileView fixtureProfile() {
    page::ProfileView v;
    v.Username = "ferris";
    v.DiscordName = "Ferris";
    v.DiscordID = "80351110224678912";
    v.MemberSince = 1766000000;
    v.Sessions = {{"s1", "Firefox on Linux", "127.0.0.1", 1766000000, 1766100000, true},
                  {"s2", "Chrome on Android", "127.0.0.1", 1766000500, 1766090000, false}};
    return v;
}

// A started server on a free port, or null when it did not get ready in time.
errors::Result<std::shared_ptr<zorv::Server>> start(std::shared_ptr<trelk::Logger> logger,
                                                    std::shared_ptr<const embedfs::FS> files) {
    zorv::Config cfg;
    cfg.Host = "127.0.0.1";
    // The core turns port 0 into its default port: it is given a free one.
    cfg.Port = velmora::testing::FreePort();
    cfg.ErrorDetails = true;  // "/boom" shows its details, as under scripts/run
    const char* gzip = std::getenv("VELMORA_GZIP");
    cfg.GZIP = gzip != nullptr && std::string_view(gzip) == "1";
    auto made = zorv::NewServer(&cfg);
    if (!made) return errors::Fail(errors::Wrap(made.error(), "zorv.NewServer"));
    std::shared_ptr<zorv::Server> owner = *made;
    zorv::Server& server = *owner;

    if (auto s = server.AddLogger(logger); !s) return errors::Fail(errors::Wrap(s.error(), "AddLogger"));
    if (auto s = server.AddErrorPage(handlers::ErrorPage); !s) {
        return errors::Fail(errors::Wrap(s.error(), "AddErrorPage"));
    }
    auto route = [](std::string path, std::vector<zorv::Method> methods, http::Handler h) {
        zorv::Route r;
        r.Path = std::move(path);
        r.Methods = std::move(methods);
        r.Handler = std::move(h);
        return r;
    };
    std::vector<zorv::Route> routes{
        route("/static/", {"GET"}, http::StripPrefix("/static/", handlers::StaticFS(files, server))),
        route("/", {"GET"}, handlers::Index(server)),
        route("/test", {"GET", "POST"}, handlers::Test(server)),
        route("/register", {"GET"},
              [](http::ResponseWriter& w, const http::Request& r) {
                  w.Headers().Set("Content-Type", "text/html; charset=utf-8");
                  html::Writer out([&w](std::string_view b) { return w.Write(b); });
                  (void)page::Register(r.FormValue("name")).Render(r.ctx, out);
              }),
        // The signed-in pages over a fixed user, for checks of their markup alone.
        route("/fixture/profile", {"GET"},
              [](http::ResponseWriter& w, const http::Request& r) {
                  handlers::renderPage(w, r, page::Profile(fixtureProfile()));
              }),
        route("/fixture/sessions", {"GET"},
              [](http::ResponseWriter& w, const http::Request& r) {
                  handlers::renderPage(w, r, page::SessionList(fixtureProfile().Sessions));
              }),
        route("/fixture/account", {"GET"},
              [](http::ResponseWriter& w, const http::Request& r) {
                  handlers::renderPage(w, r, page::Account("ferris"));
              }),
        route("/fixture/about", {"GET"},
              [](http::ResponseWriter& w, const http::Request& r) { handlers::renderPage(w, r, page::About()); }),
        route("/boom", {"GET"},
              [&server](http::ResponseWriter& w, const http::Request& r) {
                  handlers::throwInternalServiceError(
                      server, w, r, "Something went wrong while loading this page.",
                      errors::Wrap(errors::New("dial tcp 127.0.0.1:5432: connection refused"),
                                   "db.GetUserByDiscordID"));
              }),
    };
    if (auto s = server.AddRoutes(routes); !s) return errors::Fail(errors::Wrap(s.error(), "AddRoutes"));
    // The site's own protections, so that every page is tested under its real policy.
    const char* selfHosted = std::getenv("VELMORA_SELF_HOSTED_ASSETS");
    handlers::SecurityHeadersOptions headers;
    headers.SelfHostedAssets = selfHosted != nullptr && std::string_view(selfHosted) == "1";
    handlers::CrossSiteOptions crossSite;
    crossSite.AnyMethodPaths = {"/logout"};
    if (auto s = server.AddMiddleware(
            {handlers::SecurityHeaders(headers), handlers::RefuseCrossSite(server, std::move(crossSite))});
        !s) {
        return errors::Fail(errors::Wrap(s.error(), "AddMiddleware"));
    }

    auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::seconds(10));
    auto started = server.Start(ctx);
    cancel();
    if (!started) return errors::Fail(errors::Wrap(started.error(), "Start"));
    if (!server.IsReady()) return std::shared_ptr<zorv::Server>();
    return owner;
}

}  // namespace

int main() {
    // Block the stop signals in every thread; the main thread waits for them below.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    trelk::Config logCfg;
    logCfg.LogLevel = trelk::Level::Warn;
    logCfg.LogOutput = "console";
    auto logger = trelk::NewLogger(&logCfg, std::make_shared<trelk::FdWriter>(2));
    if (!logger) return fail("logger", logger.error());

    auto files = embedfs::GetEmbeddedFS();
    if (!files) return fail("getStaticFiles", files.error());

    std::shared_ptr<zorv::Server> server;
    for (int attempt = 0; attempt < 3 && !server; ++attempt) {
        auto made = start(*logger, *files);
        if (!made) return fail("start", made.error());
        server = *made;
    }
    if (!server) {
        std::fprintf(stderr, "page server: not ready after three attempts\n");
        return 1;
    }
    std::printf("listening on http://%s\n", server->Addr().c_str());
    std::fflush(stdout);

    int sig = 0;
    sigwait(&stop, &sig);
    auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::seconds(5));
    auto down = server->Shutdown(ctx);
    cancel();
    return down ? 0 : fail("Shutdown", down.error());
}
