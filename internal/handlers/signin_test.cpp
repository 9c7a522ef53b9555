/*
 * Runs the sign-in, registration and logout endpoints over HTTP against a fake Discord and a
 * database, and checks what the browser, the tables, the log and Discord each end up with. A test
 * builds a Site, takes Browsers from it whose cookie jars carry the login between requests, and
 * usually goes through Site::SignIn, which returns the callback's response. From there a known
 * Discord user is logged in at once, while a new one goes on to the registration form. Faults are
 * armed on the fake or the database relay before the request they should hit. Expected row counts
 * and token lists assume a Site of the test's own.
 */
#include "internal/handlers/detail/signin.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "internal/handlers/signin_fixture_test.hpp"
#include "pkg/oauth/state.hpp"

namespace signintest {
namespace {

using fakediscord::Route;

constexpr const char* kFerrisID = "100000000000000001";  // the stand-in's default user

// An empty part is found in any text, so a table row with an empty expectation adds no condition
// of its own.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(SignIn, LoginSendsTheBrowserToDiscordWithSignedState) {
    Site site;
    Browser b = site.NewBrowser();
    // The Referer carries a query on purpose: the pagefrom cookie checked below keeps the path
    // alone, so /stats?x=1 becomes /stats.
    auto res = b.Do("GET", "/login", {}, {{"Referer", site.base + "/stats?x=1"}});
    ASSERT_EQ(res.status, 303);

    const std::string link = res.header.Get("Location");
    EXPECT_TRUE(link.starts_with(site.fake->URL() + "/oauth2/authorize?")) << link;
    EXPECT_EQ(queryParam(link, "client_id"), "fake-client-id");
    EXPECT_EQ(queryParam(link, "redirect_uri"), site.base + "/auth/callback");
    const std::string state = queryParam(link, "state");
    EXPECT_TRUE(state.starts_with("login.")) << state;
    // Two dots mean three parts: the purpose, a middle part and the signature. The
    // forged-signature case further down relies on the signature being what follows the last dot.
    EXPECT_EQ(std::count(state.begin(), state.end(), '.'), 2);

    auto cookies = setCookies(res);
    ASSERT_TRUE(cookies.contains("oauth_uak"));
    const SetCookie& uak = cookies["oauth_uak"];
    // 43 characters is what 32 bytes take in unpadded base64url: 256 bits at 6 bits a character,
    // rounded up.
    EXPECT_EQ(uak.value.size(), 43u);
    for (const char* attr : {"Path=/", "Max-Age=300", "HttpOnly", "SameSite=Lax"}) EXPECT_TRUE(uak.Has(attr)) << attr;
    EXPECT_FALSE(uak.Has("Secure"));
    EXPECT_EQ(cookies["pagefrom"].value, "/stats");
    // Nothing is sent to Discord before the browser comes back.
    EXPECT_TRUE(site.fake->Requests(Route::Token).empty());
}

TEST(SignIn, FirstSignInOpensRegistrationThenRegistersAndLogsIn) {
    Site site;
    Browser b = site.NewBrowser();

    auto callback = site.SignIn(b, site.base + "/stats");
    ASSERT_EQ(callback.status, 303) << callback.body;
    EXPECT_EQ(callback.header.Get("Location"), "/register");
    auto cookies = setCookies(callback);
    // The key has done its work once the state is verified, so a successful callback deletes its
    // cookie.
    EXPECT_TRUE(cookies["oauth_uak"].Deletes());
    const SetCookie& session = cookies["registration_session"];
    EXPECT_EQ(session.value.size(), 43u);
    for (const char* attr : {"Path=/", "Max-Age=300", "HttpOnly", "SameSite=Lax"}) {
        EXPECT_TRUE(session.Has(attr)) << attr;
    }
    // Until the form is posted the visitor is neither logged in nor stored. What Discord said
    // about them is reached through the registration session, so abandoning the form leaves no
    // user or token row behind.
    EXPECT_FALSE(cookies.contains("access"));
    EXPECT_EQ(site.Count("SELECT count(*) FROM users"), 0);
    EXPECT_EQ(site.Count("SELECT count(*) FROM discord_tokens"), 0);

    auto form = b.Do("GET", "/register");
    ASSERT_EQ(form.status, 200);
    EXPECT_TRUE(contains(form.body, "value=\"ferris\"")) << form.body;

    // The name is still free here. The same request after the registration gets 409, even though
    // the caller is then the one who owns the name.
    EXPECT_EQ(b.Do("POST", "/htmx/isusernameunique", {{"username", "ferris"}}).status, 200);

    auto registered = b.Do("POST", "/register", {{"username", "ferris"}});
    // A 200 with HX-Redirect rather than a 303: htmx sends the form in the background, where a 3xx
    // would be followed by the request itself instead of moving the page.
    ASSERT_EQ(registered.status, 200) << registered.body;
    EXPECT_EQ(registered.body, "");
    EXPECT_EQ(registered.header.Get("HX-Redirect"), "/stats");
    cookies = setCookies(registered);
    EXPECT_FALSE(cookies["access"].value.empty());
    EXPECT_FALSE(cookies["refresh"].value.empty());
    // The page of origin is used up by the redirect, so a later login cannot be sent to a stale
    // page.
    EXPECT_TRUE(cookies["pagefrom"].Deletes());

    EXPECT_EQ(site.Count(
                  fmt::format("SELECT count(*) FROM users WHERE username = 'ferris' AND discord_id = '{}'", kFerrisID)),
              1);
    auto stored = site.StoredToken(kFerrisID);
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->AccessToken.empty());

