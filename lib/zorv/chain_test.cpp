/*
 * Checks the middleware chain from the outside: a server is built from the local test
 * configuration, given routes and middleware, and driven with requests made in memory, with a
 * recorder taking the answer, so nothing goes over the network. newServer, says and serve carry
 * that pattern through the tests. The order of calls matters, and several tests probe it:
 * AddRoutes comes before AddMiddleware, and a logger counts when attached before the chain is
 * built. The file server and the metrics access rule are called directly, without a server. The
 * readiness test sleeps until a kept result goes stale.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "lib/zorv/detail/layers.hpp"
#include "lib/zorv/fixture_test.hpp"
#include "lib/zorv/server.hpp"
#include "platform/http/mux.hpp"
#include "platform/http/recorder.hpp"

namespace zorv {
namespace {

using namespace zorv::testing;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Aborts rather than asserts, because gtest's ASSERT macros return without a value and so do not
// fit a function that returns one. GZIP is set on the configuration before NewServer gets it.
std::shared_ptr<Server> newServer(bool gzip = false) {
    Config cfg = LocalConfig();
    cfg.GZIP = gzip;
    auto s = NewServer(&cfg);
    if (!s) std::abort();
    return *s;
}

// Holds its own copy of the text, so the handler stays valid after the caller's string is gone.
http::Handler says(std::string text) {
    return [text](http::ResponseWriter& w, const http::Request&) { (void)w.Write(text); };
}

// Runs one request through the server's current root handler, on the calling thread. Fields are
// added one by one, so a name that occurs twice in header reaches the request twice.
http::ResponseRecorder serve(const Server& s, std::string_view method, std::string_view target,
                             http::Header header = {}) {
    http::ResponseRecorder rec;
    http::Request r = http::NewRequest(method, target);
    for (const auto& [k, v] : header.Fields()) r.header.Add(k, v);
    s.ServeHTTP(rec, r);
    return rec;
}

TEST(AddRoutes, Failures) {
    struct Case {
        std::string name;
        std::vector<Route> routes;
        std::string want;
    };
    // With an empty Method and no Methods, the method in the message is empty, which leaves two
    // spaces in the wanted text. In the fourth case POST is accepted before FETCH fails the whole
    // call, and the GET in Method plays no part.
    std::vector<Case> cases = {
        {"empty list", {}, "No routes provided"},
        {"no method at all",
         {{.Path = "/x", .Method = "", .Methods = {}, .Handler = says("x")}},
         "Invalid method  for path /x"},
        {"lower-case method",
         {{.Path = "/x", .Method = "get", .Methods = {}, .Handler = says("x")}},
         "Invalid method get for path /x"},
        {"bad method in Methods",
         {{.Path = "/x", .Method = "GET", .Methods = {"POST", "FETCH"}, .Handler = says("x")}},
         "Invalid method FETCH for path /x"},
        {"no handler",
         {{.Path = "/x", .Method = "GET", .Methods = {}, .Handler = nullptr}},
         "No handler provided for GET /x"},
    };
    for (const auto& c : cases) {
        auto s = newServer();
        auto st = s->AddRoutes(c.routes);
        ASSERT_FALSE(st.has_value()) << c.name;
        EXPECT_EQ(st.error().Message(), c.want) << c.name;
        // Nothing was kept: the chain still cannot be built.
        EXPECT_FALSE(s->AddMiddleware().has_value()) << c.name;
    }

    // The probe's pattern is reserved.
    auto s = newServer();
    // AddRoutes registers its own "GET /healthz" first, so the router meets the pattern a second
    // time here and refuses it.
    EXPECT_FALSE(s->AddRoutes({{.Path = "/healthz", .Method = "GET", .Methods = {}, .Handler = says("mine")}}));
}

TEST(AddRoutes, RouterRules) {
    auto s = newServer();
    // The list holds the special shapes: Methods beside a differing Method, a repeated pattern, a
    // subtree, and a longer path inside that subtree under another method.
    ASSERT_TRUE(s->AddRoutes({
        {.Path = "/multi", .Method = "DELETE", .Methods = {"GET", "POST"}, .Handler = says("multi")},
        {.Path = "/dup", .Method = "GET", .Methods = {}, .Handler = says("first")},
        {.Path = "/dup", .Method = "GET", .Methods = {}, .Handler = says("second")},
        {.Path = "/tree/", .Method = "GET", .Methods = {}, .Handler = says("tree")},
        {.Path = "/tree/exact", .Method = "PUT", .Methods = {}, .Handler = says("exact")},
    }));
    ASSERT_TRUE(s->AddMiddleware());

    struct Case {
        std::string method, target;
        int status;
        std::string body;
    };
    std::vector<Case> cases = {
        {"GET", "/multi", 200, "multi"},      {"POST", "/multi", 200, "multi"},
        {"DELETE", "/multi", 405, ""},  // Methods wins over Method
        {"HEAD", "/multi", 200, ""},    // GET serves HEAD
        {"GET", "/dup", 200, "first"},        {"GET", "/tree/a/b", 200, "tree"},
        {"PUT", "/tree/exact", 200, "exact"}, {"GET", "/nowhere", 404, ""},
        {"GET", "/healthz", 200, ""},
    };
    for (const auto& c : cases) {
        auto rec = serve(*s, c.method, c.target);
        EXPECT_EQ(rec.code, c.status) << c.method << " " << c.target;
        // The rows for HEAD and for the error statuses give no body to compare, so their answers
        // are judged by status alone.
        if (c.status == 200 && c.method != "HEAD") {
            EXPECT_EQ(rec.body, c.body) << c.method << " " << c.target;
        }
    }
    auto rec = serve(*s, "DELETE", "/multi");
    // A 405 answer has to name the methods the path does take, in Allow.
    EXPECT_THAT(rec.Headers().Values("Allow"), ::testing::Not(IsEmpty()));
}

TEST(AddMiddleware, OrderAndOnce) {
    auto s = newServer();
    EXPECT_EQ(s->AddMiddleware().error().Message(), "Server.AddRoutes must be called before Server.AddMiddleware");

    std::vector<std::string> trace;
    auto tracer = [&trace](std::string name) -> Middleware {
        return [&trace, name](http::Handler next) -> http::Handler {
            return [&trace, name, next](http::ResponseWriter& w, const http::Request& r) {
                trace.push_back(name + " in");
                next(w, r);
                trace.push_back(name + " out");
            };
        };
    };
    ASSERT_TRUE(s->AddRoutes({{.Path = "/",
                               .Method = "GET",
                               .Methods = {},
                               .Handler = [&trace](http::ResponseWriter&, const http::Request& r) {
                                   trace.push_back(RequestStart(r) ? "handler timed" : "handler untimed");
                               }}}));
    ASSERT_TRUE(s->AddMiddleware({tracer("A"), tracer("B")}));
    EXPECT_EQ(s->AddMiddleware().error().Message(), "Server.AddMiddleware already called");

    serve(*s, "GET", "/");
    // The first middleware in the list is outermost, so it enters first and leaves last. "timed"
    // shows that requestTimer ran outside them all.
    EXPECT_THAT(trace, ElementsAre("A in", "B in", "handler timed", "B out", "A out"));
    EXPECT_EQ(RequestTimerKey().String(), "zorv context key request-timer");
}

// Through the timer, a middleware function (as the authenticator's), a layer adding a context
// value and one changing a header in its copy, and StripPrefix: the handler reads the body the
// chain was given, in the same storage, with every layer's value and the stripped path.
TEST(AddMiddleware, LayersShareTheBodyAndAddTheirValues) {
    const context::Key who("test ", "who"), flag("test ", "flag");
    // Filled by the handler and read by the checks after ServeHTTP returns. body is a bare
    // address, kept for comparison and not for reading.
    struct Seen {
        const char* body = nullptr;
        std::size_t size = 0;
        std::string path, rawPath, cookie, who;
        bool timed = false, flagged = false;
    } seen;
    auto s = newServer();
    ASSERT_TRUE(
        s->AddRoutes({{.Path = "/files/",
                       .Method = "POST",
                       .Methods = {},
                       .Handler = http::StripPrefix("/files/", [&](http::ResponseWriter&, const http::Request& r) {
                           // The whole struct is assigned anew, with who left empty, so a value
                           // from the previous case cannot make the next one pass.
                           seen = {r.body.data(),
                                   r.body.size(),
                                   r.url.path,
                                   r.url.rawPath,
                                   r.header.Get("Cookie"),
                                   "",
                                   RequestStart(r).has_value(),
                                   r.ctx.Value<bool>(flag) != nullptr};
                           if (const auto* v = r.ctx.Value<std::string>(who)) seen.who = *v;
                       })}}));
    Middleware addFlag = [&](http::Handler next) -> http::Handler {
        return [&, next](http::ResponseWriter& w, const http::Request& r) {
            next(w, r.WithContext(context::WithValue(r.ctx, flag, true)));
        };
    };
    Middleware renewCookie = [](http::Handler next) -> http::Handler {
        return [next](http::ResponseWriter& w, const http::Request& r) {
            // Copies the request, so the new cookie shows to the layers further in but not in the
            // caller's request, as checked below.
            http::Request renewed = r;
            renewed.header.Set("Cookie", "access=renewed");
            next(w, renewed);
        };
    };
    auto identify = s->NewMiddleware([&](http::ResponseWriter&, const http::Request& r) -> MiddlewareResult {
        // A request and no error: the layer NewMiddleware builds then calls the next handler with
        // this request in place of the incoming one.
        return {r.WithContext(context::WithValue(r.ctx, who, std::string("alice"))), std::nullopt};
    });
    ASSERT_TRUE(s->AddMiddleware({identify, addFlag, renewCookie}));

    struct Case {
        const char* target;
        std::string path, rawPath;
    };
    // For "/files/a%2Fb" the decoded path is "a/b", which alone could not be told from two
    // segments, so rawPath keeps "a%2Fb". In the first case nothing was escaped and rawPath is
    // empty.
    const Case cases[] = {
        {"/files/css/a.css", "css/a.css", ""},
        {"/files/a%2Fb", "a/b", "a%2Fb"},
    };
    for (const auto& c : cases) {
        http::Request r = http::NewRequest("POST", c.target, std::string(100000, 'x'));
        r.header.Set("Cookie", "access=sent");
        http::ResponseRecorder rec;
        s->ServeHTTP(rec, r);
        // Equal addresses show that no layer, not even the one that copies the request, duplicated
        // the 100000 bytes.
        EXPECT_EQ(seen.body, r.body.data()) << c.target;
        EXPECT_EQ(seen.size, r.body.size()) << c.target;
        EXPECT_EQ(seen.path, c.path);
        EXPECT_EQ(seen.rawPath, c.rawPath);
        EXPECT_EQ(seen.cookie, "access=renewed") << c.target;
        EXPECT_EQ(r.header.Get("Cookie"), "access=sent") << c.target;
        EXPECT_TRUE(seen.timed) << c.target;
        EXPECT_TRUE(seen.flagged) << c.target;
        EXPECT_EQ(seen.who, "alice") << c.target;
        // StripPrefix must not change the request passed in: it still has its prefix, "/files/" +
        // "a/b" in the second case.
        EXPECT_EQ(r.url.path, std::string("/files/") + c.path) << c.target;
    }
}

// Which answers are kept: a handler that numbers its runs shows whether a request ran the chain.
TEST(PreparedAnswerPaths, KeepsOnlyAnswersEveryAlikeRequestMayGet) {
    auto s = newServer();
    // Goes up once per handler run and not for a kept answer, so differences of it tell which
    // requests reached the handler.
    int runs = 0;
    // The run number goes into X-Run before the answer is written, so a kept answer repeats the
    // number of the run that made it.
    auto counted = [&runs](std::function<void(http::ResponseWriter&)> answer) -> http::Handler {
        return [&runs, answer](http::ResponseWriter& w, const http::Request&) {
            w.Headers().Set("X-Run", std::to_string(++runs));
            answer(w);
        };
    };
    // Written with WriteStatic. "/copied" uses Write instead, and its three requests are expected
    // to run the handler three times.
    auto fixed = [](http::ResponseWriter& w) { (void)w.WriteStatic("fixed bytes"); };
    ASSERT_TRUE(s->AddRoutes({
        {.Path = "/kept", .Method = "", .Methods = {"GET", "HEAD", "POST"}, .Handler = counted(fixed)},
        {.Path = "/many", .Method = "GET", .Methods = {}, .Handler = counted(fixed)},
        {.Path = "/cookie", .Method = "GET", .Methods = {}, .Handler = counted([&](http::ResponseWriter& w) {
                                                                w.Headers().Set("Set-Cookie", "a=b");
                                                                fixed(w);
                                                            })},
        {.Path = "/copied", .Method = "GET", .Methods = {}, .Handler = counted([](auto& w) { (void)w.Write("x"); })},
        {.Path = "/missing", .Method = "GET", .Methods = {}, .Handler = counted([](auto& w) {
                                                                 http::Error(w, "gone", 404);
                                                             })},
        {.Path = "/other", .Method = "GET", .Methods = {}, .Handler = counted(fixed)},
    }));
    EXPECT_EQ(s->PreparedAnswerPaths({"/kept?v=1"}).error().Message(), "Invalid path: '/kept?v=1'");
    // "/other" has the same handler as "/kept" but is left out here, so its answers must come from
    // the handler.
    ASSERT_TRUE(s->PreparedAnswerPaths({"/kept", "/many", "/cookie", "/copied", "/missing"}));
    ASSERT_TRUE(s->AddMiddleware());

    struct Case {
        const char* name;
        const char* method;
        std::string target;
        std::vector<std::pair<std::string, std::string>> fields;
        int runs;  // of three alike requests
    };
    // The rows run in order and build on each other: HEAD needs no run because the GET row before
    // it left an answer to use. A count of 1 means the first of three requests ran the handler and
    // two got the kept answer; 3 means that no kept answer was used. In the last row %6b is "k",
    // so the decoded path equals "/kept", yet the handler runs each time.
    const std::vector<Case> cases = {
        {"kept", "GET", "/kept", {}, 1},
        {"HEAD gets GET's", "HEAD", "/kept", {}, 0},
        {"another query", "GET", "/kept?v=1", {}, 1},
        {"another coding", "GET", "/kept", {{"Accept-Encoding", "gzip"}}, 1},
        {"range", "GET", "/kept", {{"Range", "bytes=0-1"}}, 3},
        {"validator", "GET", "/kept", {{"if-none-match", "\"x\""}}, 3},
        {"not GET", "POST", "/kept", {}, 3},
        {"cookie", "GET", "/cookie", {}, 3},
        {"copied body", "GET", "/copied", {}, 3},
        {"not 200", "GET", "/missing", {}, 3},
        {"path not named", "GET", "/other", {}, 3},
        {"escaped path", "GET", "/%6bept", {}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int before = runs;
        std::set<std::string> answers;
        for (int i = 0; i < 3; ++i) {
            http::Header h;
            for (const auto& [k, v] : c.fields) h.Add(k, v);
            auto rec = serve(*s, c.method, c.target, h);
            EXPECT_FALSE(rec.ResultHeader().Get("X-Request-ID").empty());
            // Joins run number, status and body, so a set of size 1 means that the three answers
            // were the same in all of these.
            answers.insert(rec.ResultHeader().Get("X-Run") + " " + std::to_string(rec.code) + " " + rec.body);
        }
        EXPECT_EQ(runs - before, c.runs);
        if (c.runs <= 1) {
            EXPECT_EQ(answers.size(), 1u) << "the kept answer, each time";
        }
    }
    // A few variants of each path are kept; the rest run the chain every time.
    int before = runs;
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < 10; ++i) serve(*s, "GET", "/many?n=" + std::to_string(i));
    }
    // The first pass runs the chain for all ten queries. In the second, eight are served from kept
    // answers and two run again: 10 + 2 = 12, so eight variants are kept for this path.
    EXPECT_EQ(runs - before, 12);
}

TEST(Gzip, CompressesOnlyWhenOnAndAccepted) {
    std::string big(5000, 'z');
    auto routes = std::vector<Route>{
        {.Path = "/big", .Method = "GET", .Methods = {}, .Handler = says(big)},
        {.Path = "/empty", .Method = "GET", .Methods = {}, .Handler = Nothing},
        {.Path = "/sized",
         .Method = "GET",
         .Methods = {},
         .Handler =
             [](http::ResponseWriter& w, const http::Request&) {
                 w.Headers().Set("Content-Length", "5");
                 w.Headers().Set("Content-Type", "text/plain");
                 (void)w.Write("hello");
             }},
        // A body the handler keeps compressed itself.
        {.Path = "/kept",
         .Method = "GET",
         .Methods = {},
         .Handler =
             [](http::ResponseWriter& w, const http::Request&) {
                 w.Headers().Set("Content-Encoding", "gzip");
                 // Six bytes: two for the gzip signature and four for "done". The literal is split
                 // because the d would otherwise be read as part of the \x8b escape.
                 w.Headers().Set("Content-Length", "6");
                 (void)w.WriteStatic(
                     "\x1f\x8b"
                     "done");
             }},
    };
    http::Header accepts;
    accepts.Set("Accept-Encoding", "gzip, deflate");

    auto on = newServer(true);
    ASSERT_TRUE(on->AddRoutes(routes));
    ASSERT_TRUE(on->AddMiddleware());

    auto rec = serve(*on, "GET", "/big", accepts);
    EXPECT_EQ(rec.Headers().Get("Content-Encoding"), "gzip");
    // Starts false, so the check after Gunzip cannot pass unless the call reports a complete
    // stream.
    bool ok = false;
    EXPECT_EQ(Gunzip(rec.body, &ok), big);
    EXPECT_TRUE(ok);
    EXPECT_LT(rec.body.size(), big.size());
    // Sniffed from the plain bytes, not the compressed ones.
    EXPECT_THAT(rec.Headers().Get("Content-Type"), ::testing::StartsWith("text/plain"));
    EXPECT_EQ(rec.Headers().Get("Vary"), "Accept-Encoding");

    // The /healthz handler writes nothing, so it is Close that sets the coding header and sends an
    // empty gzip member, which still has to unpack as a complete stream.
    for (std::string path : {"/empty", "/healthz"}) {
        rec = serve(*on, "GET", path, accepts);
        EXPECT_EQ(rec.Headers().Get("Content-Encoding"), "gzip") << path;
        EXPECT_EQ(Gunzip(rec.body, &ok), "") << path;
        EXPECT_TRUE(ok) << path << ": not a complete gzip stream";
    }
    rec = serve(*on, "HEAD", "/big", accepts);
    EXPECT_EQ(rec.Headers().Get("Content-Encoding"), "gzip");

    // The plain length would not match the compressed body.
    rec = serve(*on, "GET", "/sized", accepts);
    EXPECT_FALSE(rec.ResultHeader().Has("Content-Length"));
    EXPECT_EQ(Gunzip(rec.body), "hello");

    // Not compressed a second time.
    rec = serve(*on, "GET", "/kept", accepts);
    EXPECT_EQ(rec.Headers().Get("Content-Encoding"), "gzip");
    EXPECT_EQ(rec.ResultHeader().Get("Content-Length"), "6");
    EXPECT_EQ(rec.body,
              "\x1f\x8b"
              "done");

    rec = serve(*on, "GET", "/big");
    EXPECT_FALSE(rec.Headers().Has("Content-Encoding"));
    EXPECT_EQ(rec.body, big);
    // Plain because of the request: a cache must not hand it to a client that asks for gzip.
    EXPECT_EQ(rec.Headers().Get("Vary"), "Accept-Encoding");

    auto off = newServer(false);
    ASSERT_TRUE(off->AddRoutes(routes));
    ASSERT_TRUE(off->AddMiddleware());
    // The client accepts gzip here, so the missing coding is due to the GZIP setting alone.
    rec = serve(*off, "GET", "/big", accepts);
    EXPECT_FALSE(rec.Headers().Has("Content-Encoding"));
    EXPECT_EQ(rec.body, big);
}

TEST(RequestLogging, ServedEntryAndIgnoredPaths) {
    LogFile log;
    auto s = newServer();
    // The logger has to come before AddMiddleware, since requestLogging leaves itself out when
    // there is none at that moment.
    ASSERT_TRUE(s->AddLogger(log.logger));
    ASSERT_TRUE(s->AddRoutes({
        {.Path = "/ok", .Method = "GET", .Methods = {}, .Handler = says("body")},
        {.Path = "/missing",
         .Method = "POST",
         .Methods = {},
         .Handler = [](http::ResponseWriter& w, const http::Request&) { w.WriteHeader(404); }},
        {.Path = "/static/", .Method = "GET", .Methods = {}, .Handler = says("file")},
    }));
    ASSERT_TRUE(s->AddMiddleware());
    // Set after the chain was built: exclusions still apply.
    ASSERT_TRUE(s->LoggerIgnorePaths({"/static/skip.css", "/healthz"}));

    auto id = [](std::string v) {
        http::Header h;
        h.Set("X-Request-Id", std::move(v));
        return h;
    };
    http::Header fwd = id("r-1");
    // The header holds two addresses. The entry is to show it unchanged in remote_addr, while
    // client_addr stays at the connected 192.0.2.1.
    fwd.Set("X-Forwarded-For", "203.0.113.7, 10.0.0.1");
    serve(*s, "GET", "/ok?x=1", fwd);
    serve(*s, "POST", "/missing", id("r-2"));
    // Ignored in spite of its query, because the path alone is compared.
    serve(*s, "GET", "/static/skip.css?v=2");
    serve(*s, "GET", "/healthz");
    serve(*s, "GET", "/static/kept.css", id("r-3"));

    // Five requests, two of them ignored, leave three entries. In the wanted text D and T mark the
    // duration and the time, which differ from run to run. resource has no query, and request_id
    // is the id the client sent, taken over because it is sane.
    EXPECT_THAT(
        log.Matching("Served"),
        ElementsAre(R"({"level":"info","status":200,"method":"GET","resource":"/ok","time_elapsed":D,)"
                    R"("remote_addr":"203.0.113.7, 10.0.0.1","peer":"192.0.2.1:1234","client_addr":"192.0.2.1",)"
                    R"("request_id":"r-1","time":T,"message":"Served"})",
                    R"({"level":"info","status":404,"method":"POST","resource":"/missing","time_elapsed":D,)"
                    R"("remote_addr":"","peer":"192.0.2.1:1234","client_addr":"192.0.2.1","request_id":"r-2",)"
                    R"("time":T,"message":"Served"})",
                    R"({"level":"info","status":200,"method":"GET","resource":"/static/kept.css",)"
                    R"("time_elapsed":D,"remote_addr":"","peer":"192.0.2.1:1234","client_addr":"192.0.2.1",)"
                    R"("request_id":"r-3","time":T,"message":"Served"})"));
}

// The id a handler sees is the one on the answer: the client's when sane, else a new one.
TEST(RequestID, KeptWhenSaneReplacedOtherwise) {
    auto s = newServer();
    ASSERT_TRUE(s->AddRoutes(
        {{.Path = "/id",
          .Method = "GET",
          .Methods = {},
          .Handler = [](http::ResponseWriter& w, const http::Request& r) { (void)w.Write(RequestID(r)); }}}));
    ASSERT_TRUE(s->AddMiddleware());
    struct Case {
        std::optional<std::string> incoming;
        bool kept;
    };
    // Lengths 128 and 129 sit on both sides of the limit. Other rows cover the allowed
    // punctuation, and a space, angle brackets, a line break and non-ASCII bytes, each of which
    // gets the id replaced.
    const Case cases[] = {
        {std::nullopt, false},
        {"", false},
        {"4bf92f3577b34da6a3ce929d0e0e4736", true},
        {"edge-1:req/42+x=y@lb_a.b", true},
        {std::string(128, 'a'), true},
        {std::string(129, 'a'), false},
        {"two words", false},
        {"<script>", false},
        {"line\r\nX-Evil: 1", false},
        {"caf\xc3\xa9", false},
    };
    std::set<std::string> fresh;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.incoming.value_or("(none)"));
        http::Header h;
        if (c.incoming) h.Set("X-Request-Id", *c.incoming);
        auto rec = serve(*s, "GET", "/id", h);
        // The body is the id the handler saw through its context, so this ties the context to the
        // answer's header.
        EXPECT_EQ(rec.Headers().Get("X-Request-Id"), rec.body);
        if (c.kept) {
            EXPECT_EQ(rec.body, *c.incoming);
        } else {
            EXPECT_THAT(rec.body, ::testing::MatchesRegex("[0-9a-f]{32}"));
            fresh.insert(rec.body);
        }
    }
    // Seven of the ten cases are not kept, and a set holds equal ids once, so a repeat would give
    // a smaller size.
    EXPECT_EQ(fresh.size(), 7u) << "every new id differs";
}

TEST(Readiness, FollowsTheCheckKeepsItsResultBrieflyAndFailsOnceDraining) {
    auto s = newServer();
    ASSERT_TRUE(s->AddRoutes({{.Path = "/x", .Method = "GET", .Methods = {}, .Handler = says("x")}}));
    ASSERT_TRUE(s->AddMiddleware());
    EXPECT_EQ(serve(*s, "GET", "/readyz").code, 200) << "no check: ready";

    std::atomic<int> calls{0};
    std::atomic<bool> up{true};
    // Captures calls and up by reference: turning up off changes what the next check returns, and
    // calls shows whether a check ran at all.
    s->SetReadinessCheck([&](const context::Context& ctx) -> errors::Status {
        ++calls;
        EXPECT_TRUE(ctx.Deadline().has_value()) << "the check is bounded";
        if (up) return {};
        return errors::Fail(errors::New("database: pg: connect: refused"));
    });
    auto ok = serve(*s, "GET", "/readyz");
    EXPECT_EQ(ok.code, 200);
    EXPECT_EQ(ok.body, "ready\n");
    up = false;
    // The check would fail by now, but the stored success is younger than kFresh and is answered
    // without a new call.
    EXPECT_EQ(serve(*s, "GET", "/readyz").code, 200) << "the result of a second ago";
    EXPECT_EQ(calls, 1);
    // Waits a little past kFresh, so the next probe finds the result stale and checks again.
    std::this_thread::sleep_for(detail::Readiness::kFresh + 50ms);
    auto down = serve(*s, "GET", "/readyz");
    EXPECT_EQ(down.code, 503);
    EXPECT_EQ(down.body, "not ready: database: pg: connect: refused\n");
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(serve(*s, "GET", "/healthz").code, 200) << "liveness does not follow";

    up = true;
    std::this_thread::sleep_for(detail::Readiness::kFresh + 50ms);
    EXPECT_EQ(serve(*s, "GET", "/readyz").code, 200);
    // The stored result is a recent success, so the 503 that follows comes from draining alone,
    // which is looked at first.
    s->BeginDrain();
    auto draining = serve(*s, "GET", "/readyz");
    EXPECT_EQ(draining.code, 503);
    EXPECT_EQ(draining.body, "not ready: shutting down\n");
    EXPECT_EQ(serve(*s, "GET", "/x").body, "x") << "requests are still answered";
}

TEST(RequestLogging, LoggerAttachedAfterChainIsNotUsed) {
    LogFile log;
    auto s = newServer();
    ASSERT_TRUE(s->AddRoutes({{.Path = "/ok", .Method = "GET", .Methods = {}, .Handler = says("x")}}));
    ASSERT_TRUE(s->AddMiddleware());
    // Attaching the logger succeeds, yet the chain was built without the logging layer, so the
    // request below leaves no entry.
    ASSERT_TRUE(s->AddLogger(log.logger));
    serve(*s, "GET", "/ok");
    EXPECT_THAT(log.Matching("Served"), IsEmpty());
}

TEST(LoggerIgnorePaths, RefusesAnythingButAPath) {
    auto s = newServer();
    EXPECT_FALSE(s->LoggerIgnorePaths({"/a"}).has_value());  // no logger yet
    LogFile log;
    ASSERT_TRUE(s->AddLogger(log.logger));
    ASSERT_TRUE(s->AddRoutes({{.Path = "/", .Method = "GET", .Methods = {}, .Handler = says("x")}}));
    ASSERT_TRUE(s->AddMiddleware());
    ASSERT_TRUE(s->LoggerIgnorePaths({"/kept"}));

    for (std::string bad : {"/a?b", "/a#frag", "http://example.com/x", "//example.com/x", "/bad%zz", "mailto:x"}) {
        // "/fine" comes first and is valid: had paths been stored as they were checked, it would
        // be ignored from here on.
        auto st = s->LoggerIgnorePaths({"/fine", bad});
        ASSERT_FALSE(st.has_value()) << bad;
        EXPECT_EQ(st.error().Message(), "Invalid path: '" + bad + "'");
    }
    // The refused calls changed nothing.
    serve(*s, "GET", "/kept");
    serve(*s, "GET", "/fine");
    // "/kept" is still ignored and "/fine" is still logged, which makes one entry.
    EXPECT_EQ(log.Matching("Served").size(), 1u);

    // All three are paths alone: a relative one, one whose colon comes after a slash, and one with
    // a complete escape.
    EXPECT_TRUE(s->LoggerIgnorePaths({"static/x", "/a/b:c", "/%41"}).has_value());
}

TEST(SafeFileServer, ServesFilesNeverDirectories) {
    EXPECT_EQ(SafeFileServer(nullptr).error().Own(), "No file system provided");

    // One file lies in a directory and an index.html at the top, so "/css" and "/" are both
    // directories that exist.
    auto fs = std::make_shared<http::MapFS>();
    fs->Add("css/output.css", {.data = "body{}", .modTime = {}, .hash = "", .gzip = "", .gzipHash = ""});
    fs->Add("index.html", {.data = "<p>hi</p>", .modTime = {}, .hash = "", .gzip = "", .gzipHash = ""});
    auto h = SafeFileServer(fs);
    ASSERT_TRUE(h.has_value());

    struct Case {
        std::string target;
        int status;
    };
    // "/" gets 404 although index.html is there, since NoDirFS reports the directory as missing.
    for (const auto& c :
         std::vector<Case>{{"/css/output.css", 200}, {"/css", 404}, {"/css/", 404}, {"/", 404}, {"/nope.css", 404}}) {
        http::ResponseRecorder rec;
        (*h)(rec, http::NewRequest("GET", c.target));
        EXPECT_EQ(rec.code, c.status) << c.target;
        if (c.status == 200) {
            EXPECT_EQ(rec.body, "body{}");
            EXPECT_THAT(rec.Headers().Get("Content-Type"), ::testing::StartsWith("text/css"));
        } else {
            EXPECT_EQ(rec.body.find("output.css"), std::string::npos) << c.target << " lists the directory";
        }
    }
}

// Who may read /metrics: a bearer token opens it anywhere; "loopback" is a local peer that
// no proxy forwarded for; "off" is nobody without the token.
TEST(MetricsAccess, ByPeerForwardingAndToken) {
    struct Case {
        const char* name;
        std::string access, token, peer;
        std::vector<std::pair<std::string, std::string>> headers;
        bool allowed;
    };
    // The two near misses of the token differ in kind: "s3cres" has the right length and fails on
    // its last byte, while "s3cre" is refused by its length. The last row shows that a configured
    // token does not close loopback access to a request that brings none.
    const Case cases[] = {
        {"local", "loopback", "", "127.0.0.1:5000", {}, true},
        {"local v6", "loopback", "", "[::1]:5000", {}, true},
        {"remote", "loopback", "", "203.0.113.5:5000", {}, false},
        {"through a local proxy", "loopback", "", "127.0.0.1:5000", {{"X-Forwarded-For", "203.0.113.5"}}, false},
        {"through a local proxy, real ip", "loopback", "", "127.0.0.1:5000", {{"X-Real-IP", "203.0.113.5"}}, false},
        {"all", "all", "", "203.0.113.5:5000", {}, true},
        {"off", "off", "", "127.0.0.1:5000", {}, false},
        {"token", "off", "s3cret", "203.0.113.5:5000", {{"Authorization", "Bearer s3cret"}}, true},
        {"wrong token", "off", "s3cret", "203.0.113.5:5000", {{"Authorization", "Bearer s3cres"}}, false},
        {"token prefix", "off", "s3cret", "203.0.113.5:5000", {{"Authorization", "Bearer s3cre"}}, false},
        {"token set, local", "loopback", "s3cret", "127.0.0.1:5000", {}, true},
    };
    for (const Case& c : cases) {
        http::Request r = http::NewRequest("GET", "/metrics");
        r.remoteAddr = c.peer;
        for (const auto& [k, v] : c.headers) r.header.Set(k, v);
        EXPECT_EQ(detail::metricsAllowed(r, c.access, c.token), c.allowed) << c.name;
    }
}

}  // namespace
}  // namespace zorv
