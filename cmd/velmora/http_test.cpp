// Server assembly: its failures with their labels, and what the assembled chain puts
// into a request (the HTMX-log flag, the signed-in user through db::CurrentUser).

#include "cmd/velmora/http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "pkg/contexts/contexts.hpp"
#include "platform/http/recorder.hpp"
#include "platform/http/testing_test.hpp"
#include "platform/pg/testing.hpp"
#include "tests/support/port.hpp"

namespace velmora {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Builds a full set of inputs for setupHttpServer and checks the outcome by handing requests
// straight to the assembled server with a response recorder, so no listener has to be started.
// Each test makes its own Parts and does any changing of settings or parts before it calls Setup,
// because assembly works from what the object holds at that moment. The logger writes into memory
// owned by the same object, which lets a test read back what was logged.
struct Parts {
    std::shared_ptr<const http::FileSystem> files;
    config::Config cfg;
    std::shared_ptr<trelk::Logger> logger;
    std::shared_ptr<pg::Pool> pool;
    std::shared_ptr<store::Store> sessions = store::NewStore();
    std::shared_ptr<discord::APIClient> discordAPI;
    std::shared_ptr<trelk::MemoryWriter> log = std::make_shared<trelk::MemoryWriter>();

    Parts() {
        auto fs = embedfs::GetEmbeddedFS();
        EXPECT_TRUE(fs.has_value());
        // ASSERT macros return from the function, which a constructor does not allow, so EXPECT
        // records a failure and the pointer simply stays null.
        if (fs) files = *fs;
        cfg.DB = std::make_shared<db::Config>();
        cfg.ZORV = std::make_shared<zorv::Config>();
        cfg.ZORVAuth = std::make_shared<zorvauth::Config>();
        cfg.ZORVAuth->SecretKey = "assembly-secret";
        cfg.TRELK = std::make_shared<trelk::Config>();
        cfg.Discord = std::make_shared<discord::Config>();
        cfg.Discord->ClientID = "id";
        cfg.Discord->ClientSecret = "secret";
        cfg.Discord->RedirectPath = "auth/callback";
        cfg.OAuth = std::make_shared<oauth::Config>();
        cfg.OAuth->PrivateKey = "oauth-key";
        // Default member initialisers run before this body, so `log` already exists here although
        // it is declared last.
        auto l = trelk::NewLogger(cfg.TRELK.get(), log);
        EXPECT_TRUE(l.has_value());
        if (l) logger = *l;
        auto p = pg::testing::ScratchPool();
        EXPECT_TRUE(p.has_value()) << p.error().Message();
        if (p) pool = *p;
        // Has to follow the logger, which it takes, and the Discord settings filled in above.
        auto d = discord::NewAPIClient(cfg.Discord, logger, "http://127.0.0.1:3000");
        EXPECT_TRUE(d.has_value()) << d.error().Message();
        if (d) discordAPI = *d;
    }

    errors::Result<HttpServer> Setup() { return setupHttpServer(files, cfg, logger, pool, sessions, discordAPI); }
};

TEST(SetupHttpServer, FailuresCarryTheirStepLabels) {
    struct Case {
        const char* name;
        std::function<void(Parts&)> spoil;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"no files", [](Parts& p) { p.files = nullptr; }, "No filesystem provided"},
        {"bad host", [](Parts& p) { p.cfg.ZORV->Host = "Not A Host"; }, "zorv.NewServer: "},
        {"no secret", [](Parts& p) { p.cfg.ZORVAuth->SecretKey.clear(); },
         "setupAuth: zorvauth.NewAuthenticator: SecretKey is required"},
        {"no logger", [](Parts& p) { p.logger = nullptr; }, "setupAuth: zorvauth.NewAuthenticator: No logger provided"},
        {"no database", [](Parts& p) { p.pool = nullptr; }, "setupAuth: No Database provided"},
    };
    for (const auto& c : cases) {
        // A fresh set for each case, so that one case's damage cannot cause the next one's
        // failure.
        Parts parts;
        c.spoil(parts);
        auto site = parts.Setup();
        ASSERT_FALSE(site.has_value()) << c.name;
        // Only the start is compared: for the bad host that is the label alone, which leaves the
        // wording after it free. Labels nest with the outermost step first.
        EXPECT_THAT(site.error().Message(), ::testing::StartsWith(c.want)) << c.name;
    }
}