    EXPECT_EQ(b.Do("GET", "/whoami").body, "ferris");
    // The check serves signed-in callers too; the guard keeps them off the sign-in pages.
    EXPECT_EQ(b.Do("POST", "/htmx/isusernameunique", {{"username", "ferris"}}).status, 409);
    auto again = b.Do("GET", "/login");
    EXPECT_EQ(again.status, 302);
    EXPECT_EQ(again.header.Get("Location"), "/profile");
}

TEST(SignIn, KnownUserIsLoggedInAndSentToThePageOfOrigin) {
    struct Case {
        std::string referer;  // "" for none
        std::string target;
    };
    Site site;
    site.AddUser(kFerrisID, "crab");
    // The third Referer has the same path as the first but another host, and still leads to "/".
    // So the host decides whether the path is kept, and a foreign page cannot choose where a login
    // ends.
    const std::vector<Case> cases = {
        {site.base + "/stats?x=1", "/stats"},
        {"", "/"},
        {"http://elsewhere.example/stats", "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.referer);
        // A new browser for each case: a signed-in one would be turned away from /login by the
        // guard, and a pagefrom cookie could leak from one case into the next.
        Browser b = site.NewBrowser();
        auto res = site.SignIn(b, c.referer);
        ASSERT_EQ(res.status, 303) << res.body;
        EXPECT_EQ(res.header.Get("Location"), c.target);
        auto cookies = setCookies(res);
        EXPECT_TRUE(cookies["oauth_uak"].Deletes());
        EXPECT_FALSE(cookies["access"].value.empty());
        EXPECT_FALSE(cookies["refresh"].value.empty());
        EXPECT_FALSE(cookies.contains("registration_session"));
        EXPECT_EQ(b.Do("GET", "/whoami").body, "crab");
    }
    // Each login stored the token Discord just gave.
    auto stored = site.StoredToken(kFerrisID);
    ASSERT_TRUE(stored);
    // Fails if the row still holds the text "stored-" plus the id, that is, if the logins had left
    // an older token in place.
    EXPECT_NE(stored->AccessToken, std::string("stored-") + kFerrisID);
    EXPECT_EQ(site.Count("SELECT count(*) FROM users"), 1);
}

TEST(SignIn, CallbackRefusesStatesThatDoNotVerify) {
    struct Case {
        // The target is built at call time because a case may need the live login's state, or may
        // use the browser again before the callback, as the earlier-login case does.
        std::string name;
        // Builds the callback target for a browser that has just started a login whose state is given.
        std::function<std::string(Site&, Browser&, const std::string& state)> target;
        bool freshBrowser;  // call back from a browser without the state cookie
        // 401 stands for a browser that has no key to check against, 403 for a state that is
        // absent or does not match the key it has.
        int status;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"code without state", [](Site&, Browser&, const std::string&) { return "/auth/callback?code=abc"; }, false,
         403, "OAuth state verification failed"},
        {"no state cookie",
         [](Site&, Browser&, const std::string& state) { return "/auth/callback?code=abc&state=" + state; }, true, 401,
         "OAuth session not found or expired"},
        {"state of an earlier login",
         [](Site& site, Browser& b, const std::string& state) {
             (void)b.Do("GET", "/login");  // a new key replaces the cookie
             (void)site;
             // The state was genuine when issued, but it belongs to the key of the first login.
             // The cookie now holds the key of the second, so the signature no longer fits.
             return "/auth/callback?code=abc&state=" + state;
         },
         false, 403, "OAuth state verification failed"},
        {"forged signature",
         [](Site&, Browser&, const std::string& state) {
             // Everything up to and including the last dot is kept, so purpose and middle part are
             // genuine and the signature alone is wrong. 43 base64url characters decode to 32
             // bytes.
             std::string forged = state.substr(0, state.rfind('.') + 1) + std::string(43, 'A');
             return "/auth/callback?code=abc&state=" + forged;
         },
         false, 403, "OAuth state verification failed"},
    };
    Site site;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Browser b = site.NewBrowser();
        auto login = b.Do("GET", "/login");
        // Escaped here once, because the cases append the state to their targets as it is.
        const std::string state = http::QueryEscape(queryParam(login.header.Get("Location"), "state"));
        // Must run before the callback is sent: the earlier-login case changes the cookies of b
        // while building its target.
        std::string target = c.target(site, b, state);
        Browser other = site.NewBrowser();
        auto res = (c.freshBrowser ? other : b).Do("GET", target);
        EXPECT_EQ(res.status, c.status);
        EXPECT_TRUE(contains(res.body, c.message)) << res.body;
        // 401 and 403 pages keep the reason to the log.
        EXPECT_FALSE(contains(res.body, "id=\"details\""));
        // A refused callback leaves the key cookie alone, so a stray or forged link does not
        // cancel a login that is under way in the same browser.
        EXPECT_FALSE(setCookies(res)["oauth_uak"].Deletes());
    }
    // No code was ever sent to Discord.
    EXPECT_TRUE(site.fake->Requests(Route::Token).empty());
    // The page gives a general message, so the log is where the two causes can be told apart: a
    // signature that does not fit, or a cookie that could not be read.
    EXPECT_TRUE(contains(site.Log(), "oauth.VerifyState: invalid state signature"));
    EXPECT_TRUE(contains(site.Log(), "oauth.GetStateCookie"));
}

