// The site's pages and static files through the real binary: route table, guards,
// request log, the -htmxlog flag and a clean stop.

#include <gmock/gmock.h>

#include "tests/e2e/fixture_test.hpp"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Adds nothing to Site and does not launch the server in set-up, so each test starts the binary
// itself, after choosing the environment values or flags that it needs.
class EndToEnd : public Site {};

TEST_F(EndToEnd, StaticFilesWithTheirTypesAndOnlyTheIgnoredOnesUnlogged) {
    StartVelmora();
    struct Case {
        std::string path;
        std::string type;
        bool logged;
    };
    // The two unlogged ones first: once a later entry shows, theirs would have too.
    const std::vector<Case> cases = {
        {"/static/css/output.css", "text/css; charset=utf-8", false},
        {"/static/favicon.ico", "image/x-icon", false},
        {"/static/js/theme.js", "application/javascript; charset=utf-8", true},
        {"/static/assets/error.png", "image/png", true},
    };
    for (const auto& c : cases) {
        auto res = visitor_.Get(base_ + c.path);
        EXPECT_EQ(res.status, 200) << c.path;
        EXPECT_EQ(res.header.Get("Content-Type"), c.type) << c.path;
        EXPECT_FALSE(res.body.empty()) << c.path;
    }
    // The bytes are the files of the source tree, unchanged.
    EXPECT_EQ(visitor_.Get(base_ + "/static/css/output.css").body,
              readFile(fs::path(VELMORA_SOURCE_DIR) / "pkg/embedfs/files/css/output.css"));

    ASSERT_TRUE(velmora_.WaitFor("resource=/static/assets/error.png status=200", kPatience)) << Log();
    for (const auto& c : cases) {
        if (c.logged) {
            EXPECT_THAT(Log(),
                        ::testing::ContainsRegex("INF Served client_addr=127.0.0.1 method=GET peer=[^ ]+ remote_addr= "
                                                 "request_id=[^ ]+ "
                                                 "resource=" +
                                                 c.path + " status=200"));
        } else {
            EXPECT_THAT(Log(), Not(HasSubstr("resource=" + c.path)));
        }
    }

    // Missing files and folders are not found; the folder is never listed.
    EXPECT_EQ(visitor_.Get(base_ + "/static/js/missing.js").status, 404);
    EXPECT_EQ(visitor_.Get(base_ + "/static/js/").status, 404);
    EXPECT_EQ(visitor_.Get(base_ + "/static/").status, 404);
}

TEST_F(EndToEnd, RouteTableAnswers) {
    StartVelmora();
    struct Case {
        std::string method, path;
        int status;
        // Text the body must contain; left empty, the body is not checked at all, as in the 405
        // and "/healthz" rows.
        std::string inBody;
        std::string allow;  // expected Allow header, when set
    };
    // POST "/nowhere" is 405 rather than 404 because the catch-all "GET /" matches its path but
    // not its method, which is also where the Allow value comes from. In the last two rows %63 is
    // "c" and %73 is "s": the first still begins with a literal "/static/" and finds the file,
    // while the second lacks that prefix and gets the bare text instead of the site's own 404
    // page.
    const std::vector<Case> cases = {
        {"GET", "/", 200, "<!doctype html>", ""},
        {"GET", "/nowhere", 404, "The requested resource was not found: /nowhere", ""},
        {"POST", "/nowhere", 405, "", "GET, HEAD"},
        {"GET", "/test", 200, "<!doctype html>", ""},
        // Only POST is registered for the check, so "GET /" takes the GET.
        {"GET", "/htmx/isusernameunique", 404, "The requested resource was not found: /htmx/isusernameunique", ""},
        {"GET", "/healthz", 200, "", ""},
        // The prefix is stripped from the escaped form too; one without it is plainly not found.
        {"GET", "/static/%63ss/output.css", 200, "", ""},
        {"GET", "/%73tatic/css/output.css", 404, "404 page not found", ""},
    };
    for (const auto& c : cases) {
        auto res = visitor_.Send(c.method, base_ + c.path);
        EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
        if (!c.inBody.empty()) {
            EXPECT_THAT(res.body, HasSubstr(c.inBody)) << c.method << " " << c.path;
        }
        if (!c.allow.empty()) {
            EXPECT_EQ(res.header.Get("Allow"), c.allow) << c.method << " " << c.path;
        }
    }
    // The 404 is a whole page in the site's layout, not a bare text.
    auto missing = visitor_.Get(base_ + "/nowhere");
    EXPECT_THAT(missing.header.Get("Content-Type"), HasSubstr("text/html"));
    EXPECT_THAT(missing.body, HasSubstr("/static/css/output.css"));

    // The test page's notifications travel in HX-Trigger.
    auto toast = visitor_.Post(base_ + "/test", "type=warn&title=T&message=M");
    EXPECT_EQ(toast.status, 200);
    EXPECT_THAT(toast.header.Get("HX-Trigger"), HasSubstr("\"showNotification\""));
    // The form sends "warn" and the header must say "warning"; the quotes in the pattern keep a
    // longer word from matching.
    EXPECT_THAT(toast.header.Get("HX-Trigger"), HasSubstr("\"warning\""));
}

