/*
 * Drives a running server through raw client connections and checks the answers, the closes and
 * what the handlers saw. A test fills in ServerOptions, often from a helper, starts a server on
 * them and then plays the client, so the handler runs on the server's threads while the test
 * thread watches. The two sides meet in objects that the handler captures by reference or pointer,
 * mainly a path recorder and a gate that holds handlers. Such objects are declared before the
 * server, so that they outlive its handlers. Tests that depend on a request being in progress
 * first wait until its handler is parked at the gate, and only then stop the server, leave or open
 * more connections.
 */
#include "platform/http/server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/fiber/fiber.hpp"
#include "platform/http/testing_test.hpp"

namespace http {
namespace {

using namespace std::chrono_literals;
using testing::RawConn;
using testing::RoundTrip;
using testing::TestServer;

// Records every path a handler saw.
struct Seen {
    // Guards paths: handlers on several I/O threads add to it while the test thread reads it.
    std::mutex mu;
    std::vector<std::string> paths;
    void Add(const std::string& p) {
        std::lock_guard lock(mu);
        paths.push_back(p);
    }
    // Looks for an exact match with the parsed path the echo handler records, so a query string or
    // a percent escape never shows up here.
    bool Has(const std::string& p) {
        std::lock_guard lock(mu);
        return std::find(paths.begin(), paths.end(), p) != paths.end();
    }
};

// Holds handlers until opened, the way a handler waits for the database: its fiber is
// suspended (the thread goes on serving), and the request's cancellation ends the wait.
struct Gate {
    // Guards open, waiting and parked together. Checking open and joining parked happen under one
    // lock, so Open cannot slip between them and miss a handler.
    std::mutex mu;
    // Wakes only the test thread in WaitForWaiting. Handlers wait on a fiber event instead,
    // because a condition variable would block the I/O thread they share.
    std::condition_variable cv;
    bool open = false;
    // Counts arrivals and never goes down: a handler that was released or cancelled still counts.
    int waiting = 0;
    // Open notifies these copies while each handler waits on its own ev, so this works only
    // because copies of an event stand for the same event. Entries stay after a cancelled wait.
    std::vector<fiber::Event> parked;
    // False when the context ended first.
    bool Wait(const context::Context& ctx = context::Background()) {
        fiber::Event ev;
        {
            // The lock ends before the wait. Held across it, it would stop Open and every other
            // handler that reaches the gate. If Open runs between the unlock and the wait, the
            // event is already notified when the wait begins.
            std::lock_guard lock(mu);
            // Once the gate is open, handlers pass without being counted, and the result is true
            // whatever the state of ctx.
            if (open) return true;
            ++waiting;
            parked.push_back(ev);
            cv.notify_all();
        }
        return ev.Wait(ctx, fiber::kNoLimit).Ready();
    }
    // Returns false if fewer than n handlers have arrived within the limit. The count is checked
    // before sleeping, so handlers that parked before the call are included.
    bool WaitForWaiting(int n, std::chrono::milliseconds limit) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, limit, [&] { return waiting >= n; });
    }
    // Sets the flag and notifies under the same lock: handlers already parked are woken, later
    // ones see open and do not park. The gate cannot be closed again.
    void Open() {
        std::lock_guard lock(mu);
        open = true;
        for (auto& ev : parked) ev.Notify();
    }
};

// The answer repeats what the parser made of the request, so one string comparison covers method,
// path, query, host and body. seen may be null; otherwise it must outlive the server, because the
// handler keeps the pointer.
ServerOptions echoOptions(Seen* seen) {
    ServerOptions o;
    o.threads = 2;
    o.handler = [seen](ResponseWriter& w, const Request& r) {
        if (seen) seen->Add(r.url.path);
        w.Headers().Set("Content-Type", "text/plain");
        w.Headers().Set("X-Method", r.method);
        (void)w.Write(r.method + " " + r.url.path + " q=" + r.url.rawQuery + " host=" + r.host +
                      " body=" + r.body.str());
    };
    return o;
}