TEST(SignIn, CallbackIgnoresAValidStateMadeForSomethingElse) {
    Site site;
    // Signed with the site's own configuration, so this state is valid in every respect except
    // that its purpose is "link" and not "login".
    auto other = oauth::GenerateState(site.cfg->OAuth.get(), "link");
    ASSERT_TRUE(other);
    Browser b = site.NewBrowser();
    // The matching key is planted by hand, since no /login request was made to set it. Without it
    // the callback would fail with 401 before the purpose mattered.
    b.jar["oauth_uak"] = oauth::EncodeBase64URL(other->UserAgentKey);
    auto res = b.Do("GET", "/auth/callback?code=abc&state=" + http::QueryEscape(other->State));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "");
    // Unlike a refused state, a verified one uses up its key even when the callback does nothing
    // further with it.
    EXPECT_TRUE(setCookies(res)["oauth_uak"].Deletes());
    EXPECT_TRUE(site.fake->Requests(Route::Token).empty());
}

TEST(SignIn, CallbackWithoutStateAndCodeIsABareBadRequest) {
    Site site;
    Browser b = site.NewBrowser();
    auto res = b.Do("GET", "/auth/callback");
    EXPECT_EQ(res.status, 400);
    // Browsers do not follow Location on a 400, so the link in the body is the visitor's way on.
    EXPECT_EQ(res.header.Get("Location"), "/");
    EXPECT_EQ(res.header.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(res.body, "<a href=\"/\">Bad Request</a>.\n\n");
}

// A browser that keeps coming back without getting anywhere is stopped with an
// explanation, and may start again afterwards.
TEST(SignIn, RedirectLoopsAreStopped) {
    struct Case {
        std::string name;
        std::string method, target;
        // The hit that reaches the limit is itself stopped. With a limit of 5, hits 1 to 4 get the
        // looping status, the fifth gets the explanation page, and the sixth counts as a first hit
        // again.
        int limit;
        int looping;  // status of the hits before the limit
        // The details line holds a first_seen time that changes from run to run. It is therefore
        // checked in two pieces: the text up to "first_seen=", and the text between the time and
        // the closing </pre>.
        std::string message, details, detailsEnd;
    };
    const std::vector<Case> cases = {
        {"callback", "GET", "/auth/callback", 5, 400, "OAuth callback failed: Too many redirect attempts.",
         "callback redirect loop detected after 5 attempts | ip=127.0.0.1 ua=signin-test/1.0 path=/callback "
         "first_seen=",
         ""},
        {"registration", "GET", "/register", 3, 303, "Registration failed: Cookies appear to be blocked or disabled.",
         "registration redirect loop detected after 3 attempts | ip=127.0.0.1 ua=signin-test/1.0 path=/register "
         "first_seen=",
         " ssl=false"},
        {"login", "GET", "/login", 5, 500, "Login failed: Too many redirect attempts. Please clear your browser",
         "login redirect loop detected after 5 attempts | ip=127.0.0.1 ua=signin-test/1.0 path=/login first_seen=", ""},
    };
    Site site;
    // Login only counts attempts that fail before the redirect to Discord.
    site.cfg->OAuth->PrivateKey = "";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Browser b = site.NewBrowser();
        for (int i = 1; i < c.limit; ++i) EXPECT_EQ(b.Do(c.method, c.target).status, c.looping) << i;
        auto stopped = b.Do(c.method, c.target);
        EXPECT_EQ(stopped.status, 400);
        EXPECT_TRUE(contains(stopped.body, c.message)) << stopped.body;
        EXPECT_TRUE(contains(stopped.body, c.details)) << stopped.body;
        EXPECT_TRUE(contains(stopped.body, c.detailsEnd + "</pre>")) << stopped.body;
        EXPECT_TRUE(contains(site.Log(), c.details));
        // The track was cleared: counting starts again.
        EXPECT_EQ(b.Do(c.method, c.target).status, c.looping);
    }
}

// One registration session serves the whole table: a refused name leaves it usable for another
// try. A successful registration spends it, so the row that succeeds has to stay last, and new
// refusals belong above it.
TEST(SignIn, RegistrationAnswersByName) {
    struct Case {
        std::string name;
        std::string username;
        int status;
        std::string body;  // for 400: the rule, shown under the form's field
    };
    // Taken names are matched after trimming and without regard to case. The NUL row gives its
    // length because a plain literal would end at the NUL and leave "fer", an acceptable name. In
    // the invalid UTF-8 row \xC3 opens a two-byte sequence that "(" cannot complete. The
    // 100000-character row must get the ordinary length message, not some other failure.
    const std::vector<Case> cases = {
        {"taken", "marlow", 409, ""},
        {"taken in another case", "MarLOW", 409, ""},
        {"taken once trimmed", " marlow\t", 409, ""},
        {"empty", "", 400, "Username is required"},
        {"blank", "   ", 400, "Username is required"},
        {"too short", "f", 400, "Username must be between 2 and 32 characters"},
        {"far too long", std::string(100000, 'f'), 400, "Username must be between 2 and 32 characters"},
        {"zero-width space", "fer\xE2\x80\x8Bris", 400, "Username contains characters that are not allowed"},
        {"right-to-left override", "\xE2\x80\xAEsirref", 400, "Username contains characters that are not allowed"},
        {"NUL byte", std::string("fer\0ris", 7), 400, "Username contains characters that are not allowed"},
        {"invalid UTF-8", "fer\xC3(ris", 400, "Username must be valid UTF-8 text"},
        // Decomposed, with surrounding spaces: stored composed and trimmed, case kept.
        {"free", "  Fe\xCC\x81rris the Crab ", 200, ""},
    };
    Site site;
    site.AddUser("100000000000000002", "marlow");
    Browser b = site.NewBrowser();
    ASSERT_EQ(site.SignIn(b).header.Get("Location"), "/register");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto res = b.Do("POST", "/register", {{"username", c.username}});
        EXPECT_EQ(res.status, c.status) << res.body;
        // One flag drives the three checks that must agree: the access cookie, the redirect and
        // the user row appear together or not at all.
        const bool created = c.status == 200;
        auto cookies = setCookies(res);
        EXPECT_EQ(cookies.contains("access"), created);
        EXPECT_EQ(res.header.Has("HX-Redirect"), created);
        // The 409 rows are compared too: their empty body means the answer carries no text. The
        // successful row's body is not looked at.
        if (c.status != 200) {
            EXPECT_EQ(res.body, c.body);
        }
        EXPECT_EQ(site.Count(fmt::format("SELECT count(*) FROM users WHERE discord_id = '{}'", kFerrisID)),
                  created ? 1 : 0);
    }
    // The form sent e followed by the combining accent, bytes 65 CC 81; the row must hold the
    // single letter, bytes C3 A9. A hex escape in C++ runs on through any hex digits after it, so
    // a letter from a to f directly behind \xA9 would be swallowed; the r is not one.
    EXPECT_EQ(site.Count("SELECT count(*) FROM users WHERE username = 'F\xC3\xA9rris the Crab'"), 1);
    EXPECT_EQ(b.Do("GET", "/whoami").body, "F\xC3\xA9rris the Crab");
}