TEST(SetupHttpServer, ChainCarriesTheHTMXLogFlagAndBindsCurrentUser) {
    // Both values are tried, since a flag stuck on or off would still pass one of the two rounds.
    for (bool on : {false, true}) {
        Parts parts;
        parts.cfg.Flags.HTMXLog = on;
        auto site = parts.Setup();
        ASSERT_TRUE(site.has_value()) << site.error().Message();
        // The authenticator's defaults were written into the shared settings.
        EXPECT_EQ(parts.cfg.ZORVAuth->LandingPage, "/profile");

        http::ResponseRecorder w;
        site->Server->ServeHTTP(w, http::NewRequest("GET", "/"));
        EXPECT_EQ(w.code, 200);
        EXPECT_EQ(w.body.find("htmx.logAll();") != std::string::npos, on);
    }

    // The pages ask db::CurrentUser, which reads what the authentication middleware stored.
    db::User u{.ID = 7, .Username = "quill", .CreatedAt = 0, .DiscordID = "3"};
    // The user is stored by hand under the key the middleware uses, so no login or session row is
    // needed. The bare context below must yield no user.
    auto ctx = context::WithValue(context::Background(), zorvauth::AuthenticatedModelKey(),
                                  zorvauth::AuthenticatedModel<db::User>{u, 0, std::nullopt});
    EXPECT_EQ(db::CurrentUser(ctx), u);
    EXPECT_EQ(db::CurrentUser(context::Background()), std::nullopt);
}

TEST(SetupHttpServer, IgnoredPathsSkipTheRequestLog) {
    Parts parts;
    auto site = parts.Setup();
    ASSERT_TRUE(site.has_value()) << site.error().Message();
    // The third path is the control: it is served like the others but does get logged, so the two
    // absences checked below cannot come from a logger that writes nothing.
    for (const char* path : {"/static/css/output.css", "/static/favicon.ico", "/static/js/theme.js"}) {
        http::ResponseRecorder w;
        site->Server->ServeHTTP(w, http::NewRequest("GET", path));
        EXPECT_EQ(w.code, 200) << path;
    }
    std::string log = parts.log->String();
    EXPECT_THAT(log, Not(HasSubstr("/static/css/output.css")));
    EXPECT_THAT(log, Not(HasSubstr("/static/favicon.ico")));
    EXPECT_THAT(log, HasSubstr("/static/js/theme.js"));
}

