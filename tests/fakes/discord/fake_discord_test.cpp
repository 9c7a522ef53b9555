/*
 * Runs the fake on a loopback port and talks to it over real HTTP, checking its answers from the
 * client's side. Most tests walk the OAuth2 path in order: the authorisation redirect yields a
 * code, the token route trades it for a bearer token, and the user route accepts that token until
 * it is revoked. A fixture holds one server and one client, and its helpers build the requests for
 * each step. Codes, tokens, queued faults and recorded requests live in the server, so the order
 * of calls within a test matters. The last test runs the fake as a separate process instead.
 */
#include "tests/fakes/discord/fake_discord.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>

#include "platform/exec/exec.hpp"
#include "platform/http/client.hpp"
#include "platform/http/form.hpp"

namespace fakediscord {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The fixture registers this as the accepted redirect address, and the code parsing below also
// relies on its length, so both sides must use the same constant.
const std::string kRedirect = "http://127.0.0.1:3000/auth/callback";
const std::string kBasic = "Basic Y2lkOnNlY3JldA==";  // cid:secret

// Gives each test a fresh server, so codes, faults and rate-limit counts do not carry over from
// one test to the next.
class FakeDiscordTest : public ::testing::Test {
  protected:
    void SetUp() override { start({}); }

    // Replaces the running fake. A test that needs its own options calls this again after SetUp.
    // The client id and secret are overwritten whatever the caller set, because kBasic encodes
    // exactly that pair; the redirect address is filled in only when empty.
    void start(Options opt) {
        opt.clientID = "cid";
        opt.clientSecret = "secret";
        if (opt.redirectURI.empty()) opt.redirectURI = kRedirect;
        // The old server is gone before the new one starts. With the default listen address the
        // port can change, so requests read fake->URL() each time instead of keeping it.
        fake.reset();
        auto s = Server::Start(opt);
        ASSERT_TRUE(s) << s.error().Message();
        fake = std::move(*s);
    }

    // A transport failure is recorded and an empty response returned, so the caller continues and
    // its own status check fails as well. An empty auth sends no Authorization header.
    http::ClientResponse get(const std::string& target, std::string auth = {}) {
        http::ClientRequest req;
        req.url = fake->URL() + target;
        if (!auth.empty()) req.header.Set("Authorization", auth);
        auto resp = client.Do(req);
        EXPECT_TRUE(resp) << resp.error().Message();
        return resp ? *resp : http::ClientResponse{};
    }

    // Sends a form with the right client credentials by default. Passing an empty auth or
    // contentType leaves that header out, which is how the tests make unauthenticated calls.
    http::ClientResponse post(const std::string& target, std::string body, std::string auth = kBasic,
                              std::string contentType = "application/x-www-form-urlencoded") {
        http::ClientRequest req;
        req.method = "POST";
        req.url = fake->URL() + target;
        req.body = std::move(body);
        if (!auth.empty()) req.header.Set("Authorization", auth);
        if (!contentType.empty()) req.header.Set("Content-Type", contentType);
        auto resp = client.Do(req);
        EXPECT_TRUE(resp) << resp.error().Message();
        return resp ? *resp : http::ClientResponse{};
    }

    // A complete valid request. The scope separator is an encoded plus, so one round of decoding
    // gives "identify+email" with a literal plus, not a space. extra is appended as it stands and
    // must begin with "&".
    std::string authorizeQuery(const std::string& extra = "") {
        return "/oauth2/authorize?client_id=cid&prompt=none&redirect_uri=" + http::QueryEscape(kRedirect) +
               "&response_type=code&scope=identify%2Bemail&state=st.1.2" + extra;
    }

    // Runs the browser part and returns the code.
    std::string authorize(const std::string& extra = "") {
        auto resp = get(authorizeQuery(extra));
        EXPECT_EQ(resp.status, 302);
        // Location is the redirect address, a "?" and the query. The address has 35 characters, so
        // the query starts at offset 36.
        auto q = http::ParseQuery(resp.header.Get("Location").substr(kRedirect.size() + 1));
        EXPECT_EQ(q.find("state")->second, "st.1.2");
        // A refusal carries no code and gives an empty string here.
        return q.count("code") ? q.find("code")->second : "";
    }