TEST_F(EndToEnd, HTMXLogFlagReachesThePageAndInterruptStopsCleanly) {
    struct Case {
        std::vector<std::string> flags;
        bool logAll;
    };
    // The flag is read from the command line, so each setting needs its own run, stopped before
    // the next begins.
    for (const Case& c : std::vector<Case>{{{}, false}, {{"-htmxlog"}, true}}) {
        SCOPED_TRACE(c.logAll ? "with -htmxlog" : "without -htmxlog");
        StartVelmora(c.flags);
        // Two ordinary pages, the not-found page and the refusal an anonymous visitor gets at
        // "/logout": error pages have to follow the flag as well.
        for (const char* path : {"/", "/test", "/nowhere", "/logout"}) {
            auto res = visitor_.Get(base_ + path);
            // Comparing the search result with logAll covers both directions: the script must be
            // there with the flag and absent without it.
            EXPECT_EQ(res.body.find("htmx.logAll();") != std::string::npos, c.logAll) << path;
        }
        // The stop has to come before the log checks, since the shutdown entries are written only
        // while the process ends.
        EXPECT_EQ(StopVelmora(), 0) << Log();
        EXPECT_THAT(Log(), HasSubstr("INF Shutting down"));
        EXPECT_THAT(Log(), Not(HasSubstr("Graceful shutdown failed")));
        // Each step is looked up on its own, so a missing one is named but their order is not
        // checked. The "DBG" prefix means the run must log at debug level.
        for (const char* step : {"Config loaded and logger started", "Connecting to database", "Getting embedded files",
                                 "Setting up session store", "Setting up Discord API client", "Setting up HTTP server",
                                 "Starting up the HTTP server"}) {
            EXPECT_THAT(Log(), HasSubstr(std::string("DBG ") + step));
        }
    }
}

// A stop with ZORV_DRAIN_DELAY: readiness fails at once while the site goes on accepting
// and serving for the delay, then it stops as ever.
TEST_F(EndToEnd, DrainDelayServesOnWhileReadinessFails) {
    env_["ZORV_DRAIN_DELAY"] = "3";
    StartVelmora();
    ASSERT_EQ(visitor_.Get(base_ + "/readyz").status, 200);
    velmora_.Signal(SIGINT);
    ASSERT_TRUE(velmora_.WaitFor("Stopping: /readyz answers 503", kPatience)) << Log();
    auto ready = visitor_.Get(base_ + "/readyz");
    EXPECT_EQ(ready.status, 503);
    EXPECT_EQ(ready.body, "not ready: shutting down\n");
    http::Client fresh{http::ClientOptions{.timeout = 20s, .followRedirects = false, .maxRedirects = 0}};
    auto page = fresh.Get(context::Background(), base_ + "/");
    ASSERT_TRUE(page) << page.error().Message();
    EXPECT_EQ(page->status, 200) << "a new connection during the delay";
    EXPECT_EQ(velmora_.WaitExit(kPatience), 0) << Log();
    EXPECT_THAT(Log(), HasSubstr("INF Shutting down"));
}