// The registration session is spent by the registration: its cookie is deleted and a
// second submission (a double click, the back button) goes to /login, not to a 500; so
// does the form of a second tab, whose session the same Discord account opened.
TEST(SignIn, RegistrationConsumesTheSession) {
    Site site;
    Browser b = site.NewBrowser();
    Browser secondTab = site.NewBrowser();
    ASSERT_EQ(site.SignIn(b).header.Get("Location"), "/register");
    ASSERT_EQ(site.SignIn(secondTab).header.Get("Location"), "/register");
    // Copied before the form is posted, because the answer deletes the cookie from the jar and the
    // stale browser below needs its value.
    const std::string session = b.jar["registration_session"];
    ASSERT_FALSE(session.empty());
    // Each callback opens a session of its own, even for the same Discord account, so the two tabs
    // do not overwrite each other.
    ASSERT_EQ(site.store->SessionCount().value(), 2u);
    auto res = b.Do("POST", "/register", {{"username", "ferris"}});
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_TRUE(setCookies(res)["registration_session"].Deletes());
    // The registration removes its own session and not the other tab's, which stays until that tab
    // is used.
    EXPECT_EQ(site.store->SessionCount().value(), 1u);

    // The second tab's form: its Discord account has its user now.
    auto other = secondTab.Do("POST", "/register", {{"username", "ferris3"}});
    // "ferris3" is a free name, so what stops this form is that the Discord account already has a
    // user. Another name would not help, hence the way to /login instead of a 409.
    EXPECT_EQ(other.status, 303) << other.body;
    EXPECT_EQ(other.header.Get("Location"), "/login");
    EXPECT_TRUE(setCookies(other)["registration_session"].Deletes());
    // The refused form's session is removed as well, so nothing is left to submit again.
    EXPECT_EQ(site.store->SessionCount().value(), 0u);

    // The same form sent again with the old cookie, as a stale tab would.
    Browser stale = site.NewBrowser();
    stale.jar["registration_session"] = session;
    for (const char* method : {"POST", "GET"}) {
        auto again = stale.Do(method, "/register", {{"username", "ferris2"}});
        EXPECT_EQ(again.status, 303) << method << ": " << again.body;
        EXPECT_EQ(again.header.Get("Location"), "/login") << method;
    }
    // None of the later attempts, under "ferris2" or "ferris3", may have added a row.
    EXPECT_EQ(site.Count("SELECT count(*) FROM users"), 1);
    // These endings are expected ones, so they must not show up in the log as failures.
    EXPECT_FALSE(contains(site.Log(), "Registration failed"));
}

// Two visitors pick the same free name at the same moment: one gets it, the other 409.
TEST(SignIn, ConcurrentRegistrationsOfOneName) {
    Site site;
    // A single round may happen to run the two requests one after the other; repeating it gives
    // the race several chances to show.
    constexpr int kRounds = 8;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        std::vector<Browser> browsers;
        for (int k = 0; k < 2; ++k) {
            // Round and racer are built into the id to keep accounts distinct: round 3, racer 1
            // gives 2000000000000031.
            std::string id = fmt::format("2000000000000{:02}{}", round, k);
            site.fake->AddUser({id, "racer" + id, "", id + "@example.test"});
            browsers.push_back(site.NewBrowser());
            // Both racers must hold an open registration session before either thread starts, so
            // that the name is the one thing they compete for.
            ASSERT_EQ(site.SignIn(browsers.back(), "", id).header.Get("Location"), "/register");
        }
        const std::string name = fmt::format("Shared Name {}", round);
        std::vector<int> statuses(2);
        // Neither thread goes past the latch until both have arrived, which brings the two POSTs
        // as close together as possible.
        std::latch go(2);
        std::vector<std::thread> threads;
        for (int k = 0; k < 2; ++k) {
            // k is copied because the loop variable moves on while the thread runs. The rest is
            // shared by reference, which holds because the threads are joined within the round.
            // Each thread uses its own browser and its own slot in statuses, so no lock is needed.
            threads.emplace_back([&, k] {
                go.arrive_and_wait();
                // Cases differ, so the lower-cased index is what stops the second.
                statuses[k] =
                    browsers[k]
                        .Do("POST", "/register", {{"username", k == 0 ? name : "shared NAME " + std::to_string(round)}})
                        .status;
            });
        }
        // The statuses may be read only after both joins.
        for (auto& t : threads) t.join();
        // Either racer may win, so the pair is put in order before comparing.
        std::sort(statuses.begin(), statuses.end());
        EXPECT_EQ(statuses, (std::vector<int>{200, 409}));
    }
    // One winner a round makes eight users.
    EXPECT_EQ(site.Count("SELECT count(*) FROM users"), kRounds);
    // Losing the race is an ordinary 409, not an error to be logged.
    EXPECT_FALSE(contains(site.Log(), "Registration failed"));
}

