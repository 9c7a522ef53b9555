/*
 * Runs the static-file handler against a small in-memory file set and checks the status, cache
 * lifetime, content type and body that come back. One helper builds the files and another calls a
 * handler directly with a bare path and returns the recorded response, so no router or network
 * takes part. The fixture joins the two afresh for each of its tests. Expectations depend on the
 * names, bytes and digest set in the first helper, so changing an entry there can change what a
 * test proves.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/handlers/fixture_test.hpp"
#include "internal/handlers/handlers.hpp"
#include "platform/http/fs.hpp"
#include "platform/http/recorder.hpp"

namespace handlers {
namespace {

std::shared_ptr<const http::FileSystem> files() {
    auto fs = std::make_shared<http::MapFS>();
    // The length is given because the text holds zero bytes: without it the string would end after
    // the first 8 of its 16 bytes.
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    for (const auto& [path, data] : std::initializer_list<std::pair<std::string, std::string>>{
             {"css/output.css", "body{}"},
             {"js/theme.js", "let a = 1;"},
             {"js/popups.js", ""},
             {"favicon.ico", png},
             {"assets/error.png", png},
             {"assets/LOGO.PNG", "plain words, not an image"},
             {"fonts.woff/readme", "read me"},
             {"fonts/a.woff2", "wOF2"},
             {"data.json", "{}"},
             {"page.html", "<p>hi</p>"},
             {"notes.unknownext", "just text"},
         }) {
        http::MapFS::Entry entry;
        entry.data = data;
        // The one entry given a digest, 20 digits long, so that whole, shortened and wrong
        // versions can be tried against it.
        if (path == "css/output.css") entry.hash = "0123456789abcdef0123";
        fs->Add(path, std::move(entry));
    }
    return fs;
}

http::ResponseRecorder get(const http::Handler& h, std::string path, std::string query = "") {
    http::ResponseRecorder rec;
    // Mounted behind the "/static/" prefix stripping, so paths are relative.
    http::Request r = http::NewRequest("GET", query.empty() ? "/" : "/?" + query);
    // Set after the request is built, so an empty or relative path reaches the handler as written
    // and need not form a valid request target.
    r.url.path = std::move(path);
    h(rec, r);
    return rec;
}

// Members are initialised in the order of declaration, and the handler is built from the other
// two, so it must stay last. It is then also destroyed first, before the server it may refer to.
class StaticFSTest : public ::testing::Test {
  protected:
    TestServer server;
    std::shared_ptr<const http::FileSystem> fs = files();
    http::Handler handler = StaticFS(fs, server.get());
};

// Only an address whose version is the start of the file's digest may be kept for good: a
// stale or made-up version must not pin old bytes in a browser for a year.
TEST_F(StaticFSTest, CacheControlByVersion) {
    constexpr const char* kForGood = "public, max-age=31536000, immutable";
    constexpr const char* kBriefly = "public, max-age=300, must-revalidate";
    // "v=0123456789ab" has 12 digits, more than the 8 the handler asks for, and begins the digest
    // of css/output.css. "v=fedcba987654" is as long but does not begin it, and "x=..." leaves the
    // version empty.
    struct Case {
        const char* query;
        const char* want;
    } cases[] = {
        {"", kBriefly},
        {"v=0123456789ab", kForGood},
        {"v=0123456789abcdef0123", kForGood},
        {"v=fedcba987654", kBriefly},
        {"v=0123", kBriefly},  // too short to tell one version from another
        {"x=0123456789ab", kBriefly},
    };
    for (const auto& c : cases) {
        auto rec = get(handler, "css/output.css", c.query);
        EXPECT_EQ(rec.code, 200) << c.query;
        EXPECT_EQ(rec.Headers().Get("Cache-Control"), c.want) << c.query;
    }
    // A file with no digest is never kept for good.
    EXPECT_EQ(get(handler, "js/theme.js", "v=0123456789ab").Headers().Get("Cache-Control"), kBriefly);
}

TEST_F(StaticFSTest, ContentTypesByName) {
    struct Case {
        std::string path;
        std::string type;
    };
    // The empty js/popups.js has no bytes to guess a type from, so the name alone must decide.
    const Case cases[] = {
        {"css/output.css", "text/css; charset=utf-8"},
        {"js/theme.js", "application/javascript; charset=utf-8"},
        {"js/popups.js", "application/javascript; charset=utf-8"},
        {"favicon.ico", "image/x-icon"},
        {"assets/error.png", "image/png"},
        {"fonts/a.woff2", "font/woff2"},
        {"data.json", "application/json; charset=utf-8"},
        {"page.html", "text/html; charset=utf-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto rec = get(handler, c.path);
        EXPECT_EQ(rec.code, 200);
        EXPECT_EQ(rec.ResultHeader().Get("Content-Type"), c.type);
        // The request path is relative, while the file system is opened with a rooted one.
        auto file = fs->Open("/" + c.path);
        ASSERT_TRUE(file.has_value());
        EXPECT_EQ(rec.body, (*file)->Contents());
    }
}

TEST_F(StaticFSTest, NamesOutsideTheTableGetTheFileServersChoice) {
    // Upper-case extensions, unknown ones and a dot only in a folder name are not looked up.
    auto plain = zorv::SafeFileServer(fs);
    ASSERT_TRUE(plain.has_value());
    for (const std::string path : {"assets/LOGO.PNG", "fonts.woff/readme", "notes.unknownext"}) {
        SCOPED_TRACE(path);
        auto ours = get(handler, path);
        // The bare file server is asked for the same path, so the test need not know which type it
        // picks.
        auto theirs = get(*plain, path);
        EXPECT_EQ(ours.code, 200);
        EXPECT_EQ(ours.ResultHeader().Get("Content-Type"), theirs.ResultHeader().Get("Content-Type"));
        EXPECT_NE(ours.ResultHeader().Get("Content-Type"), "font/woff") << "the folder's dot is no extension";
    }
}

// "nothing.css" gets a stylesheet type from its name before the file is looked for, and must still
// end as 404.
TEST_F(StaticFSTest, FoldersAndMissingFilesAreNotFound) {
    for (const std::string path : {"css", "css/", "", "nothing.css", "assets/missing.png"}) {
        SCOPED_TRACE(path);
        auto rec = get(handler, path);
        EXPECT_EQ(rec.code, 404);
        EXPECT_EQ(rec.body.find("output.css"), std::string::npos) << "no listing";
    }
}

// Not on the fixture, whose handler already has files. The client sees the general message; the
// cause goes to the log.
TEST(StaticFS, WithoutAFileSystemEveryRequestGetsTheErrorPage) {
    TestServer server;
    http::Handler handler = StaticFS(nullptr, server.get());
    auto rec = get(handler, "css/output.css");
    EXPECT_EQ(rec.code, 500);
    EXPECT_NE(rec.body.find("An error occurred trying to load the file system"), std::string::npos);
    EXPECT_NE(server.Log().find("No file system provided"), std::string::npos) << server.Log();
}

}  // namespace
}  // namespace handlers