// "Served" names the client: the peer, or behind a proxy of ZORV_TRUSTED_PROXIES the
// nearest address it forwarded that is not itself one of them. remote_addr stays the
// header as sent, whoever sent it.
TEST_F(EndToEnd, TrustedProxiesGiveTheClientAddress) {
    struct Case {
        std::string trusted;
        std::string forwarded;
        std::string client;
    };
    for (const Case& c : std::vector<Case>{
             {"", "203.0.113.5", "127.0.0.1"},
             {"127.0.0.1", "203.0.113.6", "203.0.113.6"},
             {"10.0.0.0/8, 127.0.0.0/8", "198.51.100.1, 203.0.113.7, 10.1.2.3", "203.0.113.7"},
             {"192.0.2.1", "203.0.113.8", "127.0.0.1"},
         }) {
        SCOPED_TRACE("ZORV_TRUSTED_PROXIES=" + c.trusted);
        env_["ZORV_TRUSTED_PROXIES"] = c.trusted;
        StartVelmora();
        EXPECT_EQ(visitor_.Get(base_ + "/test", {{"X-Forwarded-For", c.forwarded}}).status, 200);
        // remote_addr is the header as it came; the entry reaches the output a moment after the answer.
        const bool quoted = c.forwarded.find(' ') != std::string::npos;
        const std::string forwarded = "remote_addr=" + (quoted ? "\"" + c.forwarded + "\"" : c.forwarded);
        ASSERT_TRUE(velmora_.WaitFor(forwarded + " ", kPatience)) << Log();
        EXPECT_THAT(Log(), HasSubstr("client_addr=" + c.client + " method=GET peer=127.0.0.1:"));
        EXPECT_THAT(Log(), ::testing::ContainsRegex("client_addr=" + c.client + " [^\n]*" + forwarded));
        EXPECT_EQ(StopVelmora(), 0) << Log();
    }
    env_["ZORV_TRUSTED_PROXIES"] = "10.0.0.0/33";
    auto bad = velmora_.Start({velmoraBin(), "-checkenv"}, env_, dir_, dir_ / "checkenv.out");
    ASSERT_TRUE(bad) << bad.error().Message();
    EXPECT_NE(velmora_.WaitExit(kPatience), 0);
    EXPECT_THAT(velmora_.Output(), HasSubstr("ZORV_TRUSTED_PROXIES"));
    EXPECT_THAT(velmora_.Output(), HasSubstr("10.0.0.0/33"));
}

TEST_F(EndToEnd, StartUpFailuresNameTheirStep) {
    struct Case {
        std::string variable, value;
        std::string want;  // the start of the one line on standard error
    };
    env_["DB_STARTUP_WAIT"] = "0";  // no waiting for a database that will never come
    // The same number goes into DB_PORT and into the expected text, so the message must name the
    // address that was really tried.
    const std::string closed = std::to_string(FreePort());
    const std::vector<Case> cases = {
        {"DB_PORT", closed, "\ncannot connect to PostgreSQL at " + env_["DB_HOST"] + ":" + closed + ": "},
        // Settings that cannot serve stop at the configuration, as -checkenv reports them.
        {"ZORVAUTH_TRUSTED_HOST", "",
         "Failed to load config: loader.LoadConfigs: failed to load config: zorvauth: Envar not set: "
         "ZORVAUTH_TRUSTED_HOST\n"},
        {"ZORV_HOST", "Not A Host", "Failed to load config: loader.LoadConfigs: failed to load config: zorv: "},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case keeps one broken value from leaking into the next;
        // DB_STARTUP_WAIT was put in env_ itself, so every copy has it.
        auto env = env_;
        env[c.variable] = c.value;
        Process p;
        ASSERT_TRUE(p.Start({VELMORA_BIN}, env, dir_, dir_ / "failed.out")) << c.variable;
        // These runs are meant to end by themselves, so the test starts the process directly and
        // waits for its exit code before reading the output.
        EXPECT_EQ(p.WaitExit(kPatience), 1) << c.variable;
        EXPECT_THAT(p.Output(), HasSubstr(c.want)) << c.variable;
        EXPECT_THAT(p.Output(), Not(HasSubstr("Listening for requests"))) << c.variable;
    }
}