TEST(SignIn, RegistrationWithoutSessionGoesToLogin) {
    Site site;
    Browser b = site.NewBrowser();
    for (const char* method : {"GET", "POST"}) {
        // "x" is below the two-character minimum and would get a 400 if the name were looked at.
        // The 303 shows that the session is checked first.
        auto res = b.Do(method, "/register", {{"username", "x"}});
        EXPECT_EQ(res.status, 303) << method;
        EXPECT_EQ(res.header.Get("Location"), "/login");
    }
    // An unknown or lapsed session id is no session either.
    b.jar["registration_session"] = "unknown";
    (void)b.Do("GET", "/register");
    EXPECT_EQ(site.Count("SELECT count(*) FROM users"), 0);
    // A found session clears the count: a miss, a hit, two misses again, still no loop page.
    Browser c = site.NewBrowser("counting-agent");
    EXPECT_EQ(c.Do("GET", "/register").status, 303);
    ASSERT_EQ(site.SignIn(c).header.Get("Location"), "/register");
    EXPECT_EQ(c.Do("GET", "/register").status, 200);
    c.jar.erase("registration_session");
    EXPECT_EQ(c.Do("GET", "/register").status, 303);
    // Without the clearing this would be the third miss, and with the limit of 3 from
    // RedirectLoopsAreStopped it would get the 400 loop page instead of a 303.
    EXPECT_EQ(c.Do("GET", "/register").status, 303);
}

TEST(SignIn, UsernameCheck) {
    Site site;
    site.AddUser("100000000000000002", "marlow");
    struct Case {
        std::string username;
        int status;
        std::string body;
    };
    // The check applies the same trimming, case folding and rules as the registration, so a name
    // it accepts is not refused by the form unless someone takes it in between. 33 letters is one
    // over the maximum, and \xFF cannot occur in UTF-8 at all.
    for (const Case& c : std::vector<Case>{
             {"marlow", 409, ""},
             {"Marlow", 409, ""},
             {"marlow ", 409, ""},
             {"MARLOW", 409, ""},
             {"quill", 200, ""},
             {"  ", 400, "Username is required"},
             {std::string("mar\0low", 7), 400, "Username contains characters that are not allowed"},
             {"mar\xFFlow", 400, "Username must be valid UTF-8 text"},
             {std::string(33, 'q'), 400, "Username must be between 2 and 32 characters"},
         }) {
        // A new browser for each case, with no sign-in and no registration session: the check
        // answers anyone.
        auto res = site.NewBrowser().Do("POST", "/htmx/isusernameunique", {{"username", c.username}});
        EXPECT_EQ(res.status, c.status) << c.username;
        EXPECT_EQ(res.body, c.body) << c.username;
    }
}

TEST(SignIn, LogoutRevokesEverythingAndClearsTheCookies) {
    Site site;
    site.AddUser(kFerrisID, "crab");
    Browser b = site.NewBrowser();
    ASSERT_EQ(site.SignIn(b).status, 303);
    auto stored = site.StoredToken(kFerrisID);
    ASSERT_TRUE(stored);
    // A copy of the jar taken before the logout, since the logout's answer empties the original of
    // both tokens.
    const auto signedIn = b.jar;

    auto res = b.Do("POST", "/logout");
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.header.Get("HX-Redirect"), "/");
    EXPECT_EQ(res.body, "");
    auto cookies = setCookies(res);
    EXPECT_TRUE(cookies["access"].Deletes());
    EXPECT_TRUE(cookies["refresh"].Deletes());

    // Discord is asked to revoke exactly the token that was stored for the user, and once.
    EXPECT_EQ(site.fake->Revoked(), std::vector<std::string>{stored->AccessToken});
    EXPECT_FALSE(site.StoredToken(kFerrisID));
    // Two rows for one login: its access token and its refresh token.
    EXPECT_EQ(site.Count("SELECT count(*) FROM jwtblacklist"), 2);
    // The old cookies are worth nothing now.
    Browser replay = site.NewBrowser();
    // Puts the tokens themselves to the test. Clearing cookies would not be enough if a copied
    // pair still worked.
    replay.jar = signedIn;
    EXPECT_EQ(replay.Do("GET", "/whoami").body, "anonymous");
    // Logged out, the guard answers.
    EXPECT_EQ(b.Do("POST", "/logout").status, 401);
}

