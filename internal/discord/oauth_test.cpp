#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/discord/client.hpp"
#include "internal/discord/testing_test.hpp"
#include "platform/http/form.hpp"

namespace discord {
namespace {

using namespace std::chrono_literals;
using testing::DiscordTest;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Route = fakediscord::Route;

const std::string kBasicAuth = "Basic ZmFrZS1jbGllbnQtMTpmYWtlLXNlY3JldC0x";  // fake-client-1:fake-secret-1
// Must stay equal to the fixture's kTrustedHost, a slash and its RedirectPath, which is the
// address the client sends in the exchange.
const std::string kRedirectURI = "http://127.0.0.1:3000/auth/callback";

// The host here has no scheme and goes into redirect_uri as given, its slashes encoded as %2F.
// Parameters appear sorted by name, and the "+" between scopes as %2B. The last check shows that
// building a link contacts no server.
TEST_F(DiscordTest, OAuthLinkHasTheExactQuery) {
    // The fixture's cfg points to a const Config, so a changed setting needs a copy.
    auto c = std::make_shared<Config>(*cfg);
    c->WebURL = "https://discord.example";
    auto client = NewAPIClient(c, logger, "velmora.example").value();
    auto link = client->GetOAuthLink("login.nonce.sig");
    ASSERT_TRUE(link) << link.error().Message();
    EXPECT_EQ(*link,
              "https://discord.example/oauth2/authorize?client_id=fake-client-1&prompt=none"
              "&redirect_uri=velmora.example%2Fauth%2Fcallback&response_type=code"
              "&scope=connections%2Bemail%2Bguilds%2Bgdm.join%2Bguilds.members.read%2Bidentify"
              "&state=login.nonce.sig");
    EXPECT_EQ(client->GetOAuthLink("").error().Message(), "state cannot be empty");
    EXPECT_TRUE(fake->Requests(Route::Authorize).empty());
}

// The PKCE pair: the challenge in the link, the verifier in the exchange.
TEST_F(DiscordTest, PKCEChallengeAndVerifierTravel) {
    auto client = newClient();
    auto link = client->GetOAuthLink("login.nonce.sig", "challenge-text");
    ASSERT_TRUE(link);
    auto query = http::ParseQuery(link->substr(link->find('?') + 1));
    EXPECT_EQ(query.find("code_challenge")->second, "challenge-text");
    EXPECT_EQ(query.find("code_challenge_method")->second, "S256");
    // Without a challenge the parameter has to be absent, not present with an empty value.
    EXPECT_EQ(client->GetOAuthLink("login.nonce.sig")->find("code_challenge"), std::string::npos);

    ASSERT_TRUE(client->AuthorizeWithCode(fake->IssueCode("100000000000000001", kRedirectURI), context::Background(),
                                          "the-verifier"));
    EXPECT_EQ(fake->Requests(Route::Token).back().Form("code_verifier"), "the-verifier");
}

// An empty `want` can stand for refusal because a successful result contains at least "identify".
// The case "email" is a well-formed scope, refused only because identify is missing, while
// "identify Email" fails on the capital letter.
TEST(ParseScopes, BlankSeparatedListWithIdentify) {
    struct Case {
        std::string text;
        std::string want;  // empty: refused
    };
    for (const Case& c : std::vector<Case>{
             {"identify", "identify"},
             {"  identify   email ", "identify+email"},
             {"connections email guilds gdm.join guilds.members.read identify", kOAuthScopes},
             {"identify+guilds", "identify+guilds"},
             {"email", ""},
             {"", ""},
             {"identify Email", ""},
             {"identify e&mail", ""},
         }) {
        auto got = ParseScopes(c.text);
        EXPECT_EQ(got ? *got : "", c.want) << c.text;
    }
}

// Follows one visitor from the link to a revoked token. Each step uses the result of the one
// before, so they can't be reordered.
TEST_F(DiscordTest, SignInRoundTrip) {
    auto client = newClient();
    auto link = client->GetOAuthLink("login.abc.def");
    ASSERT_TRUE(link);

    // The browser's part: Discord sends it back to the redirect address with a code.
    http::Client browser(http::ClientOptions{10s, false, 0});
    auto page = browser.Get(context::Background(), *link + "&user=marlow");
    ASSERT_TRUE(page) << page.error().Message();
    // The redirect itself is wanted, not the page behind it, since its Location header carries the
    // state and the code.
    ASSERT_EQ(page->status, 302);
    std::string location = page->header.Get("Location");
    ASSERT_THAT(location, StartsWith(kRedirectURI + "?"));
    auto query = http::ParseQuery(location.substr(location.find('?') + 1));
    EXPECT_EQ(query.find("state")->second, "login.abc.def");
    std::string code = query.find("code")->second;

    auto token = client->AuthorizeWithCode(code);
    ASSERT_TRUE(token) << token.error().Message();
    EXPECT_FALSE(token->AccessToken.empty());
    EXPECT_FALSE(token->RefreshToken.empty());
    EXPECT_EQ(token->TokenType, "Bearer");
    EXPECT_EQ(token->ExpiresIn, 604800);
    EXPECT_THAT(token->Scope, HasSubstr("identify"));

    auto exchanges = fake->Requests(Route::Token);
    ASSERT_EQ(exchanges.size(), 1u);
    // No code_verifier appears because none was passed, and no client id or secret because those
    // travel in the Authorization header.
    EXPECT_EQ(exchanges[0].body,
              "code=" + http::QueryEscape(code) +
                  "&grant_type=authorization_code&redirect_uri=http%3A%2F%2F127.0.0.1%3A3000%2Fauth%2Fcallback");
    EXPECT_EQ(exchanges[0].header.Get("Authorization"), kBasicAuth);
    EXPECT_EQ(exchanges[0].header.Get("Content-Type"), "application/x-www-form-urlencoded");

    auto session = client->NewOAuthSession(*token);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->Authorization(), "Bearer " + token->AccessToken);
    auto user = session->GetUser();
    ASSERT_TRUE(user) << user.error().Message();
    EXPECT_EQ(user->ID, "100000000000000002");
    EXPECT_EQ(user->Username, "marlow");
    // The user request carries the visitor's bearer token, not the client's Basic credentials.
    EXPECT_EQ(fake->Requests(Route::User).at(0).header.Get("Authorization"), "Bearer " + token->AccessToken);