TEST(Server, ServesKeepAliveRequestsAndHead) {
    TestServer ts(echoOptions(nullptr));
    RawConn c(ts.port());
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.Send("GET /a%20b?x=1 HTTP/1.1\r\nHost: example.com\r\n\r\n"));
    auto r1 = c.ReadResponse();
    ASSERT_TRUE(r1);
    EXPECT_EQ(r1->status, 200);
    // The path arrives decoded (%20 became a space), while the query is passed on raw.
    EXPECT_EQ(r1->body, "GET /a b q=x=1 host=example.com body=");
    EXPECT_FALSE(r1->Header("Date").empty());

    // Same connection, a body, then a HEAD pipelined behind it.
    ASSERT_TRUE(
        c.Send("POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"
               "HEAD /h HTTP/1.1\r\nHost: h\r\n\r\n"));
    // Content-Length 5 ends this body at "hello". The HEAD bytes that came in the same write must
    // be kept for the next request and not join the body.
    auto r2 = c.ReadResponse();
    ASSERT_TRUE(r2);
    EXPECT_EQ(r2->body, "POST /p q= host=h body=hello");
    // A HEAD answer announces a length but sends no body, so the reader is told not to wait for
    // one.
    auto r3 = c.ReadResponse(5s, /*headRequest=*/true);
    ASSERT_TRUE(r3);
    EXPECT_EQ(r3->status, 200);
    // The length is that of the text the handler wrote, 23 bytes here, although none of it is
    // sent.
    EXPECT_EQ(r3->Header("Content-Length"), std::to_string(std::string("HEAD /h q= host=h body=").size()));
    EXPECT_EQ(r3->Header("X-Method"), "HEAD");
    // Nothing follows the HEAD answer's header.
    EXPECT_EQ(c.ReadSome(200ms), "");

    // Chunked request body and Connection: close.
    ASSERT_TRUE(
        c.Send("POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
               "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
    auto r4 = c.ReadResponse();
    ASSERT_TRUE(r4);
    // The chunks of 3 and 2 bytes reach the handler joined, without their size lines.
    EXPECT_EQ(r4->body, "POST /c q= host=h body=abcde");
    EXPECT_EQ(r4->Header("Connection"), "close");
    EXPECT_TRUE(c.WaitClosed(2s));
}

// Each case puts a complete, valid request right behind a malformed one. Where the first one ends
// is in doubt, so the server must answer 400 once and close; reading on could take leftover bytes
// for a new request.
TEST(Server, RefusesAmbiguousFramingAndNeverServesWhatFollows) {
    const std::string second = "GET /second HTTP/1.1\r\nHost: h\r\n\r\n";
    struct Case {
        const char* name;
        std::string request;
    };
    const Case cases[] = {
        {"coding after chunked",
         "POST /first HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, identity\r\n\r\n"
         "0\r\n\r\n"},
        {"gzip only", "POST /first HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n"},
        {"split header, last not chunked",
         "POST /first HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n"},
        {"with Content-Length",
         "POST /first HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
        {"on HTTP/1.0", "POST /first HTTP/1.0\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
        {"no Host on 1.1", "GET /first HTTP/1.1\r\n\r\n"},
        {"two Hosts", "GET /first HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"},
        {"bad Host", "GET /first HTTP/1.1\r\nHost: a b\r\n\r\n"},
        {"two lengths", "POST /first HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"},
        {"bad length", "POST /first HTTP/1.1\r\nHost: h\r\nContent-Length: x\r\n\r\n"},
        {"garbage request line", "\x01\x02 nonsense\r\n\r\n"},
        {"bad version", "GET /first HTTP/9.Z\r\nHost: h\r\n\r\n"},
        {"space in field name", "GET /first HTTP/1.1\r\nHost: h\r\nBad Name: x\r\n\r\n"},
        {"bad target", "GET first HTTP/1.1\r\nHost: h\r\n\r\n"},
        {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n"},
    };
    Seen seen;
    TestServer ts(echoOptions(&seen));
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        RawConn c(ts.port());
        // Both requests go out in one write, so the second may already be in the server's buffer
        // when it refuses the first.
        ASSERT_TRUE(c.Send(tc.request + second));
        auto r = c.ReadResponse();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400);
        EXPECT_EQ(r->Header("Connection"), "close");
        EXPECT_TRUE(c.WaitClosed(2s));
        // Checked after the close, when no more bytes can arrive: anything left here would belong
        // to a second answer.
        EXPECT_EQ(c.pending(), "") << "a second response was sent";
    }
    // The refusal has to come before the handler runs, so the first path must be missing as well
    // as the second.
    EXPECT_FALSE(seen.Has("/second"));
    EXPECT_FALSE(seen.Has("/first"));
    // A request with a final chunked coding is fine.
    auto ok = RoundTrip(ts.port(),
                        "POST /ok HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n");
    // With chunked as the last coding the end of the body is certain. The single byte "x" is not
    // gzip data and the request still succeeds, so the server does not try to unpack it.
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
}

TEST(Server, BoundsHeaderAndBody) {
    auto opt = echoOptions(nullptr);
    opt.maxHeaderBytes = 4096;
    opt.maxBodyBytes = 100;
    TestServer ts(opt);

    RawConn big(ts.port());
    // The 8,000-byte value alone is past the 4,096-byte header bound set above.
    ASSERT_TRUE(big.Send("GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n"));
    auto r = big.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431);
    EXPECT_TRUE(big.WaitClosed(2s));

    auto large =
        RoundTrip(ts.port(), "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 101\r\n\r\n" + std::string(101, 'b'));
    // The declared length of 101 is one past the bound.
    ASSERT_TRUE(large);
    EXPECT_EQ(large->status, 413);
    auto chunked = RoundTrip(ts.port(),
                             "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                             "c8\r\n" +
                                 std::string(200, 'c') + "\r\n0\r\n\r\n");
    // A chunked body declares no total, so the bound has to be applied while chunks are read: c8
    // is hexadecimal for 200, twice the 100 allowed.
    ASSERT_TRUE(chunked);
    EXPECT_EQ(chunked->status, 413);

    // The answer survives a client that goes on sending the refused body.
    RawConn pushy(ts.port());
    // Only the header goes out first, so the server can refuse on the declared length while the
    // body is still to come. Closing with unread bytes can make TCP reset the connection, which
    // may destroy the answer before the client reads it.
    ASSERT_TRUE(pushy.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 300000\r\n\r\n"));
    // The body is sent from its own thread, since a large send can block until the other side
    // reads, and this thread has to be reading the answer.
    std::thread sender([&] { pushy.Send(std::string(300000, 'e')); });
    auto refused = pushy.ReadResponse();
    // Joined before the assertion below: a failed ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the process.
    sender.join();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 413);

    // The server goes on serving.
    auto fine =
        RoundTrip(ts.port(), "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'd'));
    // Exactly 100 bytes is still within the bound.
    ASSERT_TRUE(fine);
    EXPECT_EQ(fine->status, 200);
}

TEST(Server, HeaderFieldsPastTheParserStorageAre431AndServingGoesOn) {
    // The parser keeps each field name and value in at most 65,533 bytes; anything
    // larger, up to the 1 MiB header bound, is refused without ending the process.
    struct Case {
        const char* name;
        std::string field;
        int status;
    };
    // The default header bound is 1,048,576 bytes. The 1,000,000-byte cookie stays under it and is
    // refused for its field size; the 1,100,000-byte one exceeds the header bound itself.
    const Case cases[] = {
        {"value at the limit", "X-Big: " + std::string(65533, 'v'), 200},
        {"value one past", "X-Big: " + std::string(65534, 'v'), 431},
        {"name at the limit", std::string(65533, 'n') + ": v", 200},
        {"name one past", std::string(65534, 'n') + ": v", 431},
        {"70,000-byte name", std::string(70000, 'n') + ": v", 431},
        {"1 MB cookie", "Cookie: a=" + std::string(1000000, 'c'), 431},
        {"past the header bound", "Cookie: a=" + std::string(1100000, 'c'), 431},
    };
    TestServer ts(echoOptions(nullptr));
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        RawConn c(ts.port());
        ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n" + tc.field + "\r\n\r\n"));
        auto r = c.ReadResponse(10s);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, tc.status);
        // A 200 leaves the connection open for keep-alive, so the close is expected only after a
        // refusal.
        if (tc.status != 200) {
            EXPECT_TRUE(c.WaitClosed(5s));
        }
        // Uses a new connection, so it shows that the process and its listener survived the case
        // above.
        auto next = RoundTrip(ts.port(), "GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_TRUE(next) << "the server stopped serving";
        EXPECT_EQ(next->status, 200);
    }
    // The same storage holds a chunked body's trailer fields.
    auto trailer = RoundTrip(ts.port(),
                             "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n"
                             "X-Trailer: " +
                                 std::string(70000, 't') + "\r\n\r\n");
    ASSERT_TRUE(trailer);
    // The body is a single byte and the request header is small, so only the 70,000-byte trailer
    // can cause this refusal.
    EXPECT_EQ(trailer->status, 431);
    auto next = RoundTrip(ts.port(), "GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
}

TEST(Server, CutsSlowHeaderAndIdleConnections) {
    auto opt = echoOptions(nullptr);
    opt.readHeaderTimeout = 300ms;
    opt.idleTimeout = 300ms;
    TestServer ts(opt);

    // A header that never ends is cut, even while bytes keep trickling in.
    RawConn slow(ts.port());
    ASSERT_TRUE(slow.Send("GET / HTTP/1.1\r\n"));
    auto start = std::chrono::steady_clock::now();
    bool closed = false;
    // A field is sent about every 100 ms, well inside the 300 ms limit. If each byte restarted the
    // limit, the connection would outlast all 40 rounds, about four seconds.
    for (int i = 0; i < 40 && !closed; ++i) {
        // The result is ignored because the server may already have closed the connection.
        slow.Send("X-A: b\r\n");
        closed = slow.WaitClosed(100ms);
    }
    EXPECT_TRUE(closed);
    // The server's limit may start before this clock does, so the check allows 50 ms less than the
    // configured 300 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
    // A slow header is cut without any answer, unlike a slow body, which gets 408.
    EXPECT_EQ(slow.pending(), "");

    // An idle keep-alive connection is closed after its answer.
    RawConn idle(ts.port());
    ASSERT_TRUE(idle.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(idle.ReadResponse());
    start = std::chrono::steady_clock::now();
    EXPECT_TRUE(idle.WaitClosed(3s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);

    // A connection kept busy is not cut by the idle limit.
    RawConn busy(ts.port());
    // Five rounds with 100 ms pauses add up to more than the 300 ms limit, so this passes only if
    // the idle wait starts afresh after each answer.
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(busy.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
        ASSERT_TRUE(busy.ReadResponse()) << i;
        std::this_thread::sleep_for(100ms);
    }
}

TEST(Server, StalledBodiesAreCutWith408) {
    auto opt = echoOptions(nullptr);
    opt.readBodyTimeout = 300ms;
    TestServer ts(opt);
    // Declared and never sent, sent in part, and a chunked body that stops.
    for (const std::string request : {
             "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n",
             "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\npartial",
             "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
         }) {
        // None of these requests can complete: 100 bytes are promised and none or seven arrive, or
        // a chunk of five bytes stops after two.
        SCOPED_TRACE(request);
        RawConn c(ts.port());
        ASSERT_TRUE(c.Send(request));
        auto start = std::chrono::steady_clock::now();
        auto r = c.ReadResponse(10s);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 408);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
        EXPECT_TRUE(c.WaitClosed(5s));
    }
    // A body that arrives in time is served.
    RawConn c(ts.port());
    ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nab"));
    // The pause comes halfway through the four-byte body but stays well inside the 300 ms limit.
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(c.Send("cd"));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "POST / q= host=h body=abcd");
}

TEST(Server, PerRequestBodyBound) {
    auto opt = echoOptions(nullptr);
    opt.bodyLimit = [](std::string_view method, std::string_view path) -> std::uint64_t {
        // 0 falls back to maxBodyBytes, so only POST /form gets the bound of 10.
        return method == "POST" && path == "/form" ? 10 : 0;
    };
    TestServer ts(opt);
    struct Case {
        std::string request;
        int status;
    };
    // Ten bytes pass and eleven do not. In the chunked case each chunk of 6 is within the bound
    // but their sum, 12, is not, so the total has to be counted. The same eleven bytes pass on
    // /other.
    const Case cases[] = {
        {"POST /form HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n0123456789", 200},
        {"POST /form HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\n0123456789a", 413},
        {"POST /form HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n012345\r\n6\r\n012345\r\n0\r\n\r\n",
         413},
        {"POST /other HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\n0123456789a", 200},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.request);
        auto r = RoundTrip(ts.port(), tc.request);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, tc.status);
    }
}