// A visit whose refresh cookie is gone, broken or revoked still ends: its access token
// and login session are revoked and both cookies cleared.
TEST(SignIn, LogoutWithoutAUsableRefreshToken) {
    Site site;
    site.AddUser(kFerrisID, "crab");
    // This first login exists to produce a refresh token that is well formed but already revoked,
    // for the third case below.
    Browser spent = site.NewBrowser();
    ASSERT_EQ(site.SignIn(spent).status, 303);
    const std::string revokedRefresh = spent.jar.at("refresh");
    ASSERT_EQ(spent.Do("POST", "/logout").status, 200);

    for (const std::optional<std::string>& refresh :
         {std::optional<std::string>(), std::optional<std::string>("garbage"), std::optional(revokedRefresh)}) {
        SCOPED_TRACE(refresh ? *refresh : "no refresh cookie");
        Browser b = site.NewBrowser();
        // Each round needs a login of its own, because the logout of the round before ended the
        // previous one.
        ASSERT_EQ(site.SignIn(b).status, 303);
        if (refresh) {
            b.jar["refresh"] = *refresh;
        } else {
            b.jar.erase("refresh");
        }
        // Read before the logout, which removes it from the jar.
        const std::string access = b.jar.at("access");
        auto res = b.Do("POST", "/logout");
        ASSERT_EQ(res.status, 200) << res.body;
        EXPECT_EQ(res.header.Get("HX-Redirect"), "/");
        auto cookies = setCookies(res);
        EXPECT_TRUE(cookies["access"].Deletes());
        EXPECT_TRUE(cookies["refresh"].Deletes());
        Browser replay = site.NewBrowser();
        // Just the access token is replayed, without a refresh token that could renew the visit,
        // so "anonymous" shows that this token was revoked.
        replay.jar["access"] = access;
        EXPECT_EQ(replay.Do("GET", "/whoami").body, "anonymous");
    }
}

TEST(SignIn, LogoutWorksOnEveryBrowserOfTheUser) {
    Site site;
    site.AddUser(kFerrisID, "crab");
    Browser first = site.NewBrowser();
    Browser second = site.NewBrowser();
    ASSERT_EQ(site.SignIn(first).status, 303);
    ASSERT_EQ(site.SignIn(second).status, 303);
    ASSERT_EQ(first.Do("POST", "/logout").status, 200);
    // The stored Discord token went with the first logout; the second still ends its login.
    auto res = second.Do("POST", "/logout");
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_TRUE(setCookies(res)["access"].Deletes());
    EXPECT_EQ(second.Do("GET", "/whoami").body, "anonymous");
    // Discord is called once: the first logout removed the user's stored token, and the second
    // finds none to revoke.
    EXPECT_EQ(site.fake->Revoked().size(), 1u);
    // Two logins with an access and a refresh token each make four rows.
    EXPECT_EQ(site.Count("SELECT count(*) FROM jwtblacklist"), 4);
}

// A browser that has dropped its expired access cookie is renewed by the middleware
// on the logout request itself; the renewed pair is what gets revoked.
TEST(SignIn, LogoutRightAfterARenewal) {
    Site site;
    site.AddUser(kFerrisID, "crab");
    Browser b = site.NewBrowser();
    ASSERT_EQ(site.SignIn(b).status, 303);
    // With the access cookie gone and the refresh cookie kept, the next request looks like one
    // made after the access token ran out.
    b.jar.erase("access");

    auto res = b.Do("POST", "/logout");
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.header.Get("HX-Redirect"), "/");
    // The browser ends without either cookie, and the renewed refresh token is revoked.
    EXPECT_FALSE(b.jar.contains("access"));
    EXPECT_FALSE(b.jar.contains("refresh"));
    // Renewal and logout both act within this one response, and it is the deletion that the
    // browser must be left with. Otherwise the user would stay signed in after logging out.
    auto cookies = setCookies(res);
    EXPECT_TRUE(cookies["access"].Deletes());
    EXPECT_TRUE(cookies["refresh"].Deletes());
    // The old refresh token (by the renewal) and the renewed pair (by the logout).
    EXPECT_EQ(site.Count("SELECT count(*) FROM jwtblacklist"), 3);
    // The renewal does not touch the Discord token; the one revocation comes from the logout.
    EXPECT_EQ(site.fake->Revoked().size(), 1u);
}

TEST(SignIn, LogoutKeepsTheLoginWhenDiscordRefuses) {
    Site site;
    site.AddUser(kFerrisID, "crab");
    Browser b = site.NewBrowser();
    ASSERT_EQ(site.SignIn(b).status, 303);
    // Fails one revocation request, so the second logout below meets a working Discord without any
    // reset.
    site.fake->FailNext(Route::Revoke, 1, 500);

    auto res = b.Do("POST", "/logout");
    EXPECT_EQ(res.status, 500);
    EXPECT_TRUE(contains(res.body, "Discord API error")) << res.body;
    EXPECT_TRUE(contains(res.body, "discordAPI.RevokeToken: discord API returned status 500")) << res.body;
    EXPECT_FALSE(setCookies(res).contains("access"));
    EXPECT_TRUE(site.StoredToken(kFerrisID));
    // Nothing local may be given up before Discord has agreed: no token blacklisted, no cookie
    // cleared, the stored token kept. That is what lets the user simply try again.
    EXPECT_EQ(site.Count("SELECT count(*) FROM jwtblacklist"), 0);
    EXPECT_EQ(b.Do("GET", "/whoami").body, "crab");

    // Once Discord answers again the logout goes through.
    EXPECT_EQ(b.Do("POST", "/logout").status, 200);
    EXPECT_EQ(b.Do("GET", "/whoami").body, "anonymous");
}

