/*
 * Checks the server from construction to teardown, mostly over real loopback connections and
 * partly by handing ThrowError a response recorder. A test builds a Config, passes it to
 * NewServer, attaches what it needs (logger, error page, routes, middleware), calls Start and then
 * sends requests with Fetch. Routes have to be added before Start, and Shutdown works only on a
 * server that has become ready. Outcomes are read from the response and from the log file, whose
 * lines show T in place of the time so that whole entries can be compared as text.
 */
#include "lib/zorv/server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <tuple>

#include "lib/zorv/fixture_test.hpp"
#include "platform/fiber/fiber.hpp"
#include "platform/http/recorder.hpp"

namespace zorv {
namespace {

using namespace zorv::testing;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST(NewServer, HostCheck) {
    struct Case {
        std::string host;
        bool valid;
    };
    // The entry of 254 letters has no dot, so it is over both DNS limits at once, 253 for a name
    // and 63 for a label. It does not tell which of the two rejects it.
    std::vector<Case> cases = {
        {"localhost", true},        {"0.0.0.0", true},          {"::1", true},
        {"my-host.example", true},  {"127.0.0.1", true},        {"fe80::1", true},
        {"a1.b-2.c", true},         {"LOCALHOST", false},       {"my_host", false},
        {"127.000.000.001", false}, {"0:0:0:0:0:0:0:1", false}, {"::ffff:127.0.0.1", false},
        {"-a.example", false},      {"a-.example", false},      {"a..b", false},
        {"256.1.1.1", false},       {"FE80::1", false},         {std::string(254, 'a'), false},
        {"host.example.", false},
    };
    for (const auto& c : cases) {
        Config cfg;
        cfg.Host = c.host;
        auto s = NewServer(&cfg);
        EXPECT_EQ(s.has_value(), c.valid) << c.host;
        // A wrong verdict has been reported just above without ending the loop, so the second
        // condition keeps error() from being called on a result that holds a server.
        if (!c.valid && !s) {
            EXPECT_EQ(s.error().Message(), "Hostname '" + c.host + "' is not valid");
        }
    }
    // A null config gives an error result instead of being dereferenced.
    EXPECT_EQ(NewServer(nullptr).error().Message(), "Config cannot be nil");
}

// NewServer takes the config by pointer and fills the defaults into the caller's object, so code
// that holds the config can read the effective host, port and timeouts from it afterwards.
TEST(NewServer, WritesDefaultsBack) {
    Config cfg;
    cfg.Host = "";
    cfg.Port = 0;
    cfg.GZIP = true;
    // Zero means unset for these durations: it becomes 2s here and 10s for writing. A negative
    // value is a setting of its own and must not be replaced.
    cfg.ReadHeaderTimeout = 0s;
    cfg.WriteTimeout = 0s;
    cfg.IdleTimeout = -1s;
    auto s = NewServer(&cfg);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(cfg.Host, "127.0.0.1");
    EXPECT_EQ(cfg.Port, 3000u);
    EXPECT_EQ(cfg.ReadHeaderTimeout, 2s);
    EXPECT_EQ(cfg.WriteTimeout, 10s);
    EXPECT_EQ(cfg.IdleTimeout, -1s);  // negative: no limit, kept
    EXPECT_EQ((*s)->Addr(), "127.0.0.1:3000");
    // The server has its own GZIP switch, which starts with the value given in the config.
    EXPECT_TRUE((*s)->GZIP);
    EXPECT_FALSE((*s)->IsReady());

    Config v6;
    v6.Host = "::1";
    v6.Port = 8080;
    // An IPv6 host needs the brackets, since otherwise the colon before the port could not be told
    // from those of the address.
    EXPECT_EQ((*NewServer(&v6))->Addr(), "[::1]:8080");
    EXPECT_EQ((*s)->AddLogger(nullptr).error().Message(), "Unable to add logger, no logger provided");
}

// Walks through one whole life of a server, including the calls made at the wrong time: Start
// without routes, Shutdown before Start and Shutdown a second time. Each of these returns an error
// and leaves the server usable for the next step.
TEST(Lifecycle, StartProbeAndShutdown) {
    LogFile log;
    Config cfg = LocalConfig();
    auto s = *NewServer(&cfg);
    EXPECT_EQ(s->Start(context::Background()).error().Message(),
              "Server.AddRoutes must be run before starting the server");
    EXPECT_EQ(s->Shutdown(context::Background()).error().Message(), "Server isn't running");

    ASSERT_TRUE(s->AddLogger(log.logger));
    ASSERT_TRUE(
        s->AddRoutes({{.Path = "/hello",
                       .Method = "GET",
                       .Methods = {},
                       .Handler = [](http::ResponseWriter& w, const http::Request&) { (void)w.Write("hi"); }}}));
    // Start builds the chain itself.
    ASSERT_TRUE(s->Start(context::Background()));
    // Start returns after its own probe has been answered, so no waiting is needed here. The flag
    // and the event have to agree.
    EXPECT_TRUE(s->IsReady());
    EXPECT_TRUE(s->Ready()->Fired());

    auto resp = Fetch(*s, "GET", "/hello");
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    EXPECT_EQ(resp->body, "hi");
    // No route was added for this path, so the server provides it itself, with status 200 and an
    // empty body. This request and the probe made by Start are the two entries that the log check
    // at the end asks for at least.
    auto health = Fetch(*s, "GET", "/healthz");
    ASSERT_TRUE(health.has_value());
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(health->body, "");

    // The limit turns a shutdown that hangs into a failure after five seconds instead of a test
    // that never ends.
    auto [ctx, cancel] = context::WithTimeout(context::Background(), 5s);
    EXPECT_TRUE(s->Shutdown(ctx));
    cancel();
    EXPECT_FALSE(s->IsReady());
    EXPECT_EQ(s->Shutdown(context::Background()).error().Message(), "Server isn't running");
    // With the listener gone the request fails as a transport error, so there is no response and
    // no status to look at.
    EXPECT_FALSE(Fetch(*s, "GET", "/hello").has_value());

    // ElementsAre with one entry also proves that the line is written once. The address and thread
    // count come from the server because they can differ between runs.
    EXPECT_THAT(log.Matching("Listening for requests"),
                ElementsAre(R"({"level":"info","address":")" + s->Addr() + R"(","io_threads":)" +
                            std::to_string(s->IOThreadCount()) + R"(,"time":T,"message":"Listening for requests"})"));
    // The probe went through the chain and was logged like any request.
    EXPECT_THAT(log.Matching(R"("resource":"/healthz")"), ::testing::SizeIs(::testing::Ge(2u)));
}

// When the context has ended before the probe succeeds, Start still returns success, but the
// server is not marked ready. Callers that need a serving server must therefore check IsReady or
// Ready as well as the result of Start.
TEST(Lifecycle, ContextEndsBeforeProbe) {
    Config cfg = LocalConfig();
    auto s = *NewServer(&cfg);
    // The server keeps its handlers, so a handler that captured the shared pointer would keep its
    // own server alive for good. The plain pointer avoids that cycle and is valid as long as the
    // server runs the handler.
    Server* raw = s.get();
    ASSERT_TRUE(s->AddRoutes({{.Path = "/", .Method = "GET", .Methods = {}, .Handler = Nothing},
                              {.Path = "/missing",
                               .Method = "GET",
                               .Methods = {},
                               .Handler = [raw](http::ResponseWriter& w, const http::Request& r) {
                                   ZORVError e;
                                   e.StatusCode = 404;
                                   e.Message = "Not here";
                                   e.Error = errors::New("cause");
                                   (void)raw->ThrowError(w, r, e);
                               }}}));
    auto [ctx, cancel] = context::WithCancel(context::Background());
    cancel();
    EXPECT_TRUE(s->Start(ctx));
    EXPECT_FALSE(s->IsReady());
    // Listening already: requests before readiness are served as any other.
    auto r = Fetch(*s, "GET", "/missing");
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->status, 404);
    // Shutdown goes by readiness and not by the open listener: the server has just answered a
    // request and is still reported as not running.
    EXPECT_EQ(s->Shutdown(context::Background()).error().Message(), "Server isn't running");
}

// Something else on the port must make Start fail, even if that other party answers the probe with
// success. Otherwise a server could report itself ready on the strength of another server's reply.
TEST(Lifecycle, AddressInUseFailsStart) {
    // A listener that accepts and never answers, and a server of ours that answers the probe.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero from the initialization, so bind picks a free one and getsockname below
    // reads it back. It is in network byte order, which is why the loop passes it through ntohs.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // No accept call is needed: the kernel completes connections into the backlog, so a probe sent
    // here would connect and then wait for a reply that does not come.
    ASSERT_EQ(::listen(fd, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    Config answering = LocalConfig();
    auto first = *NewServer(&answering);
    ASSERT_TRUE(first->AddRoutes({{.Path = "/", .Method = "GET", .Methods = {}, .Handler = Nothing}}));
    ASSERT_TRUE(first->Start(context::Background()));

    // The first port belongs to the silent listener, where a probe would hang, and the second to
    // the running server, where a probe would succeed. The result must be the same for both.
    for (std::uint16_t port : {ntohs(addr.sin_port), static_cast<std::uint16_t>(answering.Port)}) {
        LogFile log;
        Config cfg;
        cfg.Port = port;
        auto s = *NewServer(&cfg);
        ASSERT_TRUE(s->AddLogger(log.logger));
        ASSERT_TRUE(s->AddRoutes({{.Path = "/", .Method = "GET", .Methods = {}, .Handler = Nothing}}));
        // Bounds Start in case it does wait on the silent listener.
        auto [ctx, cancel] = context::WithTimeout(context::Background(), 20s);
        auto st = s->Start(ctx);
        cancel();
        ASSERT_FALSE(st.has_value()) << port;
        EXPECT_THAT(st.error().Message(), HasSubstr("in use"));
        EXPECT_FALSE(s->IsReady());
        EXPECT_THAT(log.Matching("Listening for requests"), IsEmpty());
    }
    ::close(fd);
    // The failed attempts on its port must not have disturbed the server that owns it.
    EXPECT_EQ(Fetch(*first, "GET", "/healthz")->status, 200);
}

// A shutdown that runs out of time leaves the server in a state from which a second call can
// finish the job.
TEST(Lifecycle, ShutdownWaitsForOpenRequestsUntilTheDeadline) {
    fiber::Event release;
    std::atomic<int> entered = 0;
    Config cfg = LocalConfig();
    auto s = *NewServer(&cfg);
    ASSERT_TRUE(s->AddRoutes({{.Path = "/slow",
                               .Method = "GET",
                               .Methods = {},
                               .Handler = [&](http::ResponseWriter& w, const http::Request&) {
                                   // Counted before the wait, so a nonzero value tells the test
                                   // that the request is open inside the handler. The wait has a
                                   // limit of 20 seconds so that the handler ends even if the test
                                   // never releases it.
                                   ++entered;
                                   (void)release.Wait(context::Background(), fiber::Clock::now() + 20s);
                                   (void)w.Write("done");
                               }}}));
    ASSERT_TRUE(s->Start(context::Background()));
    // Starts as a failure, so that a fetch that never stores its result shows up as "not sent" in
    // the assertion.
    errors::Result<http::ClientResponse> slow = errors::Fail(errors::New("not sent"));
    // Fetch blocks until the handler answers, so it needs a thread of its own while the test calls
    // Shutdown.
    std::thread client([&] { slow = Fetch(*s, "GET", "/slow"); });
    while (entered.load() == 0) std::this_thread::sleep_for(5ms);

    // Past the deadline: reported, and the server stays marked ready.
    auto [short_, cancelShort] = context::WithTimeout(context::Background(), 200ms);
    auto st = s->Shutdown(short_);
    cancelShort();
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().Message(), ::testing::StartsWith("Failed to shutdown the server gracefully: "));
    EXPECT_TRUE(s->IsReady());

    // The open request still completes, and then the shutdown does too.
    release.Notify();
    // The second call is possible because the first left the server marked ready; a server that is
    // not ready answers "Server isn't running" instead.
    auto [ctx, cancel] = context::WithTimeout(context::Background(), 10s);
    EXPECT_TRUE(s->Shutdown(ctx));
    cancel();
    // The client thread writes the result without a lock, so it may be read only after the join.
    client.join();
    ASSERT_TRUE(slow.has_value()) << slow.error().Message();
    EXPECT_EQ(slow->body, "done");
    EXPECT_FALSE(s->IsReady());
}

// Dropping the last outside reference while a request is open must not destroy the server under
// it. The request keeps the server alive, and the server goes away once the request has been
// finished and logged.
TEST(Lifecycle, StuckRequestKeepsWhatItUsesPastTheServer) {
    // The handler parks on its fiber (it must never block its loop's thread) until let go.
    fiber::Event entered, open;
    Config cfg = LocalConfig();
    auto s = *NewServer(&cfg);
    LogFile log;
    ASSERT_TRUE(s->AddLogger(log.logger));
    // The events are captured by value, so the handler does not depend on the locals of the test.
    // Copies share one state: a Notify on the handler's copy wakes the Wait on the test's own.
    ASSERT_TRUE(s->AddRoutes({{.Path = "/stuck",
                               .Method = "GET",
                               .Methods = {},
                               .Handler = [entered, open](http::ResponseWriter& w, const http::Request&) {
                                   entered.Notify();
                                   // Not the request's context: teardown's cancel must not end it.
                                   (void)open.Wait(context::Background(), fiber::kNoLimit);
                                   (void)w.Write("done");
                               }}}));
    ASSERT_TRUE(s->Start(context::Background()));
    // Built now because the client thread must not touch the server pointer, which is reset while
    // the request is still open.
    std::string url = "http://" + s->Addr() + "/stuck";
    errors::Result<http::ClientResponse> stuck = errors::Fail(errors::New("not sent"));
    std::thread client([&, url] {
        http::ClientOptions opts;
        opts.timeout = 30s;
        stuck = http::Client(opts).Get(context::Background(), url);
    });
    ASSERT_TRUE(entered.Wait(context::Background(), fiber::Clock::now() + 10s).Ready());
    auto [ctx, cancel] = context::WithTimeout(context::Background(), 100ms);
    // 100ms run out while the handler is parked, so the graceful shutdown has to fail here.
    EXPECT_FALSE(s->Shutdown(ctx).has_value());
    cancel();
    // The last reference goes while the handler is inside; the request logging after it
    // still runs on a live server.
    std::weak_ptr<Server> weak = s;
    // The weak pointer watches without owning. That it has not expired after this reset shows that
    // the open request holds a reference.
    s.reset();
    EXPECT_FALSE(weak.expired());
    open.Notify();
    client.join();
    // The client can have its answer before the serving side lets go of the server, so expiry is
    // polled, 500 times 10ms or about five seconds at most.
    for (int i = 0; i < 500 && !weak.expired(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(weak.expired());
    EXPECT_THAT(log.Matching(R"("resource":"/stuck")"), ::testing::SizeIs(1));
}

// The body limit belongs to the route and is inclusive: with 100 set, 100 bytes pass and 101 give
// 413. The route without a limit of its own takes 5000 bytes, and its trailing slash makes it
// serve /files/x too.
TEST(Lifecycle, RoutesBoundTheirBodies) {
    Config cfg = LocalConfig();
    auto s = *NewServer(&cfg);
    auto echo = [](http::ResponseWriter& w, const http::Request& r) { (void)w.Write(std::to_string(r.body.size())); };
    ASSERT_TRUE(s->AddRoutes({{.Path = "/form", .Method = "POST", .Methods = {}, .Handler = echo, .MaxBodyBytes = 100},
                              {.Path = "/files/", .Method = "POST", .Methods = {}, .Handler = echo}}));
    ASSERT_TRUE(s->Start(context::Background()));
    // Only the first element names the tuple type; the braced ones after it take their type from
    // it.
    for (auto [path, size, status] : {std::tuple{"/form", 100, 200}, {"/form", 101, 413}, {"/files/x", 5000, 200}}) {
        http::ClientRequest req;
        req.method = "POST";
        req.url = "http://" + s->Addr() + path;
        req.body = std::string(size, 'b');
        auto r = http::Client().Do(req);
        ASSERT_TRUE(r.has_value()) << r.error().Message();
        EXPECT_EQ(r->status, status) << path << " " << size;
    }
}

// A server that has been started and is ready, with a logger into a file.
struct Running {
    // Each setup step uses EXPECT because ASSERT returns from the function, which does not compile
    // in a constructor. Routes and middleware go in before Start, which builds the chain from
    // them.
    explicit Running(std::vector<Route> routes, std::vector<Middleware> mw = {}, bool withPage = false,
                     bool withLogger = true) {
        Config cfg = LocalConfig();
        server = *NewServer(&cfg);
        if (withLogger) {
            EXPECT_TRUE(server->AddLogger(log.logger));
        }
        if (withPage) {
            EXPECT_TRUE(
                server->AddErrorPage([](const ZORVError& e) -> errors::Result<std::shared_ptr<const ErrorPage>> {
                    // The record is copied into the page because the page is rendered after this
                    // function has returned, when the reference may no longer be valid.
                    return MakeErrorPage([e](const context::Context&, http::ResponseWriter& w) {
                        // The suffix appears only when the server put a reference into the record,
                        // for example "page for 404: Gone" without one and "page for 500: Broken
                        // ref " followed by eight hex digits with one.
                        std::string ref = e.Reference.empty() ? "" : " ref " + e.Reference;
                        return w.Write("page for " + std::to_string(e.StatusCode) + ": " + e.Message + ref);
                    });
                }));
        }
        EXPECT_TRUE(server->AddRoutes(routes));
        if (!mw.empty()) {
            EXPECT_TRUE(server->AddMiddleware(mw));
        }
        EXPECT_TRUE(server->Start(context::Background()));
        EXPECT_TRUE(server->IsReady());
    }
    // Declared before the server so that it is destroyed after it, and the server can still log
    // while it goes down.
    LogFile log;
    std::shared_ptr<Server> server;
};

// Builds a record that ThrowError accepts as long as status and message are valid. The attached
// error is the text "cause" that the log checks look for, and the defaults are an empty level and
// no page.
ZORVError record(int status, std::string message, ErrorLevel level = "", bool page = false) {
    ZORVError e;
    e.StatusCode = status;
    e.Message = std::move(message);
    e.Error = errors::New("cause");
    e.Level = std::move(level);
    e.RenderErrorPage = page;
    return e;
}

// A record that is refused comes back as an error before anything is sent, so the caller can still
// write a response of its own.
TEST(ThrowError, RefusesInvalidRecordsWritingNothing) {
    Running r({{.Path = "/", .Method = "GET", .Methods = {}, .Handler = Nothing}});
    struct Case {
        ZORVError record;
        std::string want;
    };
    ZORVError noError = record(400, "m");
    noError.Error.reset();
    // The first record lacks both status and message and gets the status error, which fixes the
    // order of the checks. A negative status is reported with the same message as zero.
    std::vector<Case> cases = {
        {record(0, ""), "ZORVError.StatusCode cannot be 0."},
        {record(-1, "m"), "ZORVError.StatusCode cannot be 0."},
        {record(400, ""), "ZORVError.Message cannot be empty"},
        {noError, "ZORVError.Error cannot be nil"},
    };
    for (const auto& c : cases) {
        http::ResponseRecorder rec;
        auto st = r.server->ThrowError(rec, http::NewRequest("GET", "/"), c.record);
        ASSERT_FALSE(st.has_value()) << c.want;
        EXPECT_EQ(st.error().Message(), c.want);
        EXPECT_FALSE(rec.wroteHeader);
        EXPECT_EQ(rec.body, "");
    }
}

// Until the server is ready the record is not honoured: status 403 becomes 500, no page is
// rendered, and the level Fatal is logged as error and does not end the process. The call itself
// still returns success, and the record's message is kept in its own log field.
TEST(ThrowError, BeforeReadyAnswersPlain500) {
    LogFile log;
    Config cfg = LocalConfig();
    auto s = *NewServer(&cfg);
    ASSERT_TRUE(s->AddLogger(log.logger));
    http::ResponseRecorder rec;
    auto st = s->ThrowError(rec, http::NewRequest("GET", "/"), record(403, "Forbidden here", "Fatal", true));
    EXPECT_TRUE(st.has_value());
    EXPECT_EQ(rec.code, 500);
    EXPECT_EQ(rec.body, "");
    EXPECT_THAT(log.Lines(), ElementsAre(R"({"level":"error","record":"Forbidden here","error":"cause","time":T,)"
                                         R"("message":"ThrowError called before server started"})"));
}

// Covers how a valid record is turned into a response and two log entries, the first for the
// record and the second saying what became of the page.
TEST(ThrowError, StatusLevelAndPage) {
    Running withPage({{.Path = "/", .Method = "GET", .Methods = {}, .Handler = Nothing}}, {}, true);
    Running noPage({{.Path = "/", .Method = "GET", .Methods = {}, .Handler = Nothing}});
    struct Case {
        std::string name;
        Running* r;
        ZORVError record;
        std::string body;
        std::string level;  // of the record's entry
        std::string debug;  // the debug entry that follows
    };
    // Level names are matched with their capital letter. "warn" is therefore not known and is
    // logged as error, the same as an empty level.
    std::vector<Case> cases = {
        {"page", &withPage, record(404, "Not here", "Warn", true), "page for 404: Not here", "warn",
         "Error page rendering"},
        {"no page asked", &withPage, record(409, "Taken", "Info", false), "", "info",
         "Error page specified not to render"},
        {"no page installed", &noPage, record(500, "Broken", "Debug", true), "", "debug", "No error page provided"},
        {"lower-case level", &noPage, record(400, "Odd", "warn"), "", "error", "No error page provided"},
        {"empty level", &noPage, record(400, "Plain"), "", "error", "No error page provided"},
    };
    for (const auto& c : cases) {
        http::ResponseRecorder rec;
        // The log grows from case to case, so this count is the index of the first line that the
        // next call adds.
        auto before = c.r->log.Lines().size();
        ASSERT_TRUE(c.r->server->ThrowError(rec, http::NewRequest("GET", "/"), c.record)) << c.name;
        EXPECT_EQ(rec.code, c.record.StatusCode) << c.name;
        EXPECT_EQ(rec.body, c.body) << c.name;
        auto lines = c.r->log.Lines();
        ASSERT_EQ(lines.size(), before + 2) << c.name;
        // Details hidden (the default): a 5xx entry carries the reference its page shows.
        std::string ref = c.record.StatusCode >= 500 ? R"("ref":"[0-9a-f]{8}",)" : "";
        // The message goes into the pattern unescaped, so messages in the table must not contain
        // characters that are special in a regular expression.
        EXPECT_TRUE(std::regex_match(
            lines[before], std::regex(R"(\{"level":")" + c.level + R"(",)" + ref +
                                      R"("error":"cause","time":T,"message":")" + c.record.Message + R"("\})")))
            << c.name << ": " << lines[before];
        EXPECT_EQ(lines[before + 1], R"({"level":"debug","time":T,"message":")" + c.debug + R"("})") << c.name;
    }
}

// The page and the log entry of one 5xx share a reference unless details are shown.
TEST(ThrowError, ServerErrorsCarryAReferenceUnlessDetailsAreShown) {
    Running r({{.Path = "/", .Method = "GET", .Methods = {}, .Handler = Nothing}}, {}, true);
    std::set<std::string> seen;
    // Status 500 comes twice to show that the reference is new for each call and does not depend
    // on the status.
    for (int status : {500, 503, 500}) {
        http::ResponseRecorder rec;
        ASSERT_TRUE(r.server->ThrowError(rec, http::NewRequest("GET", "/"), record(status, "Broken", "Error", true)));
        std::smatch m;
        ASSERT_TRUE(std::regex_search(rec.body, m, std::regex(" ref ([0-9a-f]{8})$"))) << rec.body;
        auto lines = r.log.Lines();
        // Guards the indexing from the end below.
        ASSERT_GE(lines.size(), 2u);
        // The record's entry, then the debug entry of the page.
        EXPECT_NE(lines[lines.size() - 2].find("\"ref\":\"" + m[1].str() + "\""), std::string::npos)
            << lines[lines.size() - 2];
        seen.insert(m[1].str());
    }
    // A set drops duplicates, so three entries mean three different references.
    EXPECT_EQ(seen.size(), 3u);
    http::ResponseRecorder client;
    // A 4xx page carries no reference, since its message already says what the client did wrong.
    ASSERT_TRUE(r.server->ThrowError(client, http::NewRequest("GET", "/"), record(404, "Gone", "Error", true)));
    EXPECT_EQ(client.body, "page for 404: Gone");
    // The switch is read at each call, so it takes effect on a server that is already running. The
    // 500 page then comes without a reference.
    r.server->ErrorDetails = true;
    http::ResponseRecorder shown;
    ASSERT_TRUE(r.server->ThrowError(shown, http::NewRequest("GET", "/"), record(500, "Broken", "Error", true)));
    EXPECT_EQ(shown.body, "page for 500: Broken");
}

// Once the status is decided, trouble with the page does not reach the caller: ThrowError still
// returns success and the failure shows only in the log.
TEST(ThrowError, FailingPageIsOnlyLogged) {
    // Declared before the server because the installed function keeps a reference to it.
    std::atomic<int> calls = 0;
    Running r({{.Path = "/", .Method = "GET", .Methods = {}, .Handler = Nothing}});
    ASSERT_TRUE(
        r.server->AddErrorPage([&calls](const ZORVError& e) -> errors::Result<std::shared_ptr<const ErrorPage>> {
            // AddErrorPage tries the function once before installing it, so the first call has to
            // yield a page that works. The later calls fail in one of two ways, chosen by status.
            if (calls++ == 0)
                return MakeErrorPage([](const context::Context&, http::ResponseWriter& w) { return w.Write("x"); });
            if (e.StatusCode == 502) return errors::Fail(errors::New("no template"));
            return MakeErrorPage([](const context::Context&, http::ResponseWriter& w) -> errors::Status {
                (void)w.Write("half");
                return errors::Fail(errors::New("render broke"));
            });
        }));
    http::ResponseRecorder rec;
    ASSERT_TRUE(r.server->ThrowError(rec, http::NewRequest("GET", "/"), record(502, "Bad gateway", "", true)));
    // The function failed to provide a page, so the client gets the status alone with an empty
    // body.
    EXPECT_EQ(rec.code, 502);
    EXPECT_EQ(rec.body, "");
    EXPECT_THAT(
        r.log.Matching("Failed to get a valid error page"),
        ElementsAre(
            R"({"level":"error","error":"no template","time":T,"message":"Failed to get a valid error page"})"));

    http::ResponseRecorder rec2;
    ASSERT_TRUE(r.server->ThrowError(rec2, http::NewRequest("GET", "/"), record(500, "Oops", "", true)));
    // What the page wrote before it failed is not taken back.
    EXPECT_EQ(rec2.body, "half");
    EXPECT_THAT(r.log.Matching("Failed to render error page"), ::testing::SizeIs(1));
}

// AddErrorPage makes one trial run and installs the function only if it returns a page that
// renders without error and writes something.
TEST(AddErrorPage, TestsTheFunctionOnce) {
    Config cfg = LocalConfig();
    auto s = *NewServer(&cfg);
    std::vector<ZORVError> seen;
    auto good = [&seen](const ZORVError& e) -> errors::Result<std::shared_ptr<const ErrorPage>> {
        seen.push_back(e);
        return MakeErrorPage([](const context::Context&, http::ResponseWriter& w) {
            // Setting a header without any body is enough for the trial to accept the page, while
            // the bare WriteHeader further down is not.
            w.Headers().Set("Content-Type", "text/html");
            return errors::Status{};
        });
    };
    ASSERT_TRUE(s->AddErrorPage(good));
    ASSERT_EQ(seen.size(), 1u);
    // The trial record has status 500 but neither message nor error. Page functions must cope with
    // both missing, though ThrowError would refuse such a record.
    EXPECT_EQ(seen[0].StatusCode, 500);
    EXPECT_EQ(seen[0].Message, "");
    EXPECT_FALSE(seen[0].Error.has_value());

    struct Case {
        std::string name;
        ErrorPageFunc fn;
        std::string want;
    };
    std::vector<Case> cases = {
        {"writes nothing",
         [](const ZORVError&) -> errors::Result<std::shared_ptr<const ErrorPage>> {
             return MakeErrorPage([](const context::Context&, http::ResponseWriter& w) {
                 w.WriteHeader(500);  // a status alone is not a page
                 return errors::Status{};
             });
         },
         "Render method of the error page did not write anything to the response writer"},
        {"function fails",
         [](const ZORVError&) -> errors::Result<std::shared_ptr<const ErrorPage>> {
             return errors::Fail(errors::New("no layout"));
         },
         "An error occured when trying to get the error page: no layout"},
        {"render fails",
         [](const ZORVError&) -> errors::Result<std::shared_ptr<const ErrorPage>> {
             return MakeErrorPage([](const context::Context&, http::ResponseWriter&) -> errors::Status {
                 return errors::Fail(errors::New("bad markup"));
             });
         },
         "An error occured when trying to render the error page: bad markup"},
    };
    for (const auto& c : cases) {
        auto st = s->AddErrorPage(c.fn);
        ASSERT_FALSE(st.has_value()) << c.name;
        EXPECT_EQ(st.error().Message(), c.want) << c.name;
    }
    EXPECT_EQ(seen.size(), 1u);  // the good function is still the one installed, untouched
}

// The function given to NewMiddleware returns two optional parts: the request to go on with and a
// record to answer with. Which of them are set decides whether the chain stops, answers and goes
// on, or just goes on.
TEST(NewMiddleware, ErrorStopsOrContinues) {
    std::atomic<int> reached = 0;
    context::Key who("test key ", "who");
    auto handler = [&](http::ResponseWriter& w, const http::Request& r) {
        ++reached;
        // Value gives a null pointer when the key is not in the context, and the handler then
        // writes "nobody".
        const std::string* v = r.ctx.Value<std::string>(who);
        (void)w.Write(v ? *v : "nobody");
    };
    Config cfg = LocalConfig();
    auto server = *NewServer(&cfg);
    LogFile log;
    ASSERT_TRUE(server->AddLogger(log.logger));
    ASSERT_TRUE(server->AddErrorPage([](const ZORVError& e) -> errors::Result<std::shared_ptr<const ErrorPage>> {
        return MakeErrorPage(
            [e](const context::Context&, http::ResponseWriter& w) { return w.Write("error page: " + e.Message); });
    }));
    ASSERT_TRUE(server->AddRoutes({{.Path = "/", .Method = "GET", .Methods = {}, .Handler = handler}}));
    // The modes are: "stop" returns only a record, "soft" returns a request and a record, "none"
    // returns neither and continues with the request as it came, and the default returns a request
    // whose context carries the name.
    auto mw = server->NewMiddleware([&](http::ResponseWriter&, const http::Request& req) -> MiddlewareResult {
        std::string mode = req.FormValue("mode");
        if (mode == "stop") return {std::nullopt, record(401, "Please login", "Info", true)};
        if (mode == "soft") return {req, record(400, "Soft warning", "Warn", false)};
        if (mode == "none") return {};
        return {req.WithContext(context::WithValue(req.ctx, who, std::string("alice"))), std::nullopt};
    });
    ASSERT_TRUE(server->AddMiddleware({mw}));
    ASSERT_TRUE(server->Start(context::Background()));

    auto stop = Fetch(*server, "GET", "/?mode=stop");
    ASSERT_TRUE(stop.has_value());
    EXPECT_EQ(stop->status, 401);
    EXPECT_EQ(stop->body, "error page: Please login");
    EXPECT_EQ(reached.load(), 0);
    EXPECT_THAT(log.Matching(R"("resource":"/")"), IsEmpty());  // never reached request logging

    // The record sets status 400 first, then the handler runs and adds its body. The status sent
    // by the record stands.
    auto soft = Fetch(*server, "GET", "/?mode=soft");
    EXPECT_EQ(soft->status, 400);
    EXPECT_EQ(soft->body, "nobody");
    auto none = Fetch(*server, "GET", "/?mode=none");
    EXPECT_EQ(none->body, "nobody");
    auto enriched = Fetch(*server, "GET", "/");
    EXPECT_EQ(enriched->body, "alice");
    // The three are soft, none and the enriched request; stop never got here.
    EXPECT_EQ(reached.load(), 3);
    EXPECT_THAT(log.Matching(R"("message":"Please login")"), ::testing::SizeIs(1));
    // With the id of the request it answered.
    EXPECT_THAT(log.Matching(R"("level":"warn","request_id":")"), ::testing::SizeIs(1));
    EXPECT_THAT(log.Matching(R"("error":"cause","time":T,"message":"Soft warning")"), ::testing::SizeIs(1));
}

// A middleware that returns an invalid record must not leave the client with an empty success. The
// answer is 500 and the handler is not run, even when a request to go on with was returned too.
TEST(NewMiddleware, InvalidRecordIsFatalNotAnEmptyAnswer) {
    std::atomic<int> reached = 0;
    Config cfg = LocalConfig();
    // This also keeps the test alive, since a fatal entry written through a logger ends the
    // process.
    auto server = *NewServer(&cfg);  // no logger: the fatal report goes to standard output
    ASSERT_TRUE(server->AddRoutes(
        {{.Path = "/", .Method = "GET", .Methods = {}, .Handler = [&](auto&, const auto&) { ++reached; }}}));
    auto mw = server->NewMiddleware([](http::ResponseWriter&, const http::Request& req) -> MiddlewareResult {
        std::string mode = req.FormValue("mode");
        if (mode == "stop") return {std::nullopt, record(0, "")};
        if (mode == "go") return {req, record(400, "")};
        return {};
    });
    ASSERT_TRUE(server->AddMiddleware({mw}));
    ASSERT_TRUE(server->Start(context::Background()));
    for (const char* path : {"/?mode=stop", "/?mode=go"}) {
        auto res = Fetch(*server, "GET", path);
        ASSERT_TRUE(res.has_value()) << path;
        EXPECT_EQ(res->status, 500) << path;
    }
    EXPECT_EQ(reached.load(), 0);
}

// Fails a request in three ways: a record at level Panic, a panic entry written straight to the
// logger, and an ordinary exception. Each must end as a 500 for that request while the next one is
// served as usual.
TEST(Panic, AbortsOnlyThatRequest) {
    Config cfg = LocalConfig();
    auto s = *NewServer(&cfg);
    LogFile log;
    ASSERT_TRUE(s->AddLogger(log.logger));
    // Compression is on so that the abort also has to pass through that layer. The aborted answer
    // must not be marked as gzip, which the Content-Encoding check covers.
    s->GZIP = true;
    Server* raw = s.get();
    ASSERT_TRUE(s->AddRoutes({
        {.Path = "/panic",
         .Method = "GET",
         .Methods = {},
         .Handler =
             [raw](http::ResponseWriter& w, const http::Request& req) {
                 (void)raw->ThrowError(w, req, record(500, "Unrecoverable", "Panic", true));
             }},
        {.Path = "/direct",
         .Method = "GET",
         .Methods = {},
         .Handler = [raw](http::ResponseWriter&, const http::Request&) { raw->Logger()->Panic().Msg("direct"); }},
        {.Path = "/throws",
         .Method = "GET",
         .Methods = {},
         .Handler = [](http::ResponseWriter&, const http::Request&) { throw std::runtime_error("thrown"); }},
        {.Path = "/fine",
         .Method = "GET",
         .Methods = {},
         .Handler = [](http::ResponseWriter& w, const http::Request&) { (void)w.Write("fine"); }},
    }));
    ASSERT_TRUE(s->Start(context::Background()));
    http::Header gz;
    gz.Set("Accept-Encoding", "gzip");
    // Repeating the round shows that a panic leaves nothing behind that harms later requests. It
    // is also why the log counts at the end are three.
    for (int i = 0; i < 3; ++i) {
        auto p = Fetch(*s, "GET", "/panic", gz);
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(p->status, 500);
        auto d = Fetch(*s, "GET", "/direct", gz);
        ASSERT_TRUE(d.has_value());
        EXPECT_EQ(d->status, 500);
        EXPECT_FALSE(d->header.Has("Content-Encoding"));
        auto t = Fetch(*s, "GET", "/throws");
        ASSERT_TRUE(t.has_value());
        EXPECT_EQ(t->status, 500);
        auto f = Fetch(*s, "GET", "/fine");
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->body, "fine");
    }
    // Any other exception is the engine's to report, through the same logger.
    EXPECT_THAT(log.Matching(R"("level":"error")"), ::testing::Contains(HasSubstr(": thrown\"")));
    EXPECT_THAT(log.Matching(R"(: thrown")"), ::testing::SizeIs(3));
    // Each with the reference its page shows.
    EXPECT_THAT(log.Matching(R"({"level":"panic","ref":")"), ::testing::SizeIs(3));
    // The reference differs each time, so the start and the end of the entry are matched
    // separately around it.
    EXPECT_THAT(log.Matching(R"(","error":"cause","time":T,"message":"Unrecoverable"})"), ::testing::SizeIs(3));
    // A panic written directly to the logger does not go through ThrowError, so it has neither a
    // reference nor an error field.
    EXPECT_THAT(log.Matching(R"({"level":"panic","time":T,"message":"direct"})"), ::testing::SizeIs(3));
}

// Without a logger LogFatal prints to standard output and returns, so the caller goes on running.
// Standard output is pointed at a pipe for the three calls so that the text can be compared.
TEST(LogFatal, WithoutLoggerPrintsAndReturns) {
    Config cfg = LocalConfig();
    auto s = *NewServer(&cfg);
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    // Keeps the real standard output so that it can be put back. The text has to reach the
    // descriptor before that happens, so output that stayed in a buffer would be missing from the
    // pipe.
    int saved = ::dup(STDOUT_FILENO);
    ::dup2(pipefd[1], STDOUT_FILENO);
    s->LogFatal(errors::New("disk gone"));
    s->LogFatal(std::nullopt);
    // Prints nothing and does not end the process despite the level, which is why the expected
    // text holds only the two LogFatal messages.
    s->LogError(record(500, "ignored without logger", "Fatal"));
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(pipefd[1]);
    char buf[512];
    // The write ends are closed by now, so the read returns at once even if nothing was printed.
    // The output is far smaller than the pipe's capacity, so one read gets it whole.
    ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    ::close(pipefd[0]);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0),
              "FATAL - A fatal error has occured: disk goneFATAL - A fatal error has occured: LogFatal was called "
              "with a nil error");
}

// With a logger attached, a fatal entry is written and the process then exits with code 1,
// whichever of the three calls leads to it.
TEST(LogFatalDeathTest, EndsTheProcessWithALogger) {
    struct Case {
        std::string name;
        std::function<void(Server&)> act;
        std::string entry;
    };
    // The record logged through LogError has status 500 but no reference in its entry, unlike one
    // sent through ThrowError.
    std::vector<Case> cases = {
        {"LogFatal", [](Server& s) { s.LogFatal(errors::New("disk gone")); },
         R"({"level":"fatal","error":"disk gone","time":T,"message":"A fatal error has occured"})"},
        {"record at Fatal", [](Server& s) { s.LogError(record(500, "Database lost", "Fatal")); },
         R"({"level":"fatal","error":"cause","time":T,"message":"Database lost"})"},
        {"ThrowFatal",
         [](Server& s) {
             http::ResponseRecorder rec;
             s.ThrowFatal(rec, std::nullopt);
         },
         R"({"level":"fatal","error":"LogFatal was called with a nil error","time":T,"message":"A fatal error has occured"})"},
    };
    for (const auto& c : cases) {
        // A new file for each case, so that the check below sees only that case's entry.
        LogFile log;
        Config cfg = LocalConfig();
        auto s = *NewServer(&cfg);
        ASSERT_TRUE(s->AddLogger(log.logger));
        // The action runs in a child process, and the exit is the child's. The parent goes on and
        // reads the entry from the log file, which both share. The empty pattern accepts whatever
        // the child prints to standard error.
        EXPECT_EXIT(c.act(*s), ::testing::ExitedWithCode(1), "") << c.name;
        EXPECT_THAT(log.Lines(), ElementsAre(c.entry)) << c.name;
    }
}

}  // namespace
}  // namespace zorv
