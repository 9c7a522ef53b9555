/*
 * Exercises the client over real sockets against a server in the same process. The scenario
 * functions hold the expectations, and the parameterised fixture runs them on a loop's fiber and
 * on a plain thread, so both ways of driving a transfer must behave alike. A separate test makes
 * an outgoing call from a handler of a single-threaded server and checks that the server still
 * answers others meanwhile.
 */
#include "platform/http/client.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/fiber/fiber.hpp"
#include "platform/http/testing_test.hpp"

namespace http {
namespace {

using namespace std::chrono_literals;
using testing::TestServer;

// The default answer echoes method, raw query and body with a space between them, so a GET without
// a body ends in a space. Header fields of interest come back as X-Seen fields.
ServerOptions peerOptions() {
    ServerOptions o;
    o.threads = 2;
    o.handler = [](ResponseWriter& w, const Request& r) {
        // Three seconds is well beyond the limits and cancels used against this path, so a quick
        // return can only come from the client's side.
        if (r.url.path == "/slow") {
            (void)fiber::Sleep(r.ctx, 3s);  // ends early once the server closes
            (void)w.Write("late");
            return;
        }
        if (r.url.path == "/redirect") {
            w.Headers().Set("Location", "/echo?from=redirect");
            // After a 303 the client fetches the new location with GET.
            w.WriteHeader(303);
            return;
        }
        w.Headers().Set("X-Seen-Auth", r.header.Get("Authorization"));
        w.Headers().Set("X-Seen-Type", r.header.Get("Content-Type"));
        w.Headers().Add("X-Multi", "1");
        w.Headers().Add("X-Multi", "2");
        w.WriteHeader(r.url.path == "/teapot" ? 418 : 200);
        (void)w.Write(r.method + " " + r.url.rawQuery + " " + r.body.str());
    };
    return o;
}

void sendsRequestsAndReadsAnswers(TestServer& ts) {
    // Generous for a local server; it is there to end a hanging test, not to be reached.
    http::Client client(ClientOptions{.timeout = 5s});
    std::string base = "http://" + ts.addr();

    auto got = client.Get(context::Background(), base + "/echo?a=1");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, "GET a=1 ");
    // A repeated field must keep both values in order and not be merged or overwritten.
    EXPECT_EQ(got->header.Values("X-Multi"), (std::vector<std::string>{"1", "2"}));

    ClientRequest post;
    post.method = "POST";
    post.url = base + "/echo";
    post.header.Set("Content-Type", "application/x-www-form-urlencoded");
    post.body = "code=x&grant_type=authorization_code";
    // The colon in the password checks that it is passed on as part of the password.
    post.SetBasicAuth("client", "s3cret:x");
    auto posted = client.Do(post);
    ASSERT_TRUE(posted) << posted.error().Message();
    // The two spaces enclose an empty query.
    EXPECT_EQ(posted->body, "POST  code=x&grant_type=authorization_code");
    EXPECT_EQ(posted->header.Get("X-Seen-Auth"), "Basic Y2xpZW50OnMzY3JldDp4");
    EXPECT_EQ(posted->header.Get("X-Seen-Type"), "application/x-www-form-urlencoded");

    auto form = client.PostForm(context::Background(), base + "/echo", {{"b", "2 3"}, {"a", "&"}});
    ASSERT_TRUE(form);
    EXPECT_EQ(form->body, "POST  a=%26&b=2+3");

    auto teapot = client.Get(context::Background(), base + "/teapot");
    ASSERT_TRUE(teapot);
    EXPECT_EQ(teapot->status, 418);