// Runs `action` on a thread while the stand-in holds the next request of `route`
// for a while, and reports how many pooled connections were in use meanwhile.
struct WhileStuck {
    http::ClientResponse response;
    // Starts at -1 so that a value that was never measured cannot pass for the expected 0.
    int inUse = -1;
};

// Arms the delay, starts the action on its own thread, waits until the fake has recorded the
// request, and then looks at the pool. The optional meanwhile runs on the calling thread before
// the join, so it has to fit into what is left of the 1500 ms hold to overlap with the action.
WhileStuck whileDiscordIsSlow(Site& site, Route route, const std::function<http::ClientResponse()>& action,
                              const std::function<void()>& meanwhile = {}) {
    site.fake->DelayNext(route, 1, std::chrono::milliseconds(1500));
    // Counted before the thread starts; taken later, the count could already include the awaited
    // request and the loop would run to its deadline.
    const std::size_t before = site.fake->Requests(route).size();
    WhileStuck out;
    std::thread t([&] { out.response = action(); });
    // Bounds the wait, so an action that never reaches Discord cannot hang the test.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (site.fake->Requests(route).size() == before && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto stats = site.pool->Stats();
    // Open counts idle connections too; the difference is what handlers hold at this moment.
    out.inUse = stats.Open - stats.Idle;
    if (meanwhile) meanwhile();
    // The thread writes into out by reference, so the response may be read, and out returned, only
    // after this join.
    t.join();
    return out;
}

TEST(SignIn, NoDatabaseConnectionIsHeldWhileDiscordAnswers) {
    Site site;
    site.AddUser(kFerrisID, "crab");
    Browser b = site.NewBrowser();
    // Signing in makes two calls to Discord, the code exchange and the user lookup. Each is held
    // in turn, because a connection could be taken between them.
    for (Route route : {Route::Token, Route::User}) {
        SCOPED_TRACE(std::string(fakediscord::RouteName(route)));
        // Without this the second round would still be signed in, and the guard would send it from
        // /login to /profile before any call to Discord.
        b.jar.clear();
        auto stuck = whileDiscordIsSlow(site, route, [&] { return site.SignIn(b); });
        EXPECT_EQ(stuck.inUse, 0);
        EXPECT_EQ(stuck.response.status, 303) << stuck.response.body;
    }
    // Taken before the other browser signs in, because that login replaces the stored token of the
    // same user.
    const std::string revoked = site.StoredToken(kFerrisID)->AccessToken;

    // The same user signs in on another browser while the first one's logout waits on Discord.
    Browser other = site.NewBrowser("second-agent");
    // The new login lands between the logout's reading of the stored token and the end of its
    // revocation. The logout must finish with the token it started from, and must not remove the
    // newer one that now stands in its place.
    auto stuck = whileDiscordIsSlow(
        site, Route::Revoke, [&] { return b.Do("POST", "/logout"); },
        [&] { EXPECT_EQ(site.SignIn(other).status, 303); });
    EXPECT_EQ(stuck.inUse, 0);
    EXPECT_EQ(stuck.response.status, 200) << stuck.response.body;
    EXPECT_EQ(b.Do("GET", "/whoami").body, "anonymous");
    EXPECT_EQ(site.fake->Revoked(), std::vector<std::string>{revoked});
    // The newer login keeps its own Discord token.
    auto kept = site.StoredToken(kFerrisID);
    ASSERT_TRUE(kept);
    // A logout that deleted by user alone would have taken the newer token with it.
    EXPECT_NE(kept->AccessToken, revoked);
    EXPECT_EQ(other.Do("GET", "/whoami").body, "crab");
}