TEST(Server, AtTheConnectionBoundStalledConnectionsMakeRoom) {
    // Filled from the server's threads through errorLog, hence the mutex. Both are declared before
    // the server so that they outlive its last report.
    std::vector<std::string> reports;
    std::mutex reportsMu;
    auto opt = echoOptions(nullptr);
    opt.maxConnections = 20;
    opt.errorLog = [&](std::string_view line) {
        std::lock_guard lock(reportsMu);
        reports.emplace_back(line);
    };
    TestServer ts(opt);
    // Four times the bound, each with half a request and then silence.
    std::vector<std::unique_ptr<RawConn>> flood;
    for (int i = 0; i < 80; ++i) {
        flood.push_back(std::make_unique<RawConn>(ts.port()));
        // The blank line that ends a header is never sent, so each of these connections counts as
        // waiting on its client and may be closed to make room.
        flood.back()->Send("GET / HTTP/1.1\r\nHost: h\r\n");
    }
    for (int i = 0; i < 5; ++i) {
        auto r = RoundTrip(ts.port(), "GET /visitor HTTP/1.1\r\nHost: h\r\n\r\n");
        ASSERT_TRUE(r) << "visitor " << i << " was not served";
        EXPECT_EQ(r->status, 200);
    }
    int closed = 0;
    for (auto& c : flood) closed += c->WaitClosed(10ms) ? 1 : 0;
    // Of 80 connections at most 20 can stay open, so at least 60 must be gone; the visitors may
    // have pushed out a few more.
    EXPECT_GE(closed, 60);
    std::lock_guard lock(reportsMu);
    ASSERT_FALSE(reports.empty());
    // Many connections arrive over the bound but the reports are limited in rate. Two are allowed
    // because the test may run on into the next second.
    EXPECT_LE(reports.size(), 2u) << "reported more than once a second";
    EXPECT_THAT(reports[0], ::testing::HasSubstr("connections open, the bound"));
}