    // Trades a code using the same redirect address that authorizeQuery sends. It passes no PKCE
    // verifier, so it suits codes issued without a challenge. The body must be a JSON object for
    // refusals too, since it is parsed whatever the status.
    boost::json::object exchange(const std::string& code, int wantStatus = 200) {
        auto resp = post("/api/v10/oauth2/token",
                         "code=" + http::QueryEscape(code) +
                             "&grant_type=authorization_code&redirect_uri=" + http::QueryEscape(kRedirect));
        EXPECT_EQ(resp.status, wantStatus) << resp.body;
        return boost::json::parse(resp.body).as_object();
    }

    std::unique_ptr<Server> fake;
    // The tests inspect 302 answers and their Location themselves, so this client has to hand
    // redirects back instead of following them.
    http::Client client{http::ClientOptions{10s, false, 0}};
};

TEST_F(FakeDiscordTest, AuthorizeChecksItsQuery) {
    struct Case {
        std::string query;
        int status;
    };
    const std::string redirect = http::QueryEscape(kRedirect);
    // The first row is the accepted baseline and shows that scope may be left out. The others
    // break the client id, response type, redirect address, state, user or PKCE method, and get a
    // plain 400 instead of a redirect. A challenge without a method is refused just like one with
    // "plain".
    const std::vector<Case> cases = {
        {"client_id=cid&response_type=code&redirect_uri=" + redirect + "&state=s", 302},
        {"client_id=other&response_type=code&redirect_uri=" + redirect + "&state=s", 400},
        {"response_type=code&redirect_uri=" + redirect + "&state=s", 400},
        {"client_id=cid&response_type=token&redirect_uri=" + redirect + "&state=s", 400},
        {"client_id=cid&response_type=code&redirect_uri=http%3A%2F%2Fevil.test%2Fcb&state=s", 400},
        {"client_id=cid&response_type=code&state=s", 400},
        {"client_id=cid&response_type=code&redirect_uri=" + redirect, 400},
        {"client_id=cid&response_type=code&redirect_uri=" + redirect + "&state=s&scope=identify&user=nobody", 400},
        {"client_id=cid&response_type=code&redirect_uri=" + redirect + "&state=s&code_challenge=x", 400},
        {"client_id=cid&response_type=code&redirect_uri=" + redirect +
             "&state=s&code_challenge=x&code_challenge_method=plain",
         400},
    };
    for (const Case& c : cases) EXPECT_EQ(get("/oauth2/authorize?" + c.query).status, c.status) << c.query;
    // A known path with the wrong method gives 405, an unknown path 404.
    EXPECT_EQ(post("/oauth2/authorize", "").status, 405);
    EXPECT_EQ(get("/api/v10/nothing").status, 404);
}

// Refusals that go back to the site carry "error" (and the state and issuer) instead of a code.
TEST_F(FakeDiscordTest, AuthorizeSendsRefusalsBackToTheSite) {
    struct Case {
        std::string extra;
        std::string error;  // empty: a code
    };
    // An unknown scope spoils the whole request, and "email" is not accepted without "identify".
    const std::vector<Case> cases = {
        {"", ""},
        {"&deny=1", "access_denied"},
        {"&scope=identify%2Bbot", "invalid_scope"},
        {"&scope=email", "invalid_scope"},
    };
    for (const Case& c : cases) {
        std::string query = authorizeQuery();
        const std::string asked = "&scope=identify%2Bemail";
        // The default scope is cut out first, so the query holds one scope parameter and the
        // case's value is the one tested.
        if (c.extra.starts_with("&scope=")) query.replace(query.find(asked), asked.size(), "");
        auto resp = get(query + c.extra);
        ASSERT_EQ(resp.status, 302) << c.extra;
        auto q = http::ParseQuery(resp.header.Get("Location").substr(kRedirect.size() + 1));
        EXPECT_EQ(q.count("code"), c.error.empty() ? 1u : 0u) << c.extra;
        // A missing error parameter reads as an empty string, which matches the rows that expect a
        // code.
        EXPECT_EQ(q.count("error") ? q.find("error")->second : "", c.error) << c.extra;
        EXPECT_EQ(q.find("state")->second, "st.1.2");
        EXPECT_EQ(q.find("iss")->second, fake->URL());
    }
}

// A code authorised with an S256 challenge is exchanged only with its verifier; a failed
// attempt spends it.
TEST_F(FakeDiscordTest, PKCEVerifierIsChecked) {
    const std::string verifier = "dBjftJeZ4CVP-mJ92K27uhbUJU1p1r-wW1gFWFOEjXk";
    const std::string challenge = "6Y3vkOgSwz2skbRkaUT_UFe6JaIeTED0E2ZNnarAPDM";  // its SHA-256, base64url
    const std::string redirect = http::QueryEscape(kRedirect);
    // Appends sent unchanged, so an empty string means a request with no verifier at all.
    auto tokenWith = [&](const std::string& code, const std::string& sent) {
        return post("/api/v10/oauth2/token",
                    "code=" + code + "&grant_type=authorization_code&redirect_uri=" + redirect + sent);
    };
    // Two ways to fail: no verifier, and the right one with one character too many. Each round
    // needs a new code because the failure uses it up.
    for (const std::string& wrong : {std::string(), "&code_verifier=" + verifier + "x"}) {
        std::string code = authorize("&code_challenge=" + challenge + "&code_challenge_method=S256");
        auto refused = tokenWith(code, wrong);
        EXPECT_EQ(refused.status, 400) << wrong;
        EXPECT_EQ(boost::json::parse(refused.body).at("error").as_string(), "invalid_grant");
        // The correct verifier is sent this time, so the spent code is what explains the refusal.
        EXPECT_EQ(tokenWith(code, "&code_verifier=" + verifier).status, 400) << "spent";
    }
    std::string code = authorize("&code_challenge=" + challenge + "&code_challenge_method=S256");
    auto granted = tokenWith(code, "&code_verifier=" + verifier);
    EXPECT_EQ(granted.status, 200) << granted.body;
}

TEST_F(FakeDiscordTest, CodesAreSingleUseAndBoundToTheRedirect) {
    // The user is chosen at authorisation and travels with the code into the token; the user
    // request below shows it arrived.
    std::string code = authorize("&user=quill");
    auto token = exchange(code);
    EXPECT_EQ(token.at("token_type").as_string(), "Bearer");
    // 604800 seconds is 7 days of 86400 seconds. The scope comes back separated by a space
    // although it was asked for with a plus.
    EXPECT_EQ(token.at("expires_in").as_int64(), 604800);
    EXPECT_EQ(token.at("scope").as_string(), "identify email");
    std::string access(token.at("access_token").as_string());
    EXPECT_FALSE(token.at("refresh_token").as_string().empty());
    EXPECT_EQ(exchange(code, 400).at("error").as_string(), "invalid_grant");

    auto user = get("/api/v9/users/@me", "Bearer " + access);
    ASSERT_EQ(user.status, 200);
    auto u = boost::json::parse(user.body).as_object();
    EXPECT_EQ(u.at("username").as_string(), "quill");
    EXPECT_EQ(u.at("id").as_string(), "100000000000000003");

    // Another redirect address than the authorisation's.
    std::string second = authorize();
    // Unlike a failed PKCE check, a wrong redirect address leaves the code usable.
    auto wrong = post("/api/v10/oauth2/token",
                      "code=" + second + "&grant_type=authorization_code&redirect_uri=http%3A%2F%2Fother%2Fcb");
    EXPECT_EQ(wrong.status, 400);
    EXPECT_EQ(exchange(second).at("token_type").as_string(), "Bearer");  // still unused

    // One code goes through four refused requests: no credentials, a wrong secret, a form body
    // labelled as JSON, and another grant type. The final exchange succeeds, so none of them spent
    // it.
    std::string third = authorize();
    const std::string body =
        "code=" + third + "&grant_type=authorization_code&redirect_uri=" + http::QueryEscape(kRedirect);
    EXPECT_EQ(post("/api/v10/oauth2/token", body, "").status, 401);
    EXPECT_EQ(post("/api/v10/oauth2/token", body, "Basic Y2lkOndyb25n").status, 401);  // cid:wrong
    EXPECT_EQ(post("/api/v10/oauth2/token", body, kBasic, "application/json").status, 400);
    EXPECT_EQ(post("/api/v10/oauth2/token", "code=" + third + "&grant_type=refresh_token").status, 400);
    EXPECT_EQ(exchange(third).at("token_type").as_string(), "Bearer");
}

TEST_F(FakeDiscordTest, RevokedTokensNoLongerWork) {
    auto token = exchange(authorize());
    std::string access(token.at("access_token").as_string());
    EXPECT_EQ(get("/api/v9/users/@me", "Bearer " + access).status, 200);
    // An unknown token and a missing one get the same 401.
    EXPECT_EQ(get("/api/v9/users/@me", "Bearer nope").status, 401);
    EXPECT_EQ(get("/api/v9/users/@me").status, 401);

    EXPECT_EQ(post("/api/v10/oauth2/token/revoke", "token=" + access, "").status, 401);
    EXPECT_EQ(post("/api/v10/oauth2/token/revoke", "token=" + access + "&token_type_hint=access_token").status, 200);
    EXPECT_EQ(get("/api/v9/users/@me", "Bearer " + access).status, 401);
    // A single entry shows that the revocation refused for lack of credentials recorded nothing.
    EXPECT_EQ(fake->Revoked(), std::vector<std::string>{access});
}

TEST_F(FakeDiscordTest, EveryAnswerCarriesRateLimitHeadersAndTheLimitHolds) {
    Options opt;
    opt.rateLimit = 2;
    // Long enough that the window cannot roll over between requests on a slow machine.
    opt.rateWindow = 60s;
    start(opt);
    for (int i = 0; i < 3; ++i) {
        // No token is sent, so requests within the limit end in 401; they count against the limit
        // all the same.
        auto resp = get("/api/v9/users/@me");
        EXPECT_EQ(resp.status, i < 2 ? 401 : 429);
        EXPECT_FALSE(resp.header.Get("X-RateLimit-Bucket").empty());
        EXPECT_EQ(resp.header.Get("X-RateLimit-Limit"), "2");
        // With a limit of 2 the three answers report 1, 0 and 0 remaining, and the third is the
        // 429.
        EXPECT_EQ(resp.header.Get("X-RateLimit-Remaining"), std::to_string(i < 1 ? 1 : 0));
        EXPECT_FALSE(resp.header.Get("X-RateLimit-Reset-After").empty());
        EXPECT_FALSE(resp.header.Get("X-RateLimit-Reset").empty());
        if (i == 2) {
            EXPECT_GT(std::stod(resp.header.Get("Retry-After")), 0);
        }
    }
    // Routes count apart.
    auto other = post("/api/v10/oauth2/token/revoke", "token=x");
    // Revoking an unknown token still succeeds.
    EXPECT_EQ(other.status, 200);
    // The user route is still over its limit here, but its 429 names the bucket too.
    EXPECT_NE(other.header.Get("X-RateLimit-Bucket"), get("/api/v9/users/@me").header.Get("X-RateLimit-Bucket"));
}

TEST_F(FakeDiscordTest, FaultsAnswerTheNextRequests) {
    // Faults on a route queue up and are used in the order added: two 429s, one 502, one body that
    // is not JSON. The fifth request finds the queue empty and gets the normal 401 for a missing
    // token.
    fake->RateLimitNext(Route::User, 2, "1.5");
    fake->FailNext(Route::User, 1, 502, "bad gateway");
    fake->NotJSONNext(Route::User, 1);
    auto first = get("/api/v9/users/@me");
    EXPECT_EQ(first.status, 429);
    EXPECT_EQ(first.header.Get("Retry-After"), "1.5");
    EXPECT_EQ(get("/api/v9/users/@me").status, 429);
    auto failed = get("/api/v9/users/@me");
    EXPECT_EQ(failed.status, 502);
    EXPECT_EQ(failed.body, "bad gateway");
    auto notJSON = get("/api/v9/users/@me");
    EXPECT_EQ(notJSON.status, 200);
    EXPECT_THROW(boost::json::parse(notJSON.body), std::exception);
    EXPECT_EQ(get("/api/v9/users/@me").status, 401);

    // Without a value the 429 leaves Retry-After out altogether.
    fake->RateLimitNext(Route::Token, 1, std::nullopt);
    EXPECT_FALSE(post("/api/v10/oauth2/token", "").header.Has("Retry-After"));

    fake->DelayNext(Route::Revoke, 1, 300ms);
    auto before = std::chrono::steady_clock::now();
    // The delayed answer is otherwise normal. The time is taken around the whole call, so it can
    // exceed the delay but not fall below it.
    EXPECT_EQ(post("/api/v10/oauth2/token/revoke", "token=x").status, 200);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);
}

