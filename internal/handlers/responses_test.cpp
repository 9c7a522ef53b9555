/*
 * Runs the toast, modal and error page helpers against a response recorder, then reads back what
 * each left in the headers, status, body and log. The toast tests need only the recorder, while
 * those for the modal and error pages share a fixture holding a test server whose log text they
 * search. Header values are compared as raw text where the exact bytes matter and parsed back to
 * JSON where only the meaning does.
 */
#include "internal/handlers/responses.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "internal/handlers/fixture_test.hpp"
#include "platform/html/html.hpp"
#include "platform/http/recorder.hpp"

namespace handlers {
namespace {

// Parsing throws on anything that is not JSON, so the bare event name that the encoder falls back
// to on an exception fails the test here.
boost::json::object decode(const std::string& header) { return boost::json::parse(header).as_object(); }

// Comparing the whole string pins the field order too: Boost.JSON keeps insertion order, so
// reordering the assignments in toJSON breaks this test.
TEST(HXTrigger, ToastsCarryTheirTypeAndFieldsInOrder) {
    struct Case {
        void (*notify)(http::ResponseWriter&, std::string, std::string);
        const char* type;
    };
    for (const Case& c : {Case{notifySuccess, "success"}, Case{notifyWarning, "warning"}, Case{notifyInfo, "info"}}) {
        http::ResponseRecorder rec;
        c.notify(rec, "T", "M");
        EXPECT_EQ(rec.Headers().Get("HX-Trigger"),
                  std::string(R"({"showNotification":{"type":")") + c.type + R"(","title":"T","message":"M"}})");
        EXPECT_FALSE(rec.wroteHeader) << "a toast leaves the status to the handler";
        EXPECT_EQ(rec.body, "");
    }
}

TEST(HXTrigger, EscapesMarkupAndNonASCIIAndRoundTrips) {
    struct Case {
        std::string text;
        std::string encoded;  // as it appears between the quotes
    };
    // The emoji shows the surrogate split: U+1F600 less 0x10000 is 0xF600, whose upper bits give
    // 0xD800 + 0x3D = d83d and whose low ten bits give 0xDC00 + 0x200 = de00. Quotes, backslashes
    // and line ends are escaped by the JSON serializer, and the ASCII pass leaves them alone.
    const Case cases[] = {
        {"<b>Tom & Jerry</b>", R"(\u003cb\u003eTom \u0026 Jerry\u003c/b\u003e)"},
        {"quote \" backslash \\ line\nend", R"(quote \" backslash \\ line\nend)"},
        {"caf\xC3\xA9 \xE2\x9C\x93", R"(caf\u00e9 \u2713)"},
        {"\xF0\x9F\x98\x80", R"(\ud83d\ude00)"},
        {"\xE2\x80\xA8", R"(\u2028)"},
    };
    for (const Case& c : cases) {
        http::ResponseRecorder rec;
        notifyInfo(rec, c.text, "m");
        const std::string header = rec.Headers().Get("HX-Trigger");
        // Searches the raw header because a JSON parser accepts an unescaped "<" as well, so the
        // round trip below could not tell whether escaping took place.
        EXPECT_NE(header.find(R"("title":")" + c.encoded + R"(")"), std::string::npos) << header;
        for (char ch : header) {
            // Where char is signed, a byte from 0x80 up is negative and fails the first
            // comparison; where it is unsigned, it fails the second.
            EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << "header byte " << int(static_cast<unsigned char>(ch));
        }
        auto payload = decode(header).at("showNotification").as_object();
        EXPECT_EQ(payload.at("title").as_string(), c.text);
    }
}

TEST(HXTrigger, MalformedUTF8BecomesReplacementCharacter) {
    http::ResponseRecorder rec;
    // The literals are split so that the letter b is not read as another hex digit of \xFF. A
    // rejected byte advances the decoder by one, so the closing quote after the cut \xC3 survives.
    // ED A0 80 decodes to 0xD800, a surrogate, and is refused; its two continuation bytes are then
    // refused one by one, giving three replacement characters.
    notifyInfo(rec,
               "a\xFF"
               "b\xC3",
               "\xED\xA0\x80");  // stray byte, cut sequence, encoded surrogate
    auto payload = decode(rec.Headers().Get("HX-Trigger")).at("showNotification").as_object();
    EXPECT_EQ(payload.at("title").as_string(),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD");
    EXPECT_EQ(payload.at("message").as_string(), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(HXTrigger, ALaterNotificationReplacesTheEarlierOne) {
    http::ResponseRecorder rec;
    notifySuccess(rec, "first", "1");
    notifyWarning(rec, "second", "2");
    // Counts the values because Get alone would not reveal a second one left behind by adding
    // instead of setting.
    EXPECT_EQ(rec.Headers().Values("HX-Trigger").size(), 1u);
    EXPECT_EQ(decode(rec.Headers().Get("hx-trigger")).at("showNotification").at("title").as_string(), "second");
}

TEST(HXTrigger, ErrorModalPayload) {
    EXPECT_EQ(
        hxTriggerValue("showErrorModal", ErrorModal{503, "Service Unavailable", "a<b", "d&e"}),
        R"({"showErrorModal":{"code":503,"title":"Service Unavailable","message":"a\u003cb","details":"d\u0026e"}})");
}

// GoogleTest builds a new fixture object for each test, so no test sees the log entries of
// another.
class ErrorModalTest : public ::testing::Test {
  protected:
    TestServer server;
};

TEST_F(ErrorModalTest, InternalServiceErrorSendsTheModalBeforeTheStatus) {
    http::ResponseRecorder rec;
    errors::Error cause = errors::New("disk full");
    notifyInternalServiceError(server.get(), rec, "m <1>", cause);

    EXPECT_EQ(rec.code, 500);
    EXPECT_EQ(rec.body, "");
    // The header as it stood when the status went out.
    auto modal = decode(rec.ResultHeader().Get("HX-Trigger")).at("showErrorModal").as_object();
    EXPECT_EQ(modal.at("code").as_int64(), 500);
    EXPECT_EQ(modal.at("title").as_string(), "Internal Server Error");
    EXPECT_EQ(modal.at("message").as_string(), "m <1>");
    // Holds only while the test server has ErrorDetails on; with it off, a status of 500 or more
    // puts "ref ..." here instead of the error's details.
    EXPECT_EQ(modal.at("details").as_string(), cause.Detailed());
    // Makes sure the comparison above cannot pass with the bare message.
    EXPECT_NE(cause.Detailed(), cause.Message()) << "details carry the creation site";

    const std::string log = server.Log();
    EXPECT_NE(log.find(" ERR m <1> error=\"disk full\""), std::string::npos) << log;
}

TEST_F(ErrorModalTest, WithoutAnErrorTheDetailsAreEmpty) {
    http::ResponseRecorder rec;
    // With neither an error nor a hidden-details reference to show, the details string keeps its
    // initial empty value. The field is still sent, so the script can count on it.
    notifyErrorModal(server.get(), rec, 503, "Service Unavailable", "later", std::nullopt);
    EXPECT_EQ(rec.code, 503);
    auto modal = decode(rec.ResultHeader().Get("HX-Trigger")).at("showErrorModal").as_object();
    EXPECT_EQ(modal.at("details").as_string(), "");
    EXPECT_EQ(modal.at("title").as_string(), "Service Unavailable");
}

TEST_F(ErrorModalTest, ErrorResponsesRenderTheErrorPageAtTheirLevel) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas below capture nothing; the
        // varying arguments are fixed inside each one.
        void (*send)(zorv::Server&, http::ResponseWriter&, const http::Request&);
        int status;
        const char* level;  // as the console shows it
        const char* message;
    };
    const Case cases[] = {
        {"internal",
         [](zorv::Server& s, http::ResponseWriter& w, const http::Request& r) {
             throwInternalServiceError(s, w, r, "broke", errors::New("cause"));
         },
         500, "ERR", "broke"},
        {"forbidden",
         [](zorv::Server& s, http::ResponseWriter& w, const http::Request& r) {
             throwForbiddenSecurity(s, w, r, "no entry", errors::New("cause"));
         },
         403, "WRN", "no entry"},
        {"unauthorized",
         [](zorv::Server& s, http::ResponseWriter& w, const http::Request& r) {
             throwUnauthorized(s, w, r, "sign in", errors::New("cause"));
         },
         401, "DBG", "sign in"},
        {"not found",
         [](zorv::Server& s, http::ResponseWriter& w, const http::Request& r) { throwNotFound(s, w, r, "/a<b>"); }, 404,
         "DBG", "The requested resource was not found: /a<b>"},
        {"teapot",
         [](zorv::Server& s, http::ResponseWriter& w, const http::Request& r) {
             // Pairs an unusual status with "Info" to show that the level comes from the argument
             // and is not derived from the status.
             throwError(s, w, r, 418, "short and stout", errors::New("cause"), "Info");
         },
         418, "INF", "short and stout"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one server, so earlier entries are dropped and a match below can only
        // come from this case.
        server.ClearLog();
        http::ResponseRecorder rec;
        c.send(server.get(), rec, http::NewRequest("GET", "/a%3Cb%3E"));
        EXPECT_EQ(rec.code, c.status);
        EXPECT_NE(rec.body.find("<!doctype html>"), std::string::npos);
        EXPECT_NE(rec.body.find(html::Escape(c.message)), std::string::npos);
        // The not-found case puts "<b>" in its message, so this fails if the page prints it raw.
        // It also relies on the error page using no <b> element of its own.
        EXPECT_EQ(rec.body.find("<b>"), std::string::npos) << "text is escaped";
        const std::string log = server.Log();
        EXPECT_NE(log.find(std::string(" ") + c.level + " " + c.message + " error="), std::string::npos) << log;
    }
}

}  // namespace
}  // namespace handlers