TEST(Server, AtTheConnectionBoundBusyConnectionsRefuseNewOnes) {
    Gate gate;
    ServerOptions opt;
    opt.threads = 2;
    opt.maxConnections = 3;
    // Swallows the report about the bound, which would otherwise go to standard error.
    opt.errorLog = [](std::string_view) {};
    opt.handler = [&](ResponseWriter& w, const Request&) {
        gate.Wait();
        (void)w.Write("done");
    };
    TestServer ts(opt);
    std::vector<std::unique_ptr<RawConn>> busy;
    for (int i = 0; i < 3; ++i) {
        busy.push_back(std::make_unique<RawConn>(ts.port()));
        ASSERT_TRUE(busy.back()->Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    }
    // All three must be inside their handlers first. A connection whose request is still arriving
    // could be closed to make room, and the extra one would then get in.
    ASSERT_TRUE(gate.WaitForWaiting(3, 10s));
    RawConn extra(ts.port());
    // The result does not matter: the server may close this connection before the request is sent.
    extra.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_TRUE(extra.WaitClosed(5s));
    EXPECT_EQ(extra.pending(), "");
    gate.Open();
    // The held requests still get their answers, so reaching the bound did not disturb them.
    for (auto& c : busy) {
        auto r = c->ReadResponse();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "done");
    }
}