TEST(SignIn, DiscordFailuresEndInTheLoginFailedPage) {
    struct Case {
        std::string name;
        // Each fault is armed for as many requests as its sign-in uses up, so it does not spill
        // over into the next case.
        std::function<void(fakediscord::Server&)> fault;
        std::string details;
    };
    // Two rate-limited answers are needed in the second row because the client retries once: the
    // first is waited out, and the second ends the attempt.
    const std::vector<Case> cases = {
        {"token exchange 500", [](fakediscord::Server& f) { f.FailNext(Route::Token, 1, 500); },
         "discordAPI.AuthorizeWithCode: discord API returned status 500"},
        {"token exchange still rate limited", [](fakediscord::Server& f) { f.RateLimitNext(Route::Token, 2, "0.05"); },
         "discordAPI.AuthorizeWithCode: failed to execute request: discord API still rate limited after retry"},
        {"token exchange not JSON", [](fakediscord::Server& f) { f.NotJSONNext(Route::Token, 1); },
         "discordAPI.AuthorizeWithCode: failed to parse token response"},
        {"token exchange times out",
         [](fakediscord::Server& f) { f.DelayNext(Route::Token, 1, std::chrono::milliseconds(4000)); },
         "discordAPI.AuthorizeWithCode: failed to execute request: request timed out"},
        {"user lookup 503", [](fakediscord::Server& f) { f.FailNext(Route::User, 1, 503); },
         "session.GetUser: s.User: discord API returned status 503"},
    };
    // The client's timeout is cut to 1000 ms so that the 4000 ms delay of the timeout case
    // outlasts it.
    Site site(SiteOptions{.relayHandlerPool = false, .discordTimeout = std::chrono::milliseconds(1000)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.fault(*site.fake);
        Browser b = site.NewBrowser();
        auto res = site.SignIn(b);
        EXPECT_EQ(res.status, 500);
        EXPECT_TRUE(contains(res.body, "OAuth login failed")) << res.body;
        EXPECT_TRUE(contains(res.body, c.details)) << res.body;
        EXPECT_FALSE(setCookies(res).contains("registration_session"));
        EXPECT_FALSE(setCookies(res).contains("access"));
    }
    // None of the failed sign-ins may have left a registration session behind.
    EXPECT_EQ(site.store->SessionCount().value(), 0u);

    // One 429 is waited out and the sign-in goes on.
    site.fake->RateLimitNext(Route::Token, 1, "0.05");
    Browser b = site.NewBrowser();
    auto res = site.SignIn(b);
    EXPECT_EQ(res.status, 303) << res.body;
    EXPECT_EQ(res.header.Get("Location"), "/register");
}

TEST(SignIn, DatabaseDownAnswersWithTheErrorPage) {
    // The handlers reach the database through a relay that the test can stop and resume, which
    // imitates an outage while the site keeps running.
    Site site(SiteOptions{.relayHandlerPool = true});
    discord::User du;
    du.ID = kFerrisID;
    du.Username = "ferris";
    discord::Token token{"a", "Bearer", 60, "r", "identify"};
    // The session is made directly in the store, without a trip through Discord, and has to exist
    // before the relay stops.
    auto id = site.store->CreateRegistrationSession(context::Background(), &du, &token);
    ASSERT_TRUE(id);
    Browser b = site.NewBrowser();
    b.jar["registration_session"] = *id;

    site.dbRelay->Stop();
    auto page = b.Do("GET", "/register");
    // An outage must not pass for a missing session: that would be a 303 to /login and would lose
    // the visitor's registration.
    EXPECT_EQ(page.status, 500);
    EXPECT_TRUE(contains(page.body, "Database transaction failed")) << page.body;
    auto check = b.Do("POST", "/htmx/isusernameunique", {{"username", "ferris"}});
    EXPECT_EQ(check.status, 500);
    EXPECT_TRUE(contains(check.body, "Database transaction failed")) << check.body;

    ASSERT_TRUE(site.dbRelay->Resume());
    // The same session cookie works again, so the failed request neither spent the session nor
    // removed the cookie.
    EXPECT_EQ(b.Do("GET", "/register").status, 200);
    EXPECT_EQ(b.Do("POST", "/htmx/isusernameunique", {{"username", "ferris"}}).status, 200);
}

TEST(SignIn, DatabaseDownDuringCallbackAndLogout) {
    Site site(SiteOptions{.relayHandlerPool = true});
    site.AddUser(kFerrisID, "crab");

    Browser b = site.NewBrowser();
    ASSERT_EQ(site.SignIn(b).status, 303);
    site.dbRelay->Stop();
    auto logout = b.Do("POST", "/logout");
    EXPECT_EQ(logout.status, 500);
    EXPECT_TRUE(contains(logout.body, "Database error")) << logout.body;
    // The cookies stay, which is why the same browser can finish its logout at the end of the
    // test.
    EXPECT_FALSE(setCookies(logout).contains("access"));
    // The database is consulted before Discord is called, so a failure there leaves the Discord
    // token unrevoked.
    EXPECT_TRUE(site.fake->Revoked().empty());

    Browser other = site.NewBrowser("second-agent");
    auto login = other.Do("GET", "/login");
    // The sign-in is walked through by hand to show each step: this request goes to the fake,
    // which answers with a redirect carrying the code and the state. Neither step so far needs the
    // database.
    auto authorize = other.Do("GET", login.header.Get("Location"));
    const std::string back = authorize.header.Get("Location");
    auto callback =
        other.Do("GET", fmt::format("/auth/callback?code={}&state={}", http::QueryEscape(queryParam(back, "code")),
                                    http::QueryEscape(queryParam(back, "state"))));
    EXPECT_EQ(callback.status, 500);
    EXPECT_TRUE(contains(callback.body, "DB Transaction failed to start")) << callback.body;
    EXPECT_FALSE(setCookies(callback).contains("access"));

    ASSERT_TRUE(site.dbRelay->Resume());
    EXPECT_EQ(b.Do("POST", "/logout").status, 200);
}

TEST(SignIn, FirstSeenIsWrittenWithTheLocalOffset) {
    struct Case {
        const char* tz;
        const char* want;
    };
    const char* saved = std::getenv("TZ");
    // The value is copied because setenv may invalidate the pointer that getenv returned.
    const std::string restore = saved ? saved : "";
    // 2026-03-01T12:34:56Z
    const auto t = store::TimePoint(std::chrono::seconds(1772368496));
    // POSIX zone strings count hours west of UTC as positive, opposite to the printed offset.
    // "CET-1" is thus one hour ahead, 13:34:56+01:00, and "<-0330>3:30" is three and a half
    // behind: 12:34:56 less 3:30 gives 09:04:56-03:30. Strings of this form spell out the offset,
    // so no time zone database is needed.
    for (const Case& c : std::vector<Case>{{"UTC0", "2026-03-01T12:34:56Z"},
                                           {"CET-1", "2026-03-01T13:34:56+01:00"},
                                           {"<-0330>3:30", "2026-03-01T09:04:56-03:30"}}) {
        ::setenv("TZ", c.tz, 1);
        ::tzset();
        EXPECT_EQ(handlers::detail::RFC3339Local(t), c.want) << c.tz;
    }
    // An unset TZ has to go back to unset, because an empty value is not the same thing to the C
    // library. The tzset call afterwards makes the restored zone take effect for the tests that
    // follow in this process.
    if (saved) {
        ::setenv("TZ", restore.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

}  // namespace
}  // namespace signintest