    // A code works once.
    auto again = client->AuthorizeWithCode(code);
    ASSERT_FALSE(again);
    EXPECT_THAT(again.error().Message(), StartsWith("discord API returned status 400: {"));
    EXPECT_THAT(again.error().Message(), HasSubstr("invalid_grant"));

    ASSERT_TRUE(client->RevokeToken(&*token));
    auto revokes = fake->Requests(Route::Revoke);
    ASSERT_EQ(revokes.size(), 1u);
    EXPECT_EQ(revokes[0].body, "token=" + http::QueryEscape(token->AccessToken) + "&token_type_hint=access_token");
    // The refresh token must not leak into the revocation, which concerns the access token only.
    EXPECT_THAT(revokes[0].body, Not(HasSubstr(token->RefreshToken)));
    EXPECT_EQ(revokes[0].header.Get("Authorization"), kBasicAuth);
    EXPECT_EQ(revokes[0].header.Get("Content-Type"), "application/x-www-form-urlencoded");

    // The session still sends the same header, so the 401 shows that the revocation took effect on
    // the server.
    auto afterRevoke = session->GetUser();
    ASSERT_FALSE(afterRevoke);
    EXPECT_THAT(afterRevoke.error().Message(), StartsWith("s.User: discord API returned status 401"));
}

// Queues one fault at a time and reuses a single code throughout, so the final exchange also
// proves that none of the failed ones used it up.
TEST_F(DiscordTest, ExchangeAndRevokeReportDiscordsAnswers) {
    auto client = newClient();
    const std::string code = fake->IssueCode("100000000000000001", kRedirectURI);

    // Both refusals come before a request is built, so no server is needed for them.
    EXPECT_EQ(client->AuthorizeWithCode("").error().Message(), "code cannot be empty");
    EXPECT_EQ(client->RevokeToken(nullptr).error().Message(), "token cannot be nil");

    fake->FailNext(Route::Token, 1, 400, R"({"error": "invalid_request"})");
    auto bad = client->AuthorizeWithCode(code);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(), R"(discord API returned status 400: {"error": "invalid_request"})");
    ASSERT_NE(bad.error().Find<OAuthError>(), nullptr);
    EXPECT_EQ(bad.error().Find<OAuthError>()->Code, "invalid_request");

    // This answer passes the status check and fails only in ParseToken, hence the different
    // prefix. The size comparison below asks for some reason after it without fixing the parser's
    // wording.
    fake->NotJSONNext(Route::Token, 1);
    auto notJSON = client->AuthorizeWithCode(code);
    ASSERT_FALSE(notJSON);
    EXPECT_THAT(notJSON.error().Message(), StartsWith("failed to parse token response: "));
    EXPECT_GT(notJSON.error().Message().size(), std::string("failed to parse token response: ").size());

    fake->FailNext(Route::Token, 1, 503, "upstream");
    auto down = client->AuthorizeWithCode(code);
    EXPECT_EQ(down.error().Message(), "discord API returned status 503: upstream");
    // "upstream" is not JSON, so the error has its message but no OAuthError.
    EXPECT_EQ(down.error().Find<OAuthError>(), nullptr);