TEST(Server, BlockedHandlersDoNotStopOtherConnections) {
    Gate gate;
    ServerOptions opt;
    opt.threads = 2;
    opt.handler = [&](ResponseWriter& w, const Request& r) {
        if (r.url.path == "/park") gate.Wait();
        (void)w.Write("done " + r.url.path);
    };
    TestServer ts(opt);
    constexpr int kParked = 6;
    std::vector<std::unique_ptr<RawConn>> parked;
    for (int i = 0; i < kParked; ++i) {
        parked.push_back(std::make_unique<RawConn>(ts.port()));
        ASSERT_TRUE(parked.back()->Send("GET /park HTTP/1.1\r\nHost: h\r\n\r\n"));
    }
    // Six handlers are held on two threads. If a wait blocked its thread, no more than two could
    // arrive and this would time out.
    ASSERT_TRUE(gate.WaitForWaiting(kParked, 10s)) << "not every parked request reached its handler";
    for (int i = 0; i < 20; ++i) {
        auto r = RoundTrip(ts.port(), "GET /fast HTTP/1.1\r\nHost: h\r\n\r\n");
        ASSERT_TRUE(r) << i;
        EXPECT_EQ(r->body, "done /fast");
    }
    gate.Open();
    for (auto& c : parked) {
        auto r = c->ReadResponse();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "done /park");
    }
}

// Two threads; "/slow" is held at `gate` until it opens, every request answers "ok".
ServerOptions heldAtSlow(Gate& gate) {
    // The handler keeps a reference to the gate, so the gate must outlive the server built from
    // these options.
    ServerOptions opt;
    opt.threads = 2;
    opt.handler = [&gate](ResponseWriter& w, const Request& r) {
        // The request's context is not passed on, so the tests release this wait with Open.
        if (r.url.path == "/slow") gate.Wait();
        (void)w.Write("ok");
    };
    return opt;
}

