// A Discord that stops answering takes only the sign-ins that wait on it: the rest
// of the site keeps its database connections and answers as usual, and the stuck
// sign-ins end in their error page by their deadline.

#include <gmock/gmock.h>

#include "platform/http/form.hpp"
#include "tests/e2e/fixture_test.hpp"

namespace e2e {
namespace {

constexpr int kStuck = 60;  // more sign-ins than the database pool has connections

class SlowDiscord : public Site {
  protected:
    void SetUp() override {
        Site::SetUp();
        WithDiscord();
        // Sixty sign-ins of one address at once: past the limits that keep one client, or
        // the whole site, from flooding Discord.
        env_["OAUTH_SIGNIN_BURST"] = "1000";
        env_["OAUTH_EXCHANGE_RATE"] = "1000";
        StartVelmora();
    }

    int TokenRequests() {
        auto res = visitor_.Get(discord_.URL() + "/_fake/requests?route=token");
        int n = 0;
        for (std::size_t at = 0; (at = res.body.find("\"path\"", at)) != std::string::npos; ++at) ++n;
        return n;
    }
};

// A browser halfway through a sign-in: the state and its cookie from "/login", a
// code from the stand-in.
struct PendingSignIn {
    Visitor visitor;
    std::string userAgent;
    std::string callback;
};

TEST_F(SlowDiscord, StuckSignInsLeaveTheSiteAnswering) {
    std::vector<std::unique_ptr<PendingSignIn>> pending;
    for (int i = 0; i < kStuck; ++i) {
        auto p = std::make_unique<PendingSignIn>();
        // Each its own client, as far as redirect tracking goes.
        p->userAgent = "slow-discord-" + std::to_string(i);
        auto login = p->visitor.Get(base_ + "/login", {{"User-Agent", p->userAgent}});
        ASSERT_EQ(login.status, 303) << login.body;
        const std::string location = login.header.Get("Location");
        auto values = http::ParseQuery(location.substr(location.find('?') + 1));
        auto code = visitor_.Post(discord_.URL() + "/_fake/code", "user=100000000000000001&redirect_uri=" +
                                                                      http::QueryEscape(base_ + "/auth/callback"));
        ASSERT_EQ(code.status, 200) << code.body;
        const std::string text = code.body.substr(code.body.find(":\"") + 2);
        p->callback = base_ + "/auth/callback?code=" + http::QueryEscape(text.substr(0, text.find('"'))) +
                      "&state=" + http::QueryEscape(values.find("state")->second);
        pending.push_back(std::move(p));
    }

    // Discord's token endpoint now takes 20 seconds to answer.
    ASSERT_EQ(visitor_
                  .Post(discord_.URL() + "/_fake/fault",
                        "route=token&kind=delay&delay_ms=20000&count=" + std::to_string(kStuck))
                  .status,
              204);

    struct Outcome {
        int status = 0;
        std::string body;
        Clock::duration took{};
    };
    std::vector<Outcome> outcomes(kStuck);
    std::vector<std::thread> signIns;
    for (int i = 0; i < kStuck; ++i) {
        signIns.emplace_back([&, i] {
            // Long enough to see a sign-in that waits the whole 20 seconds.
            http::Client client(http::ClientOptions{.timeout = 40s, .followRedirects = false, .maxRedirects = 0});
            http::ClientRequest req;
            req.url = pending[i]->callback;
            req.header.Set("User-Agent", pending[i]->userAgent);
            req.header.Set("Cookie", pending[i]->visitor.jar.Header());
            auto start = Clock::now();
            auto res = client.Do(req);
            outcomes[i].took = Clock::now() - start;
            if (res) {
                outcomes[i].status = res->status;
                outcomes[i].body = res->body;
            } else {
                outcomes[i].body = res.error().Message();
            }
        });
    }
    auto stuckSince = Clock::now();
    while (TokenRequests() < kStuck && Clock::now() - stuckSince < 10s) std::this_thread::sleep_for(50ms);
    // Short of all: the others are waiting for a database connection that the first hold.
    EXPECT_EQ(TokenRequests(), kStuck) << "the sign-ins did not all reach Discord";

    // While every sign-in waits on Discord, pages and the username check are served at once.
    for (int round = 0; round < 10; ++round) {
        Visitor anonymous;
        auto start = Clock::now();
        auto page = anonymous.Get(base_ + "/");
        auto took = Clock::now() - start;
        EXPECT_EQ(page.status, 200) << "round " << round;
        EXPECT_LT(took, 1s) << "round " << round;
        auto check = anonymous.Post(base_ + "/htmx/isusernameunique", "username=nobody-yet", {{"HX-Request", "true"}});
        EXPECT_EQ(check.status, 200) << "round " << round << ": " << check.body;
        if (page.status != 200 || took >= 1s || check.status != 200) break;  // one such round tells enough
        std::this_thread::sleep_for(200ms);
    }

    for (auto& t : signIns) t.join();
    for (int i = 0; i < kStuck; ++i) {
        SCOPED_TRACE("sign-in " + std::to_string(i));
        EXPECT_EQ(outcomes[i].status, 500);
        EXPECT_NE(outcomes[i].body.find("OAuth login failed"), std::string::npos) << "status " << outcomes[i].status;
        // Ended by the sign-in's own deadline, not by Discord's eventual answer.
        EXPECT_LT(outcomes[i].took, 19s);
    }
    EXPECT_FALSE(velmora_.Exited()) << Log();
}

}  // namespace
}  // namespace e2e
