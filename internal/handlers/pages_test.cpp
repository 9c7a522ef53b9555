/*
 * Runs the home and notification handlers directly against a recorder, without going through the
 * server's routing. The started server behind them is still needed, because it renders the error
 * page and writes the log lines that some tests look for. Notifications are checked by parsing the
 * trigger header as JSON.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "internal/handlers/fixture_test.hpp"
#include "internal/handlers/handlers.hpp"
#include "platform/http/recorder.hpp"

namespace handlers {
namespace {

// The search resumes one character after each hit, so overlapping matches count: "aa" is found
// twice in "aaa".
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class PagesTest : public ::testing::Test {
  protected:
    // GoogleTest builds the fixture anew for each test, so every test gets its own server and log.
    TestServer server;
};

TEST_F(PagesTest, IndexRendersTheHomePageOnlyForTheRoot) {
    http::Handler index = Index(server.get());
    http::ResponseRecorder home;
    index(home, http::NewRequest("GET", "/"));
    EXPECT_EQ(home.code, 200);
    EXPECT_EQ(home.ResultHeader().Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(home.body.find("<title>Velmora</title>"), std::string::npos);
    EXPECT_NE(home.body.find("Placeholder text"), std::string::npos);

    // "//" is in the list because the handler compares the path exactly: only a single slash is
    // the root.
    for (const std::string path : {"/about", "/index.html", "//"}) {
        SCOPED_TRACE(path);
        // Without this, lines from the previous path would still be in the log that is printed and
        // searched.
        server.ClearLog();
        http::ResponseRecorder rec;
        index(rec, http::NewRequest("GET", path));
        EXPECT_EQ(rec.code, 404);
        EXPECT_EQ(count(rec.body, "<!doctype html>"), 1u) << "only the error page";
        EXPECT_NE(rec.body.find("The requested resource was not found: " + path), std::string::npos);
        EXPECT_EQ(rec.body.find("Placeholder text"), std::string::npos);
        EXPECT_NE(server.Log().find(" DBG The requested resource was not found: " + path), std::string::npos)
            << server.Log();
    }
}

TEST_F(PagesTest, TestPageOnGet) {
    http::ResponseRecorder rec;
    // The qualification is needed: inside a fixture, plain Test names the GoogleTest base class.
    handlers::Test(server.get())(rec, http::NewRequest("GET", "/test"));
    EXPECT_EQ(rec.code, 200);
    EXPECT_NE(rec.body.find("<title>Notification Test</title>"), std::string::npos);
    EXPECT_EQ(rec.Headers().Get("HX-Trigger"), "");
}

TEST_F(PagesTest, TestPostAnswersWithTheNamedNotification) {
    struct Case {
        std::string target;
        std::string body;
        int status;
        std::string event;  // empty: no HX-Trigger
        std::string type;
        std::string title;
        std::string message;
    };
    // The rows also pin how the form is read. "a%3Cb" arrives decoded as "a<b"; values in the
    // query are used when the body has none; with a title in both, the body's wins over the
    // query's, and the first of two in the body wins, giving "body". Types are case-sensitive, so
    // "Info" triggers nothing.
    const Case cases[] = {
        {"/test", "type=warn&title=T&message=M", 200, "showNotification", "warning", "T", "M"},
        {"/test", "type=info&title=a%3Cb&message=c%26d", 200, "showNotification", "info", "a<b", "c&d"},
        {"/test", "type=success&title=Saved&message=", 200, "showNotification", "success", "Saved", ""},
        {"/test?type=info&title=Q&message=R", "", 200, "showNotification", "info", "Q", "R"},
        {"/test?title=query", "type=info&title=body&title=second&message=m", 200, "showNotification", "info", "body",
         "m"},
        {"/test", "type=debug&title=T&message=M", 200, "", "", "", ""},
        {"/test", "", 200, "", "", "", ""},
        {"/test", "type=Info&title=T", 200, "", "", "", ""},
    };
    http::Handler test = handlers::Test(server.get());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target + " " + c.body);
        http::Request r = http::NewRequest("POST", c.target, c.body);
        // Marks the body as an encoded form, as a browser would when posting one.
        r.header.Set("Content-Type", "application/x-www-form-urlencoded");
        http::ResponseRecorder rec;
        test(rec, r);
        EXPECT_EQ(rec.code, c.status);
        EXPECT_EQ(rec.body, "");
        const std::string trigger = rec.ResultHeader().Get("HX-Trigger");
        if (c.event.empty()) {
            // Tests for the header's absence, which an empty value would not satisfy, and leaves
            // no JSON to parse.
            EXPECT_FALSE(rec.ResultHeader().Has("HX-Trigger")) << trigger;
            continue;
        }
        auto payload = boost::json::parse(trigger).as_object().at(c.event).as_object();
        EXPECT_EQ(payload.at("type").as_string(), c.type);
        EXPECT_EQ(payload.at("title").as_string(), c.title);
        EXPECT_EQ(payload.at("message").as_string(), c.message);
    }
}

// The posted title comes back as the modal's message and the posted message as the start of its
// details, while the modal's own title is the reason phrase for 500.
TEST_F(PagesTest, TestPostErrorOpensTheModal) {
    http::Request r = http::NewRequest("POST", "/test", "type=error&title=T&message=M%20went%20wrong");
    r.header.Set("Content-Type", "application/x-www-form-urlencoded");
    http::ResponseRecorder rec;
    handlers::Test(server.get())(rec, r);
    EXPECT_EQ(rec.code, 500);
    EXPECT_EQ(rec.body, "");
    auto modal = boost::json::parse(rec.ResultHeader().Get("HX-Trigger")).as_object().at("showErrorModal").as_object();
    EXPECT_EQ(modal.at("code").as_int64(), 500);
    EXPECT_EQ(modal.at("title").as_string(), "Internal Server Error");
    EXPECT_EQ(modal.at("message").as_string(), "T");
    const std::string details(modal.at("details").as_string());
    // A search limited to position 0 is a prefix test: the details must begin with the error's
    // text and a line break, and whatever follows is left open.
    EXPECT_EQ(details.rfind("M went wrong\n", 0), 0u) << details;
    EXPECT_NE(server.Log().find(" ERR T error=\"M went wrong\""), std::string::npos) << server.Log();
}

}  // namespace
}  // namespace handlers