TEST(Server, ShutdownWaitsForActiveRequestsAndClosesIdleOnes) {
    Gate gate;
    ServerOptions opt = heldAtSlow(gate);
    TestServer ts(opt);
    RawConn idle(ts.port());
    ASSERT_TRUE(idle.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    // Reading the answer brings the connection to its keep-alive wait, the state in which Shutdown
    // closes it.
    ASSERT_TRUE(idle.ReadResponse());
    RawConn active(ts.port());
    ASSERT_TRUE(active.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(gate.WaitForWaiting(1, 5s));

    errors::Status shut;
    // Shutdown blocks until the held request finishes, so it runs on its own thread while this one
    // checks what happens meanwhile.
    std::thread stopper([&] {
        auto [ctx, cancel] = context::WithTimeout(context::Background(), 10s);
        shut = ts.server().Shutdown(ctx);
    });
    // Serving ends with the recognisable error, the idle connection goes, new ones are refused.
    auto served = ts.Join();
    // Serving has ended although /slow is still held: it is Shutdown, not Serve, that waits for
    // active requests.
    ASSERT_FALSE(served.has_value());
    EXPECT_TRUE(IsServerClosed(served.error())) << served.error().Message();
    EXPECT_TRUE(idle.WaitClosed(3s));
    // Connections that reach the listener before it closes are still served; then it refuses.
    bool refused = false;
    // Tries for about three seconds, since the listener may close a little after serving ends.
    for (int i = 0; i < 300 && !refused; ++i) {
        RawConn late(ts.port());
        refused = !late.connected();
        if (!refused) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(refused);

    gate.Open();
    auto r = active.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok");
    EXPECT_EQ(r->Header("Connection"), "close");
    // The other thread writes shut, so it may be read only after this join.
    stopper.join();
    EXPECT_TRUE(shut.has_value()) << shut.error().Message();
}

// A connection accepted (or waiting in the listen backlog) when the stop begins, whose
// request comes only afterwards, is answered: a proxy may have sent that request, and
// cannot send it elsewhere once sent.
TEST(Server, ShutdownAnswersConnectionsOpenedBeforeIt) {
    Gate gate;
    ServerOptions opt = heldAtSlow(gate);
    TestServer ts(opt);
    RawConn active(ts.port());
    // This held request keeps Shutdown from finishing while the fresh connections send theirs.
    ASSERT_TRUE(active.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(gate.WaitForWaiting(1, 5s));
    std::vector<std::unique_ptr<RawConn>> fresh;
    for (int i = 0; i < 20; ++i) {
        fresh.push_back(std::make_unique<RawConn>(ts.port()));
        // Connected means only that the system completed the handshake; the server may not have
        // accepted the connection yet.
        ASSERT_TRUE(fresh.back()->connected());
    }

    errors::Status shut;
    std::thread stopper([&] {
        auto [ctx, cancel] = context::WithTimeout(context::Background(), 10s);
        shut = ts.server().Shutdown(ctx);
    });
    auto served = ts.Join();
    // Serving has already ended at this point, so every request below is sent after the stop
    // began.
    EXPECT_FALSE(served.has_value());
    int dropped = 0;
    for (std::size_t i = 0; i < fresh.size(); ++i) {
        auto r = fresh[i]->Send("POST /form HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n\r\nx")
                     ? fresh[i]->ReadResponse()
                     : std::nullopt;
        // A failed send and a missing answer both count as dropped. Counting them, instead of
        // stopping at the first, lets the final check report the total.
        if (!r) {
            ++dropped;
            continue;
        }
        EXPECT_EQ(r->body, "ok");
        EXPECT_EQ(r->Header("Connection"), "close");
    }
    EXPECT_EQ(dropped, 0) << "connections dropped by the stop";
    gate.Open();
    EXPECT_TRUE(active.ReadResponse());
    stopper.join();
    EXPECT_TRUE(shut.has_value()) << shut.error().Message();
}

TEST(Server, ShutdownReportsTheDeadline) {
    Gate gate;
    ServerOptions opt;
    opt.threads = 2;
    opt.handler = [&](ResponseWriter& w, const Request&) {
        gate.Wait();
        (void)w.Write("late");
    };
    TestServer ts(opt);
    RawConn c(ts.port());
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(gate.WaitForWaiting(1, 5s));
    // The gate stays shut, so the request cannot finish within these 200 ms and the deadline must
    // end the shutdown.
    auto [ctx, cancel] = context::WithTimeout(context::Background(), 200ms);
    auto st = ts.server().Shutdown(ctx);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(context::IsDeadlineExceeded(st.error())) << st.error().Message();
    // The handler did not wait on its request's context, so it is released here, before the
    // server's destructor waits for it to return.
    gate.Open();
}

TEST(Server, CloseRacingServe) {
    for (int i = 0; i < 200; ++i) {
        auto s = std::make_unique<Server>(echoOptions(nullptr));
        ASSERT_TRUE(s->Listen());
        std::thread serving([&] {
            auto st = s->Serve();
            EXPECT_FALSE(st.has_value());
        });
        // Even rounds close at once; odd ones wait i * 10 microseconds, up to 1,990. Close thus
        // falls at varying points around the start of Serve, which must return an error each time.
        if (i % 2) std::this_thread::sleep_for(std::chrono::microseconds(i * 10));
        s->Close();
        // The serving thread uses the server through s, so it has to end before the reset.
        serving.join();
        s.reset();
    }
}

TEST(Server, TeardownCancelsHandlersHeldInAWaitAndJoinsEverything) {
    // Past the drain, the destructor cancels what still runs: the waiting handler resumes on
    // its own loop, unwinds (its destructors run there) and returns before the teardown does;
    // nothing is left behind (the leak checker of the sanitizer run sees every stack go).
    struct Shared {
        Gate gate;
        std::atomic<bool> canceled{false}, unwound{false};
        // Plain values, written on the server's one I/O thread. The test reads them only after the
        // teardown has joined that thread.
        std::thread::id thread, resumedOn;
    };
    auto shared = std::make_shared<Shared>();
    ServerOptions opt;
    opt.threads = 1;
    opt.handler = [shared](ResponseWriter& w, const Request& r) {
        // Its destructor runs only if the handler's stack is really unwound, not merely abandoned
        // while suspended.
        struct Unwound {
            Shared& s;
            ~Unwound() { s.unwound = true; }
        } unwound{*shared};
        shared->thread = std::this_thread::get_id();
        // Wait returns false when the context ended first, so this becomes true only through
        // cancellation: the gate is never opened here.
        shared->canceled = !shared->gate.Wait(r.ctx);
        shared->resumedOn = std::this_thread::get_id();
        (void)w.Write("late");
    };
    auto ts = std::make_unique<TestServer>(opt);
    RawConn c(ts->port());
    ASSERT_TRUE(c.Send("GET /stuck HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(shared->gate.WaitForWaiting(1, 10s));
    auto [ctx, cancel] = context::WithTimeout(context::Background(), 100ms);
    auto st = ts->server().Shutdown(ctx);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(context::IsDeadlineExceeded(st.error())) << st.error().Message();
    // Everything checked below must already hold when this destructor returns.
    ts.reset();
    EXPECT_TRUE(shared->canceled);
    EXPECT_TRUE(shared->unwound);
    // The wait ended because of the destroying thread, yet the handler has to go on where it
    // started, on its own loop.
    EXPECT_EQ(shared->thread, shared->resumedOn);
    EXPECT_TRUE(c.WaitClosed(5s));
}

TEST(Server, ClientThatLeavesCancelsItsRequest) {
    Gate gate;  // never opened: only the client's leaving ends the wait
    std::atomic<int> canceled{0};
    std::promise<void> done;
    ServerOptions opt;
    opt.threads = 1;
    opt.handler = [&](ResponseWriter& w, const Request& r) {
        if (r.url.path == "/wait") {
            // The request's context is passed on here, so the client's departure can end the wait.
            if (!gate.Wait(r.ctx)) ++canceled;
            done.set_value();
        }
        (void)w.Write("ok");
    };
    TestServer ts(opt);
    {
        RawConn c(ts.port());
        // A pipelined request behind it is no reason to cancel: only the close is.
        ASSERT_TRUE(c.Send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\nGET /next HTTP/1.1\r\nHost: h\r\n\r\n"));
        ASSERT_TRUE(gate.WaitForWaiting(1, 5s));
        // Gives the server time to notice the pipelined bytes, which a watch on the connection
        // could mistake for the client leaving.
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(canceled, 0);
    }
    // The wait is bounded, so a missed cancellation fails the test instead of hanging it.
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_EQ(canceled, 1);
    // The loop serves on.
    auto r = RoundTrip(ts.port(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok");
}

// The client watch starts when a handler first waits: a client that left while the handler
// was still busy without waiting cancels the wait that follows, at once.
TEST(Server, ClientGoneBeforeTheHandlerWaitsCancelsItsWait) {
    Gate gate;  // never opened
    std::promise<void> left, done;
    std::shared_future<void> clientLeft = left.get_future().share();
    std::atomic<int> canceled{0};
    ServerOptions opt;
    opt.threads = 1;
    opt.handler = [&](ResponseWriter& w, const Request& r) {
        if (r.url.path == "/late") {
            clientLeft.wait();                  // busy, not parked: the thread is held
            std::this_thread::sleep_for(50ms);  // the close has reached the server
            if (!gate.Wait(r.ctx)) ++canceled;
            done.set_value();
        }
        (void)w.Write("ok");
    };
    TestServer ts(opt);
    {
        RawConn c(ts.port());
        ASSERT_TRUE(c.Send("GET /late HTTP/1.1\r\nHost: h\r\n\r\n"));
        // Leaves time for the request to reach its handler before the connection closes at the end
        // of this block.
        std::this_thread::sleep_for(50ms);
    }
    // Released only after the client's connection is gone, so the close comes before the handler's
    // first wait.
    left.set_value();
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_EQ(canceled, 1);
    // A handler that never waits is answered as before, on and on over one connection.
    RawConn c(ts.port());
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
        auto resp = c.ReadResponse();
        ASSERT_TRUE(resp);
        EXPECT_EQ(resp->body, "ok");
    }
}

TEST(Server, ItsThreadsHaveEndedOnceItIsDestroyed) {
    // What a thread frees as it ends (thread_local objects, OpenSSL's per-thread state) is
    // freed before the server's destructor returns: a process that exits right after must
    // not find one of its threads still ending, using a library that exit is tearing down.
    static std::atomic<int> ending{0};
    struct AtThreadEnd {
        AtThreadEnd() { ++ending; }
        ~AtThreadEnd() {
            // Keeps an ending thread busy long enough that a destructor which did not wait for it
            // would return with the count still above zero.
            std::this_thread::sleep_for(300ms);
            --ending;
        }
    };
    ServerOptions opt;
    opt.threads = 2;
    opt.handler = [](ResponseWriter& w, const Request&) {
        // Created the first time a handler runs on a given thread and destroyed when that thread
        // ends.
        thread_local AtThreadEnd mark;
        (void)w.Write("ok");
    };
    {
        TestServer ts(opt);
        for (int i = 0; i < 8; ++i) {
            auto r = RoundTrip(ts.port(), "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
            ASSERT_TRUE(r) << i;
        }
        // Which thread serves a connection is left open, so one marked thread is enough; without
        // any, the final check would prove nothing.
        ASSERT_GT(ending.load(), 0);
    }
    EXPECT_EQ(ending.load(), 0) << "server threads were still ending";
}

TEST(Server, ListenErrors) {
    TestServer first(echoOptions(nullptr));
    ServerOptions taken;
    taken.addr = first.addr();
    Server second(taken);
    auto st = second.ListenAndServe();
    ASSERT_FALSE(st.has_value());
    // A failed bind must not look like an ordinary stop, or a caller would take it for a normal
    // end.
    EXPECT_FALSE(IsServerClosed(st.error()));
    EXPECT_NE(st.error().Message().find("in use"), std::string::npos) << st.error().Message();

    // In turn: no port, a port above 65535, a bracket that is not closed, and a host under the
    // reserved .invalid domain, which does not resolve.
    for (const char* bad : {"127.0.0.1", "127.0.0.1:99999", "[::1:80", "no.such.host.invalid:80"}) {
        ServerOptions o;
        o.addr = bad;
        Server s(o);
        EXPECT_FALSE(s.Listen().has_value()) << bad;
    }
}

TEST(Server, ListensOnBracketedIPv6) {
    ServerOptions o = echoOptions(nullptr);
    o.addr = "[::1]:0";
    Server s(o);
    auto st = s.Listen();
    if (!st) GTEST_SKIP() << "no IPv6 loopback: " << st.error().Message();
    EXPECT_TRUE(s.Addr().starts_with("[::1]:")) << s.Addr();
    // The port must be the one the system picked, not the 0 that was asked for.
    EXPECT_NE(s.Addr(), "[::1]:0");
}

TEST(Server, HandlerExceptionGivesServerError) {
    ServerOptions opt;
    opt.threads = 2;
    opt.handler = [](ResponseWriter&, const Request& r) {
        // Other paths return without writing anything, which gives an empty 200.
        if (r.url.path == "/boom") throw std::runtime_error("boom");
    };
    TestServer ts(opt);
    auto r = RoundTrip(ts.port(), "GET /boom HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    auto ok = RoundTrip(ts.port(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
}

TEST(Server, ExpectContinueAndResponseHeaders) {
    ServerOptions opt;
    opt.threads = 2;
    opt.handler = [](ResponseWriter& w, const Request& r) {
        // Written out unchanged, this value would end its line and make "Injected" a field of its
        // own; the client checks below that no such field arrives.
        w.Headers().Set("X-Evil", "a\r\nInjected: yes");
        if (r.url.path == "/nocontent") {
            w.WriteHeader(204);
            (void)w.Write("dropped");
            return;
        }
        (void)w.Write("<!DOCTYPE html><p>" + r.body.str());
    };
    TestServer ts(opt);
    RawConn c(ts.port());
    ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
    auto cont = c.ReadResponse();
    ASSERT_TRUE(cont);
    // The body is held back until this interim answer arrives. The real answer follows on the same
    // connection once the three bytes are in.
    EXPECT_EQ(cont->status, 100);
    ASSERT_TRUE(c.Send("abc"));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "<!DOCTYPE html><p>abc");
    // The handler set no type, so the server derived it from the start of the body.
    EXPECT_EQ(r->Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r->Header("Injected"), "");
    ASSERT_TRUE(c.Send("GET /nocontent HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto n = c.ReadResponse();
    ASSERT_TRUE(n);
    EXPECT_EQ(n->status, 204);
    EXPECT_EQ(n->Header("Content-Length"), "");
    // Any byte here would be the text written after the 204, and the client would read it as the
    // start of the next answer.
    EXPECT_EQ(c.ReadSome(200ms), "");
}

}  // namespace
}  // namespace http
