// Server assembly: its failures with their labels, and what the assembled chain puts
// into a request (the HTMX-log flag, the signed-in user through db::CurrentUser).

#include "cmd/velmora/http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/contexts/contexts.hpp"
#include "platform/http/recorder.hpp"
#include "platform/pg/testing.hpp"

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

}  // namespace
}  // namespace velmora
