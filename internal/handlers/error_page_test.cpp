/*
 * Checks the error page by rendering it into a recorder and searching the resulting HTML. One
 * table covers how status, message and cause decide the text, the title and the details block; a
 * second test covers a record that holds only a status. The searches use escaped text, because
 * that is the form in which the page carries it.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "internal/handlers/handlers.hpp"
#include "platform/html/html.hpp"
#include "platform/http/recorder.hpp"

namespace handlers {
namespace {

// Gives the rendered HTML, or an empty string when no page could be made, so the caller's searches
// for expected text then fail instead of a missing page being dereferenced.
std::string renderPage(const zorv::ZORVError& record) {
    auto page = ErrorPage(record);
    EXPECT_TRUE(page.has_value());
    if (!page) return {};
    http::ResponseRecorder rec;
    auto rendered = (*page)->Render(context::Background(), rec);
    EXPECT_TRUE(rendered.has_value()) << rendered.error().Message();
    return rec.body;
}

// The line break and the indentation are part of the message and must match the handler's literal
// exactly, since the whole string is searched for.
const std::string kDefault500 =
    "An error occurred on the server. Please try again, and if this\n"
    "            continues to happen contact an administrator.";

TEST(ErrorPage, MessageTitleAndDetailsByStatus) {
    // One record to build and what its page must contain; the last field says whether the details
    // block and its copy button appear.
    struct Case {
        int status;
        std::string message;  // given to the record; empty for the default
        bool withError;
        std::string shownMessage;
        std::string title;
        bool details;
    };
    // The rows cover each status with its own default and one on either side of 500 without: 418
    // and 502. The 500 without an error shows that a status allowed to give details still has none
    // when there is no cause. 599 has no reason phrase, so its title element is empty.
    const Case cases[] = {
        {400, "", true, "The request you made was malformed or unexpected.", "Bad Request", true},
        {400, "x", true, "x", "Bad Request", true},
        {401, "", true, "You need to login to view this page.", "Unauthorized", false},
        {403, "", true, "You do not have permission to view this page.", "Forbidden", false},
        {404, "x", true, "x", "Not Found", false},
        {404, "", true, "The page or resource you have requested does not exist.", "Not Found", false},
        {418, "", true, "An error occurred while processing your request.", "I'm a teapot", false},
        {500, "", true, kDefault500, "Internal Server Error", true},
        {500, "", false, kDefault500, "Internal Server Error", false},
        {502, "", true, "A server error occurred. Please try again later.", "Bad Gateway", true},
        {503, "", true, "The server is currently down for maintenance and should be back soon. =)",
         "Service Unavailable", true},
        // A 503's own message is for the log; the visitor is told the site is down.
        {503, "Unable to start transaction", true,
         "The server is currently down for maintenance and should be back soon. =)", "Service Unavailable", true},
        {599, "", true, "A server error occurred. Please try again later.", "", true},
    };
    // The angle brackets and the ampersand are there to make escaping visible: they would appear
    // unchanged in the body if the details were inserted raw.
    const errors::Error cause = errors::Wrap(errors::New("connection <refused> & reset"), "db.GetUser");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.status << " message=\"" << c.message << "\" error=" << c.withError);
        zorv::ZORVError record;
        record.StatusCode = c.status;
        record.Message = c.message;
        record.Level = "Error";
        // Left unset otherwise, which is the null case the handler has to get past.
        if (c.withError) record.Error = cause;
        const std::string body = renderPage(record);

        EXPECT_NE(body.find(">" + std::to_string(c.status) + "<"), std::string::npos) << "code as a plain number";
        EXPECT_NE(body.find(html::Escape(c.shownMessage)), std::string::npos);
        EXPECT_NE(body.find("<title>" + html::Escape(c.title) + "</title>"), std::string::npos);
        const bool hasDetails = body.find("id=\"details\"") != std::string::npos;
        // Block, button and cause text are checked against the same flag, so a cause shown outside
        // the block for a 404 would fail too.
        EXPECT_EQ(hasDetails, c.details);
        EXPECT_EQ(body.find("id=\"copyButton\"") != std::string::npos, c.details);
        // The page shows the error's plain text; the creation sites stay in the log.
        EXPECT_EQ(body.find(html::Escape(cause.Message())) != std::string::npos, c.details);
        EXPECT_EQ(body.find("connection <refused>"), std::string::npos) << "details are escaped";
    }
}

TEST(ErrorPage, AnEmptyRecordStillRendersAPage) {
    // The server core tests the page function once with status 500 and nothing else.
    zorv::ZORVError record;
    record.StatusCode = 500;
    const std::string body = renderPage(record);
    EXPECT_NE(body.find("<!doctype html>"), std::string::npos);
    EXPECT_NE(body.find("Internal Server Error"), std::string::npos);
}

}  // namespace
}  // namespace handlers
