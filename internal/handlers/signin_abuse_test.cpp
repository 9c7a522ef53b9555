// The sign-in road as a hostile or unlucky client walks it: states used twice, codes
// Discord refuses, consent refused, answers from another issuer, and floods.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "internal/handlers/signin_fixture_test.hpp"
#include "pkg/oauth/state.hpp"

namespace signintest {
namespace {

using fakediscord::Route;
using namespace std::chrono_literals;

constexpr const char* kFerrisID = "100000000000000001";  // the stand-in's default user

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The state of a login and the callback Discord would send for a code of its own.
struct Started {
    std::string link;
    std::string state;
    std::string Callback(const std::string& code) const {
        return "/auth/callback?code=" + http::QueryEscape(code) + "&state=" + http::QueryEscape(state);
    }
};

Started startLogin(Browser& b, const std::map<std::string, std::string>& headers = {}) {
    auto login = b.Do("GET", "/login", {}, headers);
    EXPECT_EQ(login.status, 303) << login.body;
    const std::string link = login.header.Get("Location");
    return Started{link, queryParam(link, "state")};
}

// Discord's answer for this login, as the browser would bring it back.
std::string authorizedCallback(Browser& b, const Started& s, const std::string& extra = "") {
    auto authorize = b.Do("GET", s.link + extra);
    EXPECT_EQ(authorize.status, 302) << authorize.body;
    const std::string back = authorize.header.Get("Location");
    return back.substr(back.find("/auth/callback"));
}

TEST(SignInAbuse, StateIsUsedOnce) {
    Site site;
    Browser b = site.NewBrowser();
    Started s = startLogin(b);
    const std::string callback = authorizedCallback(b, s);
    const auto uak = b.jar.at("oauth_uak");
    ASSERT_EQ(b.Do("GET", callback).status, 303);
    ASSERT_EQ(site.fake->Requests(Route::Token).size(), 1u);

    // The same answer again, and the same state with a code of the stand-in's, from a
    // browser that kept its cookie: refused before Discord is asked.
    const std::string second = site.fake->IssueCode(kFerrisID, site.base + "/auth/callback");
    for (const std::string& target : {callback, s.Callback(second)}) {
        Browser replay = site.NewBrowser();
        replay.jar["oauth_uak"] = uak;
        auto res = replay.Do("GET", target);
        EXPECT_EQ(res.status, 403) << target;
        EXPECT_TRUE(contains(res.body, "OAuth state verification failed")) << res.body;
    }
    EXPECT_EQ(site.fake->Requests(Route::Token).size(), 1u);
    EXPECT_TRUE(contains(site.Log(), "state already used"));
}

// A code Discord refuses costs one exchange; the state is then spent. The visitor is
// told the link expired and offered another try, and the log has a warning, not an error.
TEST(SignInAbuse, RefusedCodeSaysTheLinkExpiredAndSpendsTheState) {
    Site site;
    Browser b = site.NewBrowser();
    Started s = startLogin(b);
    const auto uak = b.jar.at("oauth_uak");
    auto res = b.Do("GET", s.Callback("bogus-1"));
    EXPECT_EQ(res.status, 400);
    EXPECT_TRUE(contains(res.body, "The sign-in link has expired")) << res.body;
    EXPECT_TRUE(contains(res.body, "href=\"/login\"")) << res.body;
    EXPECT_TRUE(contains(res.body, "Try again"));
    EXPECT_TRUE(contains(site.Log(), "WRN")) << site.Log();
    EXPECT_FALSE(contains(site.Log(), "ERR")) << site.Log();

    b.jar["oauth_uak"] = uak;
    EXPECT_EQ(b.Do("GET", s.Callback("bogus-2")).status, 403);
    EXPECT_EQ(site.fake->Requests(Route::Token).size(), 1u);
}

// The exchange carries the verifier of the challenge the login sent; the stand-in
// checks it, so a sign-in that completes proves the pair.
TEST(SignInAbuse, ExchangeProvesThePKCEChallenge) {
    Site site;
    Browser b = site.NewBrowser();
    Started s = startLogin(b);
    const std::string challenge = queryParam(s.link, "code_challenge");
    EXPECT_EQ(challenge.size(), 43u);
    EXPECT_EQ(queryParam(s.link, "code_challenge_method"), "S256");
    ASSERT_EQ(b.Do("GET", authorizedCallback(b, s)).status, 303);
    auto tokens = site.fake->Requests(Route::Token);
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(oauth::CodeChallenge(tokens[0].Form("code_verifier")), challenge);

    // Each login its own challenge.
    Browser other = site.NewBrowser();
    EXPECT_NE(queryParam(startLogin(other).link, "code_challenge"), challenge);
}

// What Discord sends instead of a code is never exchanged: a refused consent goes home
// with a toast, any other error shows its code; an answer from another issuer is refused.
TEST(SignInAbuse, AuthorizationErrorsAreVisitorEvents) {
    Site site;
    {
        Browser b = site.NewBrowser();
        Started s = startLogin(b);
        auto res = b.Do("GET", authorizedCallback(b, s, "&deny=1"));
        EXPECT_EQ(res.status, 303);
        EXPECT_EQ(res.header.Get("Location"), "/");
        EXPECT_FALSE(b.jar.contains("oauth_uak"));
        auto home = b.Do("GET", "/");
        EXPECT_EQ(home.status, 200);
        EXPECT_TRUE(contains(home.body, "Sign-in was cancelled")) << home.body;
        EXPECT_FALSE(contains(b.Do("GET", "/").body, "Sign-in was cancelled")) << "shown once";
    }
    {
        Browser b = site.NewBrowser();
        Started s = startLogin(b);
        auto res = b.Do("GET", s.Callback("x") + "&error=invalid_scope");
        EXPECT_EQ(res.status, 400);
        EXPECT_TRUE(contains(res.body, "invalid_scope")) << res.body;
        EXPECT_TRUE(contains(res.body, "Try again"));
    }
    {
        Browser b = site.NewBrowser();
        Started s = startLogin(b);
        std::string callback = authorizedCallback(b, s);
        callback.replace(callback.find("&iss=") + 5, std::string::npos, http::QueryEscape("https://evil.example"));
        auto res = b.Do("GET", callback);
        EXPECT_EQ(res.status, 403);
        EXPECT_TRUE(contains(res.body, "OAuth state verification failed"));
    }
    EXPECT_TRUE(site.fake->Requests(Route::Token).empty());
    EXPECT_FALSE(contains(site.Log(), "ERR")) << site.Log();
}

// A state older than its cookie's life no longer verifies, even from a browser that kept
// the cookie's value.
TEST(SignInAbuse, OldStatesAreRefused) {
    Site site;
    auto old = oauth::GenerateState(site.cfg->OAuth.get(), "login", std::chrono::system_clock::now() - 301s);
    ASSERT_TRUE(old);
    Browser b = site.NewBrowser();
    b.jar["oauth_uak"] = oauth::EncodeBase64URL(old->UserAgentKey);
    auto res = b.Do("GET", "/auth/callback?code=abc&state=" + http::QueryEscape(old->State));
    EXPECT_EQ(res.status, 403);
    EXPECT_TRUE(contains(site.Log(), "state has expired"));
    EXPECT_TRUE(site.fake->Requests(Route::Token).empty());
}

// One client looping login and callback with bogus codes gets 429s once past its bucket
// and costs Discord at most the bucket's worth; another client signs in meanwhile.
TEST(SignInAbuse, FloodingClientIsHeldToItsBucket) {
    SiteOptions opts;
    opts.signInBurst = 5;
    opts.signInRate = 60;  // one a second
    Site site(opts);
    const auto start = std::chrono::steady_clock::now();
    int refused = 0;
    std::string retryAfter;
    Browser flooder = site.NewBrowser("flooder/1.0");
    for (int i = 0; i < 60; ++i) {
        auto login = flooder.Do("GET", "/login", {}, {{"X-Forwarded-For", "203.0.113.9"}});
        if (login.status == 429) {
            ++refused;
            retryAfter = login.header.Get("Retry-After");
            continue;
        }
        const std::string state = queryParam(login.header.Get("Location"), "state");
        auto cb =
            flooder.Do("GET", "/auth/callback?code=bogus" + std::to_string(i) + "&state=" + http::QueryEscape(state),
                       {}, {{"X-Forwarded-For", "203.0.113.9"}});
        if (cb.status == 429) ++refused;
    }
    Browser visitor = site.NewBrowser();
    site.AddUser(kFerrisID, "ferris");
    EXPECT_EQ(site.SignIn(visitor).status, 303);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    EXPECT_GT(refused, 0);
    EXPECT_GE(std::stoi(retryAfter), 1);
    // The visitor's one exchange, and the flooder's burst plus its refill.
    EXPECT_LE(site.fake->Requests(Route::Token).size(), 1u + 5u + static_cast<std::size_t>(seconds) + 1u);
    EXPECT_TRUE(contains(site.Log(), "Too many sign-in attempts"));
}

// However many clients come at once, the site as a whole makes no more exchanges than its
// ceiling allows; the others get the error page without Discord being called, and can come
// back with the same answer.
TEST(SignInAbuse, SiteWideExchangeCeiling) {
    SiteOptions opts;
    opts.exchangeRate = 2;
    Site site(opts);
    constexpr int kClients = 12;
    std::vector<Browser> browsers;
    std::vector<std::string> callbacks;
    for (int i = 0; i < kClients; ++i) {
        browsers.push_back(site.NewBrowser("client-" + std::to_string(i)));
        Started s = startLogin(browsers.back());
        callbacks.push_back(authorizedCallback(browsers.back(), s));
    }
    std::atomic<int> unavailable{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
        threads.emplace_back([&, i] {
            auto res = browsers[i].Do("GET", callbacks[i]);
            if (res.status == 503) {
                ++unavailable;
                EXPECT_FALSE(res.header.Get("Retry-After").empty());
            }
        });
    }
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GT(unavailable.load(), 0);
    EXPECT_LE(site.fake->Requests(Route::Token).size(), 2u + static_cast<std::size_t>(2 * seconds) + 1u);

    // A refused one was not spent: after the wait it completes.
    std::this_thread::sleep_for(1100ms);
    int completed = 0;
    for (int i = 0; i < kClients && completed == 0; ++i) {
        if (browsers[i].jar.contains("oauth_uak") && browsers[i].Do("GET", callbacks[i]).status == 303) ++completed;
    }
    EXPECT_EQ(completed, 1);
}

}  // namespace
}  // namespace signintest