TEST_F(FakeDiscordTest, ControlOverHTTP) {
    // The control routes take no client credentials, hence the empty auth.
    EXPECT_EQ(post("/_fake/fault", "route=token&kind=429&count=1&retry_after=2", "").status, 204);
    EXPECT_EQ(post("/_fake/fault", "route=token&kind=headers&bucket=b9&remaining=0&reset_after=2.5", "").status, 204);
    EXPECT_EQ(post("/_fake/fault", "route=nowhere&kind=429", "").status, 400);
    auto limited = post("/api/v10/oauth2/token", "code=c1&grant_type=authorization_code");
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(limited.header.Get("Retry-After"), "2");
    // c2 was never issued; this request matters for its headers. The limit was not given in the
    // fault, so that header must be missing.
    auto headers = post("/api/v10/oauth2/token", "code=c2&grant_type=authorization_code");
    EXPECT_EQ(headers.header.Get("X-RateLimit-Bucket"), "b9");
    EXPECT_EQ(headers.header.Get("X-RateLimit-Remaining"), "0");
    EXPECT_EQ(headers.header.Get("X-RateLimit-Reset-After"), "2.5");
    EXPECT_FALSE(headers.header.Has("X-RateLimit-Limit"));

    auto got = get("/_fake/requests?route=token");
    ASSERT_EQ(got.status, 200);
    auto list = boost::json::parse(got.body).as_array();
    // The request answered by the 429 fault is recorded as well.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].at("body").as_string(), "code=c1&grant_type=authorization_code");
    EXPECT_EQ(list[1].at("form").at("code").as_string(), "c2");
    EXPECT_EQ(list[1].at("authorization").as_string(), kBasic);

    // authorize() names no user, so the new default is the one that goes through.
    EXPECT_EQ(post("/_fake/users", "id=42&username=newbie&default=1", "").status, 204);
    std::string code = authorize();
    auto token = exchange(code);
    auto me = get("/api/v9/users/@me", "Bearer " + std::string(token.at("access_token").as_string()));
    EXPECT_EQ(boost::json::parse(me.body).at("username").as_string(), "newbie");

    // Gets a code without the authorize step. It is bound to the redirect address given here,
    // which must equal the one exchange() sends.
    auto issued = post("/_fake/code", "user=42&redirect_uri=" + http::QueryEscape(kRedirect), "");
    EXPECT_EQ(exchange(std::string(boost::json::parse(issued.body).at("code").as_string())).count("access_token"), 1u);

    EXPECT_EQ(post("/_fake/reset", "", "").status, 204);
    // The token route had received four requests by now: c1, c2 and two exchanges.
    EXPECT_EQ(boost::json::parse(get("/_fake/requests?route=token").body).as_array().size(), 0u);
}