TEST_F(EndToEnd, GzipWhenSwitchedOnAndAsked) {
    // Must be set before the start, as a running process does not see later changes to this map.
    env_["ZORV_GZIP"] = "true";
    StartVelmora();
    auto packed = visitor_.Get(base_ + "/", {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(packed.status, 200);
    EXPECT_EQ(packed.header.Get("Content-Encoding"), "gzip");
    // A gzip stream opens with the bytes 1f 8b, so this also shows that the test client hands over
    // the body still packed.
    EXPECT_TRUE(packed.body.starts_with("\x1f\x8b"));
    auto plain = visitor_.Get(base_ + "/");
    EXPECT_FALSE(plain.header.Has("Content-Encoding"));
    EXPECT_TRUE(plain.body.starts_with("<!doctype html>"));

    // Static files go out in the form compressed once at start, with its own tag and length.
    auto css = visitor_.Get(base_ + "/static/css/output.css");
    auto cssGz = visitor_.Get(base_ + "/static/css/output.css", {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(cssGz.status, 200);
    EXPECT_EQ(cssGz.header.Get("Content-Encoding"), "gzip");
    EXPECT_EQ(cssGz.header.Get("Content-Length"), std::to_string(cssGz.body.size()));
    EXPECT_TRUE(cssGz.body.starts_with("\x1f\x8b"));
    // Guards against a form that is labelled gzip but barely compressed: a 30000-byte stylesheet
    // would have to come out under 10000 bytes.
    EXPECT_LT(cssGz.body.size(), css.body.size() / 3);
    // Both forms need Vary, the plain one too, or a shared cache could hand a stored copy to a
    // client that asked for the other encoding.
    EXPECT_EQ(cssGz.header.Get("Vary"), "Accept-Encoding");
    EXPECT_EQ(css.header.Get("Vary"), "Accept-Encoding");
    EXPECT_NE(cssGz.header.Get("ETag"), css.header.Get("ETag"));
    // The tag of the packed form has to be recognised when that form is asked for again, so the
    // browser can keep its copy.
    auto again = visitor_.Get(base_ + "/static/css/output.css",
                              {{"Accept-Encoding", "gzip"}, {"If-None-Match", cssGz.header.Get("ETag")}});
    EXPECT_EQ(again.status, 304);
}

TEST_F(EndToEnd, SecurityHeadersAndCrossSiteRefusals) {
    StartVelmora();
    // A page, a not-found page, a static file and the health check: the headers must not depend on
    // which handler answers.
    for (const char* path : {"/", "/nowhere", "/static/js/theme.js", "/healthz"}) {
        auto res = visitor_.Get(base_ + path);
        EXPECT_THAT(res.header.Get("Content-Security-Policy"), HasSubstr("frame-ancestors 'none'")) << path;
        EXPECT_EQ(res.header.Get("X-Frame-Options"), "DENY") << path;
        EXPECT_EQ(res.header.Get("X-Content-Type-Options"), "nosniff") << path;
        EXPECT_EQ(res.header.Get("Referrer-Policy"), "strict-origin-when-cross-origin") << path;
        EXPECT_FALSE(res.header.Has("Strict-Transport-Security")) << path;
    }
    // A link on another site cannot log anyone out, nor post the site's forms.
    auto logout = visitor_.Get(base_ + "/logout", {{"Sec-Fetch-Site", "cross-site"}});
    // This visitor is not signed in, and the login guard alone would answer 401; the 403 shows
    // that the cross-site check comes first.
    EXPECT_EQ(logout.status, 403);
    EXPECT_THAT(logout.body, HasSubstr("This request came from another site and was refused."));
    // Here only Origin tells where the request comes from, without Sec-Fetch-Site, so the refusal
    // must work from either header.
    auto foreign = visitor_.Post(base_ + "/test", "type=info&title=T&message=M", {{"Origin", "https://evil.example"}});
    EXPECT_EQ(foreign.status, 403);
    // No notification in the answer means the form's handler did not act on the post.
    EXPECT_FALSE(foreign.header.Has("HX-Trigger"));
    auto own = visitor_.Post(base_ + "/test", "type=info&title=T&message=M", {{"Sec-Fetch-Site", "same-origin"}});
    EXPECT_EQ(own.status, 200);
    EXPECT_EQ(visitor_.Post(base_ + "/htmx/isusernameunique", "username=someone", {{"Origin", "https://evil.example"}})
                  .status,
              403);
}

// Without the setting the visitor sees a reference, and the log entry with the full error carries it.
TEST_F(EndToEnd, ErrorDetailsOnlyWhenAskedFor) {
    // The setting is changed in env_ and takes effect with the next start, so each round launches
    // and stops its own server.
    for (bool details : {false, true}) {
        SCOPED_TRACE(details ? "details on" : "details off");
        env_["ZORV_ERROR_DETAILS"] = details ? "true" : "false";
        StartVelmora();
        auto res = visitor_.Post(base_ + "/test", "type=error&title=Boom&message=pg: secret internals");
        EXPECT_EQ(res.status, 500);
        std::string trigger = res.header.Get("HX-Trigger");
        if (details) {
            EXPECT_THAT(trigger, HasSubstr("pg: secret internals"));
        } else {
            EXPECT_THAT(trigger, Not(HasSubstr("secret internals")));
            auto at = trigger.find("\"details\":\"ref ");
            // Without this stop a missing marker would go unnoticed: npos + 15 wraps round to 14,
            // and the reference would be cut from unrelated text.
            ASSERT_NE(at, std::string::npos) << trigger;
            // The marker searched for is 15 characters long, so in "details":"ref 1a2b3c4d" the
            // cut starts at the 1 and takes the eight characters of the reference.
            std::string ref = trigger.substr(at + 15, 8);
            ASSERT_TRUE(velmora_.WaitFor("ref=" + ref, kPatience)) << Log();
            EXPECT_THAT(Log(), HasSubstr("pg: secret internals"));
        }
        EXPECT_EQ(StopVelmora(), 0) << Log();
    }
}

TEST_F(EndToEnd, SelfHostedAssetsAreServedFromStatic) {
    env_["ZORV_SELF_HOSTED_ASSETS"] = "true";
    StartVelmora();
    auto page = visitor_.Get(base_ + "/");
    EXPECT_THAT(page.body, Not(HasSubstr("https://")));
    EXPECT_THAT(page.header.Get("Content-Security-Policy"), Not(HasSubstr("https://")));
    // The font file is listed separately because a browser fetches it through a stylesheet, so the
    // page's own markup would not reveal that it is missing.
    for (const char* path :
         {"/static/vendor/htmx.min.js", "/static/vendor/alpinejs.min.js", "/static/vendor/alpinejs-persist.min.js",
          "/static/vendor/alpinejs-focus.min.js", "/static/vendor/ubuntu-mono/400.css",
          "/static/vendor/ubuntu-mono/files/ubuntu-mono-latin-400-normal.woff2"}) {
        auto res = visitor_.Get(base_ + path);
        EXPECT_EQ(res.status, 200) << path;
        EXPECT_FALSE(res.body.empty()) << path;
    }
}

}  // namespace
}  // namespace e2e