    auto redirected = client.Get(context::Background(), base + "/redirect");
    ASSERT_TRUE(redirected);
    // The final status, fields and body replace those of the 303, and the relative location is
    // resolved against the first URL.
    EXPECT_EQ(redirected->status, 200);
    EXPECT_EQ(redirected->body, "GET from=redirect ");
}

void tellsTimeoutsFromOtherFailures(TestServer& ts) {
    std::string slow = "http://" + ts.addr() + "/slow";

    auto timedOut = http::Client(ClientOptions{.timeout = 200ms}).Get(context::Background(), slow);
    ASSERT_FALSE(timedOut);
    EXPECT_TRUE(IsTimeout(timedOut.error())) << timedOut.error().Message();

    // The same 200 ms now come from the context while the client has no limit. The error must
    // count both as a time-out and as an exceeded deadline.
    auto [dctx, dcancel] = context::WithTimeout(context::Background(), 200ms);
    auto deadline = http::Client().Get(dctx, slow);
    ASSERT_FALSE(deadline);
    EXPECT_TRUE(IsTimeout(deadline.error())) << deadline.error().Message();
    EXPECT_TRUE(context::IsDeadlineExceeded(deadline.error()));

    auto [cctx, cancel] = context::WithCancel(context::Background());
    // Cancels from another thread while the request is waiting, so the wait itself has to be
    // woken.
    std::thread canceller([c = cancel] {
        std::this_thread::sleep_for(100ms);
        c();
    });
    auto start = std::chrono::steady_clock::now();
    auto canceled = http::Client().Get(cctx, slow);
    // Joined before the assertion, which may leave the function; destroying a thread that is still
    // joinable ends the program.
    canceller.join();
    ASSERT_FALSE(canceled);
    EXPECT_FALSE(IsTimeout(canceled.error()));
    EXPECT_TRUE(context::IsCanceled(canceled.error())) << canceled.error().Message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

    // A port nobody listens on: refused, not a time-out.
    int port;
    {
        // Port 0 lets the system choose a free port. The server is destroyed at the end of the
        // block, which leaves a number with no listener behind it.
        ServerOptions o;
        o.addr = "127.0.0.1:0";
        Server gone(o);
        ASSERT_TRUE(gone.Listen());
        port = std::stoi(gone.Addr().substr(gone.Addr().rfind(':') + 1));
    }
    auto refused = http::Client(ClientOptions{.timeout = 2s})
                       .Get(context::Background(), "http://127.0.0.1:" + std::to_string(port) + "/");
    ASSERT_FALSE(refused);
    EXPECT_FALSE(IsTimeout(refused.error())) << refused.error().Message();
    EXPECT_NE(refused.error().Message().find("Get \"http://127.0.0.1:"), std::string::npos);
}

// Every case runs on a fiber of a loop (the loop's multi handle drives the transfer) and on a
// plain thread (a multi handle of its own).
enum class Where { Fiber, Thread };
// The fixture bears the name of the class it tests, so the tests write http::Client for the real
// one.
class Client : public ::testing::TestWithParam<Where> {
  protected:
    void SetUp() override {
        if (GetParam() == Where::Fiber) thread_ = std::thread([this] { loop_.Run(); });
    }
    void TearDown() override {
        loop_.Stop();
        if (thread_.joinable()) thread_.join();
    }
    // Blocks the test's thread until fn has ended, which keeps the references captured by the
    // fiber valid. A fatal assertion inside fn merely returns from fn, so the promise is still
    // fulfilled.
    void Run(const std::function<void()>& fn) {
        if (GetParam() == Where::Thread) return fn();
        std::promise<void> done;
        loop_.Spawn([&] {
            fn();
            done.set_value();
        });
        done.get_future().get();
    }
    fiber::Loop loop_;
    std::thread thread_;
};

INSTANTIATE_TEST_SUITE_P(Both, Client, ::testing::Values(Where::Fiber, Where::Thread),
                         [](const auto& info) { return info.param == Where::Fiber ? "OnFiber" : "OnThread"; });

TEST_P(Client, SendsRequestsAndReadsAnswers) {
    TestServer ts(peerOptions());
    Run([&] { sendsRequestsAndReadsAnswers(ts); });
}

TEST_P(Client, TellsTimeoutsFromOtherFailures) {
    TestServer ts(peerOptions());
    Run([&] { tellsTimeoutsFromOtherFailures(ts); });
}

TEST(ClientOnALoop, ACallLeavesTheLoopToItsOtherRequests) {
    // Declared before the server whose handler uses it, and so destroyed after it.
    TestServer peer(peerOptions());
    ServerOptions o;
    // With one thread, a call that blocked it would hold up the other requests of this server too.
    o.threads = 1;
    o.handler = [&](ResponseWriter& w, const Request& r) {
        if (r.url.path == "/call") {
            auto got = http::Client().Get(r.ctx, "http://" + peer.addr() + "/slow");
            (void)w.Write(got ? got->body : got.error().Message());
            return;
        }
        (void)w.Write("free");
    };
    TestServer ts(o);
    testing::RawConn calling(ts.port());
    ASSERT_TRUE(calling.Send("GET /call HTTP/1.1\r\nHost: h\r\n\r\n"));
    // Gives the first request time to reach its handler and start waiting for the peer.
    std::this_thread::sleep_for(50ms);
    auto start = std::chrono::steady_clock::now();
    auto r = testing::RoundTrip(ts.port(), "GET /free HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "free");
    // A blocked loop would answer after about 3 s, the length of the slow reply; the 1 s bound
    // tells the two apart.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "the outgoing call held the loop's thread";
}

}  // namespace
}  // namespace http