TEST_F(FakeDiscordTest, PromptPageOffersTheUsers) {
    Options opt;
    opt.prompt = true;
    start(opt);
    // The query says prompt=none, yet the page appears: the server's own option decides, as long
    // as no user is named.
    auto page = get(authorizeQuery());
    EXPECT_EQ(page.status, 200);
    EXPECT_THAT(page.body, HasSubstr("ferris"));
    EXPECT_THAT(page.body, HasSubstr("marlow"));
    EXPECT_THAT(page.body, HasSubstr("user=100000000000000002"));
    EXPECT_THAT(page.body, HasSubstr("id=\"default\""));
    // Picking one goes through at once.
    EXPECT_EQ(get(authorizeQuery("&user=marlow")).status, 302);
}

TEST(FakeDiscordProcess, PrintsItsURLAndStopsOnSIGTERM) {
    exec::Command cmd;
    cmd.Path = FAKE_DISCORD_BINARY;
    // Port 0 lets the system choose, so the printed URL is how the test learns the port.
    cmd.Args = {"-listen", "127.0.0.1:0", "-client-id", "cid", "-client-secret", "secret", "-redirect-uri", kRedirect};
    auto proc = exec::Start(cmd);
    ASSERT_TRUE(proc) << proc.error().Message();
    // One 60-second budget shared by reading the URL and waiting for the exit.
    context::ScopedCancel limit(context::WithTimeout(context::Background(), 60s));
    // The program prints its URL after the server has started and flushes it, so once the line
    // arrives requests can be sent without polling.
    auto url = proc->ReadLine(limit.ctx());
    ASSERT_TRUE(url) << url.error().Message();
    EXPECT_THAT(*url, StartsWith("http://127.0.0.1:"));

    http::Client c(http::ClientOptions{10s, false, 0});
    auto resp = c.Get(context::Background(), *url +
                                                 "/oauth2/authorize?client_id=cid&response_type=code&state=s"
                                                 "&redirect_uri=" +
                                                 http::QueryEscape(kRedirect));
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, 302);

    // The handler writes a byte to a pipe, main wakes from its read, stops the server and returns
    // 0. Death by the signal itself would not count as exit status 0.
    ASSERT_TRUE(proc->Signal(SIGTERM));
    auto exit = proc->Wait(limit.ctx());
    ASSERT_TRUE(exit) << exit.error().Message();
    EXPECT_EQ(exit->ExitStatus, 0) << exit->Describe();
}

}  // namespace
}  // namespace fakediscord