    // nullopt leaves out Retry-After. The failure then comes from Do, not from the status check,
    // as the "failed to execute request" prefix shows.
    fake->RateLimitNext(Route::Token, 1, std::nullopt);
    EXPECT_EQ(client->AuthorizeWithCode(code).error().Message(),
              "failed to execute request: discord API rate limited but no Retry-After header provided");

    // The code is still good after all that.
    auto token = client->AuthorizeWithCode(code);
    ASSERT_TRUE(token) << token.error().Message();

    // Revocation errors give the status alone, even when the answer had a body. The token survives
    // both failures, so the third attempt succeeds.
    fake->FailNext(Route::Revoke, 1, 401, R"({"message": "401: Unauthorized"})");
    EXPECT_EQ(client->RevokeToken(&*token).error().Message(), "discord API returned status 401");
    fake->FailNext(Route::Revoke, 1, 500);
    EXPECT_EQ(client->RevokeToken(&*token).error().Message(), "discord API returned status 500");
    EXPECT_TRUE(client->RevokeToken(&*token));
}

// Only the secret differs from the fixture's settings and the code is freshly issued, so the 401
// comes from the credentials.
TEST_F(DiscordTest, WrongClientCredentialsAreRefused) {
    auto c = std::make_shared<Config>(*cfg);
    c->ClientSecret = "not-the-secret";
    auto client = NewAPIClient(c, logger, kTrustedHost).value();
    auto token = client->AuthorizeWithCode(fake->IssueCode("100000000000000001", kRedirectURI));
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().Message(), R"(discord API returned status 401: {"error":"invalid_client"})");
}

// These waits are really slept: OAuthSession takes no replacement sleeper, so newClient's recorder
// has no effect on it.
TEST_F(DiscordTest, GetUserWaitsOutOneRateLimit) {
    auto client = newClient();
    auto token = client->AuthorizeWithCode(fake->IssueCode("100000000000000003", kRedirectURI)).value();
    auto session = client->NewOAuthSession(token).value();

    fake->RateLimitNext(Route::User, 1, "0.2");
    auto user = session.GetUser();
    ASSERT_TRUE(user) << user.error().Message();
    EXPECT_EQ(user->Username, "quill");
    auto got = fake->Requests(Route::User);
    ASSERT_EQ(got.size(), 2u);
    // Retry-After "0.2" becomes 200 ms, measured between the arrivals of the two requests.
    EXPECT_GE(got[1].at - got[0].at, 200ms);

    // Two limits in a row use up the single retry, so the second 429 is returned as the error.
    fake->RateLimitNext(Route::User, 2, "0.1");
    auto twice = session.GetUser();
    ASSERT_FALSE(twice);
    EXPECT_THAT(twice.error().Message(), StartsWith("s.User: discord API returned status 429"));

    fake->NotJSONNext(Route::User, 1);
    auto notJSON = session.GetUser();
    ASSERT_FALSE(notJSON);
    EXPECT_THAT(notJSON.error().Message(), StartsWith("s.User: "));
}

// The null global_name reads as an empty string, and members the parser doesn't look for, such as
// flags, do no harm. The bad bodies lack a username or an id, aren't an object, or aren't complete
// JSON.
TEST(ParseUser, ReadsDiscordsUserObject) {
    auto u = ParseUser(
        R"({"id":"80351110224678912","username":"nelly","global_name":null,"avatar":"8342729096ea3675442027381ff50dfe","discriminator":"0","email":"nelly@discord.com","verified":true,"flags":64})");
    ASSERT_TRUE(u) << u.error().Message();
    EXPECT_EQ(u->ID, "80351110224678912");
    EXPECT_EQ(u->Username, "nelly");
    EXPECT_EQ(u->GlobalName, "");
    EXPECT_EQ(u->Avatar, "8342729096ea3675442027381ff50dfe");
    EXPECT_EQ(u->Email, "nelly@discord.com");
    EXPECT_TRUE(u->Verified);
    for (std::string_view bad : {R"({"username":"x"})", R"({"id":"1"})", "[]", "", "{"}) {
        EXPECT_FALSE(ParseUser(bad)) << bad;
    }
}

// A missing expires_in leaves zero, but one of the wrong type is an error: "soon" is refused
// rather than read as zero.
TEST(ParseToken, LeavesMissingMembersEmpty) {
    auto t = ParseToken(R"({"access_token":"a","extra":{"x":1}})");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->AccessToken, "a");
    EXPECT_EQ(t->RefreshToken, "");
    EXPECT_EQ(t->ExpiresIn, 0);
    EXPECT_FALSE(ParseToken(R"({"expires_in":"soon"})"));
}

}  // namespace
}  // namespace discord