// The kept answers of the site's stylesheet and icon against the chain's own, over real
// connections: a site that keeps them and one that does not get the same requests, and every
// answer must be the same bytes but for the date, a fresh request id and the nonce.
TEST(SetupHttpServer, KeptStaticAnswersAreTheChainsAnswers) {
    auto start = [](Parts& parts, bool keep) -> std::optional<HttpServer> {
        parts.cfg.ZORV->Port = velmora::testing::FreePort();
        parts.cfg.ZORV->GZIP = true;
        auto site = parts.Setup();
        EXPECT_TRUE(site.has_value()) << site.error().Message();
        if (!site) return std::nullopt;
        if (!keep) {
            EXPECT_TRUE(site->Server->PreparedAnswerPaths({}));
        }
        auto st = site->Server->Start(context::Background());
        EXPECT_TRUE(st.has_value()) << st.error().Message();
        return std::move(*site);
    };
    Parts keptParts, chainParts;
    auto kept = start(keptParts, true);
    auto chain = start(chainParts, false);
    ASSERT_TRUE(kept && chain);

    auto cssFile = keptParts.files->Open("/css/output.css");
    ASSERT_TRUE(cssFile.has_value());
    const std::string version = (*cssFile)->ContentHash().substr(0, 8);
    auto probe = http::testing::RoundTrip(static_cast<int>(keptParts.cfg.ZORV->Port),
                                          "GET /static/css/output.css HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(probe);
    const std::string etag = probe->Header("ETag"), modified = probe->Header("Last-Modified");
    ASSERT_FALSE(etag.empty());

    struct Case {
        const char* method;
        std::string target;
        std::vector<std::string> fields;
    };
    const std::string css = "/static/css/output.css";
    const std::vector<Case> cases = {
        {"GET", css, {}},
        {"HEAD", css, {}},
        {"GET", css, {"Accept-Encoding: gzip"}},
        {"HEAD", css, {"Accept-Encoding: gzip"}},
        {"GET", css, {"Accept-Encoding: gzip, deflate, br, zstd"}},
        {"GET", css, {"Accept-Encoding: *"}},
        {"GET", css, {"Accept-Encoding: gzip;q=0"}},  // compressed anew by the gzip layer
        {"GET", css, {"Accept-Encoding: identity"}},
        {"GET", css + "?v=" + version, {"Accept-Encoding: gzip"}},
        {"GET", css + "?v=00000000", {}},
        {"GET", css, {"X-Request-ID: given-id-1"}},
        {"GET", css, {"If-None-Match: " + etag}},
        {"GET", css, {"If-None-Match: \"other\""}},
        {"GET", css, {"If-Modified-Since: " + modified}},
        {"GET", css, {"If-Unmodified-Since: Mon, 01 Jan 2001 00:00:00 GMT"}},
        {"GET", css, {"If-Match: \"other\""}},
        {"GET", css, {"Range: bytes=0-99"}},
        {"GET", css, {"Range: bytes=10-20", "Accept-Encoding: gzip"}},
        {"GET", css, {"Range: bytes=99999999-"}},
        {"GET", css, {"Range: bytes=0-0", "If-Range: " + etag}},
        {"GET", css, {"Range: bytes=0-0", "If-Range: \"old\""}},
        {"POST", css, {"Content-Length: 0"}},
        {"GET", "/static/favicon.ico", {}},
        {"GET", "/static/favicon.ico", {"Accept-Encoding: gzip"}},
        {"GET", "/static/css/missing.css", {}},
        {"GET", "/static/%63ss/output.css", {}},
        {"GET", "/%73tatic/css/output.css", {}},  // routed by its escaped form: not found
    };
    // Per request by nature: the date, a request id made up for it, the policy's nonce.
    auto normal = [](const http::testing::RawResponse& r) {
        std::string head = std::regex_replace(r.head, std::regex("\r\nDate: [^\r]*"), "");
        head = std::regex_replace(head, std::regex("X-Request-Id: [0-9a-f]{32}\r", std::regex::icase),
                                  "X-Request-ID: ?\r");
        return std::regex_replace(head, std::regex("'nonce-[A-Za-z0-9_-]+'"), "'nonce-?'");
    };
    auto ask = [](std::uint64_t port, const Case& c) {
        std::string req = std::string(c.method) + " " + c.target + " HTTP/1.1\r\nHost: h\r\n";
        for (const auto& f : c.fields) req += f + "\r\n";
        http::testing::RawConn conn(static_cast<int>(port));
        EXPECT_TRUE(conn.connected() && conn.Send(req + "\r\n"));
        return conn.ReadResponse(std::chrono::seconds(5), std::string_view(c.method) == "HEAD");
    };
    std::vector<std::string> keptPolicies, chainPolicies;
    for (int pass = 0; pass < 2; ++pass) {  // the first answers are recorded, the second ones replayed
        for (const auto& c : cases) {
            std::string what = std::string(c.method) + " " + c.target + " " + ::testing::PrintToString(c.fields);
            SCOPED_TRACE(what);
            auto want = ask(chainParts.cfg.ZORV->Port, c);
            auto got = ask(keptParts.cfg.ZORV->Port, c);
            ASSERT_TRUE(want && got);
            EXPECT_EQ(normal(*got), normal(*want));
            EXPECT_TRUE(got->body == want->body) << "the bodies differ";
            if (c.fields.empty() && c.target == css && std::string_view(c.method) == "GET") {
                keptPolicies.push_back(got->Header("Content-Security-Policy"));
                chainPolicies.push_back(want->Header("Content-Security-Policy"));
            }
        }
    }
    // The kept answer is the one sent: its nonce, drawn once, does not change.
    ASSERT_EQ(keptPolicies.size(), 2u);
    EXPECT_EQ(keptPolicies[0], keptPolicies[1]);
    EXPECT_NE(chainPolicies[0], chainPolicies[1]);
    for (auto* site : {&*kept, &*chain}) {
        context::ScopedCancel limit(context::WithTimeout(context::Background(), std::chrono::seconds(5)));
        EXPECT_TRUE(site->Server->Shutdown(limit.ctx()));
    }
}

}  // namespace
}  // namespace velmora
