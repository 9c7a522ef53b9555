/*
 * Tests the file handler, the MapFS tree under it, HTTP dates, content types and the bytes kept in
 * a file. The two large tables run a case straight into a ResponseRecorder over a tree in ordinary
 * memory, then through a real server whose tree was moved into a file, so both ways of sending
 * have to agree. Separate tests put a body too large for the socket and a long pipeline through a
 * connection. The last ones call the tree, KeepInFile and the type functions directly.
 */
#include "platform/http/fs.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "platform/http/detail/util.hpp"
#include "platform/http/filebytes.hpp"
#include "platform/http/recorder.hpp"
#include "platform/http/testing_test.hpp"

namespace http {
namespace {

using namespace std::chrono_literals;

// Each file covers a different mix: output.css has a hash but no time, notes has a time but
// neither hash nor extension, and data.bin has both validators and an extension the type table
// lacks. In data.bin each digit equals its own offset, which makes the ranges easy to read.
std::shared_ptr<MapFS> sampleFS(std::chrono::system_clock::time_point mod) {
    auto fs = std::make_shared<MapFS>();
    fs->Add("css/output.css", {"body{color:red}", {}, "abc123", "", ""});
    fs->Add("img/logo.png", {std::string("\x89PNG\r\n\x1a\n....", 12), mod, "", "", ""});
    fs->Add("notes", {"plain words", mod, "", "", ""});
    fs->Add("docs/index.html", {"<p>docs</p>", mod, "", "", ""});
    fs->Add("data.bin", {"0123456789", mod, "h1", "", ""});
    return fs;
}

// The same request through a server: the answer as a client reads it, the body written with
// the head (a large one from a kept file goes out with sendfile).
std::optional<testing::RawResponse> throughServer(int port, std::string_view method, std::string_view path,
                                                  const std::vector<std::pair<std::string, std::string>>& header) {
    // HTTP/1.1 requires a Host header; its value plays no part in these tests.
    std::string req = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: h\r\n";
    for (const auto& [k, v] : header) req += k + ": " + v + "\r\n";
    req += "\r\n";
    testing::RawConn c(port);
    if (!c.connected() || !c.Send(req)) return std::nullopt;
    // The reader must know about HEAD: the answer's Content-Length announces a body that does not
    // come, and waiting for it would run into the timeout.
    return c.ReadResponse(std::chrono::seconds(5), method == "HEAD");
}

// Starts a server over the given tree. KeepInFile rewrites the tree's views, so it runs before the
// handler is shared with the server's threads.
std::unique_ptr<testing::TestServer> fileServer(std::shared_ptr<MapFS> fs) {
    fs->KeepInFile();
    ServerOptions o;
    o.threads = 2;
    o.handler = FileServer(std::move(fs));
    return std::make_unique<testing::TestServer>(std::move(o));
}

TEST(FileServer, ServesFilesWithTypesRangesAndValidators) {
    // A whole second, so that the formatted date parses back to exactly this time and the "same"
    // case compares equal.
    auto mod = std::chrono::system_clock::from_time_t(1700000000);
    auto handler = FileServer(sampleFS(mod));
    const std::string modText = detail::FormatHTTPDate(mod);
    const std::string before = detail::FormatHTTPDate(mod - 1h);

    struct Case {
        const char* name;
        const char* method;
        const char* path;
        std::vector<std::pair<std::string, std::string>> header;
        int status;
        std::string body;  // "*" skips the body check
        // Headers to compare. An empty value is how a case asks for the header to be absent, as
        // Last-Modified is for the file without a time.
        std::vector<std::pair<std::string, std::string>> want;
    };
    const Case cases[] = {
        {"css with hash",
         "GET",
         "/css/output.css",
         {},
         200,
         "body{color:red}",
         {{"Content-Type", "text/css; charset=utf-8"},
          {"ETag", "\"abc123\""},
          {"Accept-Ranges", "bytes"},
          {"Content-Length", "15"},
          {"Last-Modified", ""}}},
        {"relative path", "GET", "css/output.css", {}, 200, "body{color:red}", {}},
        {"png", "GET", "/img/logo.png", {}, 200, "*", {{"Content-Type", "image/png"}, {"Last-Modified", modText}}},
        {"sniffed", "GET", "/notes", {}, 200, "plain words", {{"Content-Type", "text/plain; charset=utf-8"}}},
        {"head", "HEAD", "/data.bin", {}, 200, "", {{"Content-Length", "10"}}},
        {"range", "GET", "/data.bin", {{"Range", "bytes=2-4"}}, 206, "234", {{"Content-Range", "bytes 2-4/10"}}},
        {"suffix range", "GET", "/data.bin", {{"Range", "bytes=-3"}}, 206, "789", {{"Content-Range", "bytes 7-9/10"}}},
        {"open range", "GET", "/data.bin", {{"Range", "bytes=8-"}}, 206, "89", {}},
        {"range past end clipped", "GET", "/data.bin", {{"Range", "bytes=8-100"}}, 206, "89", {}},
        {"unsatisfiable", "GET", "/data.bin", {{"Range", "bytes=10-"}}, 416, "*", {{"Content-Range", "bytes */10"}}},
        {"malformed range", "GET", "/data.bin", {{"Range", "bytes=5-2"}}, 416, "*", {}},
        {"the last 0 bytes", "GET", "/data.bin", {{"Range", "bytes=-0"}}, 416, "*", {{"Content-Range", "bytes */10"}}},
        {"overlapping ranges: the whole file",
         "GET",
         "/data.bin",
         {{"Range", "bytes=0-3,2-5"}},
         200,
         "0123456789",
         {{"Content-Range", ""}}},
        {"if-none-match hit",
         "GET",
         "/data.bin",
         {{"If-None-Match", "\"x\", \"h1\""}},
         304,
         "",
         {{"Content-Length", ""}}},
        {"if-none-match weak hit", "GET", "/data.bin", {{"If-None-Match", "W/\"h1\""}}, 304, "", {}},
        {"if-none-match miss", "GET", "/data.bin", {{"If-None-Match", "\"other\""}}, 200, "0123456789", {}},
        {"if-modified-since same", "GET", "/notes", {{"If-Modified-Since", modText}}, 304, "", {}},
        {"if-modified-since older", "GET", "/notes", {{"If-Modified-Since", before}}, 200, "plain words", {}},
        // Past what the clock can hold: no date, so the whole file.
        {"if-modified-since year 3988",
         "GET",
         "/notes",
         {{"If-Modified-Since", "Sun, 06 Nov 3988 08:49:37 GMT"}},
         200,
         "plain words",
         {}},
        {"if-none-match wins over date",
         "GET",
         "/data.bin",
         {{"If-None-Match", "\"other\""}, {"If-Modified-Since", modText}},
         200,
         "0123456789",
         {}},
        {"if-match miss", "GET", "/data.bin", {{"If-Match", "\"other\""}}, 412, "", {}},
        {"if-unmodified-since older", "GET", "/notes", {{"If-Unmodified-Since", before}}, 412, "", {}},
        {"if-range current", "GET", "/data.bin", {{"Range", "bytes=0-0"}, {"If-Range", "\"h1\""}}, 206, "0", {}},
        {"if-range stale",
         "GET",
         "/data.bin",
         {{"Range", "bytes=0-0"}, {"If-Range", "\"old\""}},
         200,
         "0123456789",
         {}},
        {"missing", "GET", "/nope.css", {}, 404, "404 page not found\n", {}},
        {"directory redirect", "GET", "/img", {}, 301, "*", {{"Location", "img/"}}},
        {"file with slash", "GET", "/notes/", {}, 301, "*", {{"Location", "../notes"}}},
        {"index redirect", "GET", "/docs/index.html", {}, 301, "*", {{"Location", "./"}}},
        {"index served", "GET", "/docs/", {}, 200, "<p>docs</p>", {{"Content-Type", "text/html; charset=utf-8"}}},
    };
    // A fresh tree for the server, so that moving its bytes into a file leaves the recorder's
    // handler reading from ordinary memory.
    auto server = fileServer(sampleFS(mod));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Request r = NewRequest(c.method, "/");
        // The path is set directly so that it reaches the handler as written, including the one
        // without a leading slash.
        r.url.path = c.path;
        for (auto& [k, v] : c.header) r.header.Add(k, v);
        ResponseRecorder w;
        handler(w, r);
        EXPECT_EQ(w.code, c.status);
        if (c.body != "*") {
            EXPECT_EQ(w.body, c.body);
        }
        for (auto& [k, v] : c.want) EXPECT_EQ(w.ResultHeader().Get(k), v) << k;

        // A request line needs a path with a leading slash, so the relative case stops at the
        // handler.
        if (!std::string_view(c.path).starts_with('/')) continue;
        auto got = throughServer(server->port(), c.method, c.path, c.header);
        // Ends the test here if no answer came, as the checks below read from it.
        ASSERT_TRUE(got);
        EXPECT_EQ(got->status, c.status);
        if (c.body != "*") {
            EXPECT_EQ(got->body, c.body);
        }
        for (auto& [k, v] : c.want) EXPECT_EQ(got->Header(k), v) << k << " through the server";
    }
}

// Checks the accepted date forms and the limits of the clock. A date outside the clock's range has
// to come back as no date; wrapped around, it could pass for a valid time and yield a wrong 304.
TEST(HTTPDate, ParsesWhatTheClockCanHold) {
    using Clock = std::chrono::system_clock;
    struct Case {
        const char* text;
        std::optional<std::int64_t> unix;  // nullopt: no date
    };
    // The first three rows are the three forms an HTTP date can take, all for the same moment. The
    // clock counts nanoseconds in a signed 64-bit number, which ends about 9223372036.85 seconds
    // from the epoch: second 9223372036 still fits, the next one does not, and the same holds on
    // the negative side. The last row differs from the first in its zone name alone.
    const Case cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"Fri, 11 Apr 2262 23:47:16 GMT", 9223372036},  // the clock's last whole second
        {"Fri, 11 Apr 2262 23:47:17 GMT", std::nullopt},
        {"Sun, 06 Nov 3988 08:49:37 GMT", std::nullopt},
        {"Fri, 31 Dec 9999 23:59:59 GMT", std::nullopt},
        {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
        {"Tue, 21 Sep 1677 00:12:44 GMT", -9223372036},   // the clock's first whole second
        {"Tue, 21 Sep 1677 00:12:43 GMT", std::nullopt},  // before it
        {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
    };
    for (const Case& c : cases) {
        auto t = detail::ParseHTTPDate(c.text);
        // Stops at the first row that disagrees on whether there is a date, so the value below is
        // read just where one is expected.
        ASSERT_EQ(t.has_value(), c.unix.has_value()) << c.text;
        if (t) {
            EXPECT_EQ(Clock::to_time_t(*t), *c.unix) << c.text;
        }
    }
}

// When a client accepts gzip, the ETag, length and ranges must all be those of the compressed
// bytes; answers without the file's bytes must not claim a coding.
TEST(FileServer, GzipFormWithItsOwnValidatorsAndRanges) {
    auto fs = std::make_shared<MapFS>();
    // Not real gzip data: the handler sends the stored form without looking inside, and readable
    // text shows which form came back. It is 13 bytes long, with the digits starting at offset 3.
    const std::string gz = "GZ:0123456789";
    fs->Add("app.css", {"plain stylesheet", {}, "plainhash", gz, "gzhash"});
    fs->Add("other.css", {"no compressed form", {}, "h2", "", ""});
    auto handler = FileServer(fs);
    // The same two files again, because fileServer moves its tree's bytes into a file while the
    // first tree stays in memory.
    auto served = std::make_shared<MapFS>();
    served->Add("app.css", {"plain stylesheet", {}, "plainhash", gz, "gzhash"});
    served->Add("other.css", {"no compressed form", {}, "h2", "", ""});
    auto server = fileServer(served);

    struct Case {
        const char* name;
        const char* path;
        std::vector<std::pair<std::string, std::string>> header;
        int status;
        std::string body;
        std::vector<std::pair<std::string, std::string>> want;
    };
    // Offsets count in the 13 stored bytes: 3-5 is "012", and 13- starts past the end and gets
    // 416. With gzip accepted, the plain tag names a different form, so it gives no 304, makes
    // If-Range send everything and fails If-Match. The Accept-Encoding rows cover a zero weight, a
    // wildcard, a wildcard beside a refused gzip, and a name in upper case.
    const Case cases[] = {
        {"not asked",
         "/app.css",
         {},
         200,
         "plain stylesheet",
         {{"Content-Encoding", ""}, {"ETag", "\"plainhash\""}, {"Vary", "Accept-Encoding"}, {"Content-Length", "16"}}},
        {"asked",
         "/app.css",
         {{"Accept-Encoding", "deflate, gzip, br"}},
         200,
         gz,
         {{"Content-Encoding", "gzip"},
          {"ETag", "\"gzhash\""},
          {"Vary", "Accept-Encoding"},
          {"Content-Length", "13"},
          {"Content-Type", "text/css; charset=utf-8"}}},
        {"refused by weight", "/app.css", {{"Accept-Encoding", "gzip;q=0, br"}}, 200, "plain stylesheet", {}},
        {"any coding", "/app.css", {{"Accept-Encoding", "*"}}, 200, gz, {}},
        {"any but gzip", "/app.css", {{"Accept-Encoding", "gzip;q=0.000, *"}}, 200, "plain stylesheet", {}},
        {"weighted", "/app.css", {{"Accept-Encoding", "GZIP;q=0.5"}}, 200, gz, {}},
        {"file without a compressed form",
         "/other.css",
         {{"Accept-Encoding", "gzip"}},
         200,
         "no compressed form",
         {{"Content-Encoding", ""}, {"Vary", ""}}},
        {"its own tag matches",
         "/app.css",
         {{"Accept-Encoding", "gzip"}, {"If-None-Match", "\"gzhash\""}},
         304,
         "",
         {{"Content-Encoding", ""}, {"ETag", "\"gzhash\""}}},
        {"the plain tag does not",
         "/app.css",
         {{"Accept-Encoding", "gzip"}, {"If-None-Match", "\"plainhash\""}},
         200,
         gz,
         {}},
        {"range of the compressed bytes",
         "/app.css",
         {{"Accept-Encoding", "gzip"}, {"Range", "bytes=3-5"}, {"If-Range", "\"gzhash\""}},
         206,
         "012",
         {{"Content-Range", "bytes 3-5/13"}, {"Content-Encoding", "gzip"}, {"Content-Length", "3"}}},
        {"if-range with the plain tag sends it all",
         "/app.css",
         {{"Accept-Encoding", "gzip"}, {"Range", "bytes=3-5"}, {"If-Range", "\"plainhash\""}},
         200,
         gz,
         {}},
        {"unsatisfiable range carries no coding",
         "/app.css",
         {{"Accept-Encoding", "gzip"}, {"Range", "bytes=13-"}},
         416,
         "invalid range\n",
         {{"Content-Encoding", ""}, {"Content-Range", "bytes */13"}}},
        {"failed precondition carries no coding",
         "/app.css",
         {{"Accept-Encoding", "gzip"}, {"If-Match", "\"plainhash\""}},
         412,
         "",
         {{"Content-Encoding", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Request r = NewRequest("GET", "/");
        r.url.path = c.path;
        for (auto& [k, v] : c.header) r.header.Add(k, v);
        ResponseRecorder w;
        handler(w, r);
        EXPECT_EQ(w.code, c.status);
        EXPECT_EQ(w.body, c.body);
        for (auto& [k, v] : c.want) EXPECT_EQ(w.ResultHeader().Get(k), v) << k;

        // HEAD must give the same status and headers as GET, Content-Length included, with an
        // empty body.
        for (const char* method : {"GET", "HEAD"}) {
            auto got = throughServer(server->port(), method, c.path, c.header);
            ASSERT_TRUE(got) << method;
            EXPECT_EQ(got->status, c.status) << method;
            EXPECT_EQ(got->body, std::string_view(method) == "GET" ? c.body : "") << method;
            for (auto& [k, v] : c.want) EXPECT_EQ(got->Header(k), v) << k << " through the server, " << method;
        }
    }
}

// Disjoint ranges come back as one multipart body in the order asked for, and a directory without
// an index.html comes back as a list of links.
TEST(FileServer, MultipleRangesAndListing) {
    auto handler = FileServer(sampleFS({}));
    Request r = NewRequest("GET", "/data.bin");
    // The two ranges do not overlap and total 4 of 10 bytes, so the handler keeps them rather than
    // sending the whole file.
    r.header.Set("Range", "bytes=0-1,5-6");
    ResponseRecorder w;
    handler(w, r);
    EXPECT_EQ(w.code, 206);
    std::string ct = w.ResultHeader().Get("Content-Type");
    ASSERT_TRUE(ct.starts_with("multipart/byteranges; boundary=")) << ct;
    // The boundary is random, so it is read back from the header; the first '=' in the value is
    // the one before it.
    std::string b = ct.substr(ct.find('=') + 1);
    // Each part names the file's own type, here guessed from the digits, while the answer's header
    // says multipart. The line break before a boundary is part of the framing, not of the data.
    EXPECT_EQ(w.body, "--" + b +
                          "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01"
                          "\r\n--" +
                          b +
                          "\r\nContent-Range: bytes 5-6/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n56"
                          "\r\n--" +
                          b + "--\r\n");
    // The length covers the boundaries and part headers as well as the file's bytes.
    EXPECT_EQ(w.ResultHeader().Get("Content-Length"), std::to_string(w.body.size()));

    // The root has no index.html in this tree, so the listing is sent. Directory links end in a
    // slash, which spares the client a redirect.
    ResponseRecorder list;
    handler(list, NewRequest("GET", "/"));
    EXPECT_EQ(list.code, 200);
    EXPECT_NE(list.body.find("<a href=\"css/\">css/</a>"), std::string::npos) << list.body;
    EXPECT_NE(list.body.find("<a href=\"notes\">notes</a>"), std::string::npos);
}

// Kept in a file, the large bodies go out with sendfile: larger than the socket takes at once,
// so the server waits for room part way (the client reads only after a pause), and from an
// offset for a range; a small range goes with its head.
TEST(FileServer, OverARealConnection) {
    auto fs = std::make_shared<MapFS>();
    // 8 << 20 is 8388608 bytes, so the last offset is 8388607.
    std::string big(8 << 20, 'x');
    // Marks placed 4093 bytes apart drift by three bytes against 4096-byte pages, so bytes sent
    // from a wrong offset are likely to show in the comparison.
    for (std::size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>('a' + i % 26);
    big[0] = 'a';
    big.back() = 'z';
    fs->Add("big.txt", {big, {}, "feed", "", ""});
    ServerOptions o;
    o.threads = 2;
    o.handler = FileServer(fs);
    // The handler already shares this tree, so it sees the moved views; the call still has to come
    // before the server starts to read them.
    fs->KeepInFile();
    testing::TestServer ts(o);
    testing::RawConn c(ts.port());
    // Four requests in one write, so the answers must come back whole and in order. A stray or
    // missing byte in one body would spoil the reading of the next answer.
    ASSERT_TRUE(
        c.Send("GET /big.txt HTTP/1.1\r\nHost: h\r\n\r\n"
               "HEAD /big.txt HTTP/1.1\r\nHost: h\r\n\r\n"
               "GET /big.txt HTTP/1.1\r\nHost: h\r\nRange: bytes=1500000-1999999\r\n\r\n"
               "GET /big.txt HTTP/1.1\r\nHost: h\r\nRange: bytes=8388606-\r\n\r\n"));
    // Nothing is read during this pause, which gives the first body time to fill the socket and
    // makes the server wait for room.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto full = c.ReadResponse(std::chrono::seconds(20));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->status, 200);
    // Compared inside EXPECT_TRUE so that a failure prints the size instead of two 8 MB strings.
    EXPECT_TRUE(full->body == big) << full->body.size();
    EXPECT_EQ(full->Header("ETag"), "\"feed\"");
    auto head = c.ReadResponse(std::chrono::seconds(5), /*headRequest=*/true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->Header("Content-Length"), std::to_string(big.size()));
    auto part = c.ReadResponse();
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, 206);
    // Both ends of a range are included: 1500000-1999999 is 500000 bytes.
    EXPECT_TRUE(part->body == big.substr(1500000, 500000)) << part->body.size();
    auto tail = c.ReadResponse();
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->status, 206);
    // The range starts two bytes before the end: offset 8388606 holds the filler 'x' and 8388607
    // the final 'z'.
    EXPECT_EQ(tail->body, "xz");
}

// Handlers that never wait run at once on the I/O thread and their kept bodies go out at
// once: a long pipeline of them is answered one after the other, not one inside the other.
TEST(FileServer, PipelinedWithoutFibers) {
    auto fs = std::make_shared<MapFS>();
    fs->Add("a.css", {std::string(3000, 'a'), {}, "aa", "", ""});
    fs->KeepInFile();
    ServerOptions o;
    // With a single thread, the whole pipeline is handled in one place, where nested answers would
    // pile up on the same stack.
    o.threads = 1;
    o.handler = FileServer(fs);
    // Tells the server that this path may run directly on the I/O thread, which is the case under
    // test.
    o.neverWaits = [](std::string_view path) { return path == "/a.css"; };
    testing::TestServer ts(o);
    testing::RawConn c(ts.port());
    // Large enough that answering each request from inside the one before would nest 20000 deep
    // and be likely to exhaust the stack.
    constexpr int kRequests = 20000;
    std::string requests;
    for (int i = 0; i < kRequests; ++i) requests += "GET /a.css HTTP/1.1\r\nHost: h\r\n\r\n";
    // Sent from a second thread because the answers come to about 60 MB: if nothing were read
    // meanwhile, both directions could fill up and each side would wait for the other.
    std::thread sender([&] { c.Send(requests); });
    int answered = 0;
    while (answered < kRequests) {
        auto r = c.ReadResponse(std::chrono::seconds(20));
        // Leaves the loop instead of asserting, since returning while the sender is still joinable
        // would terminate the whole program.
        if (!r || r->status != 200 || r->body.size() != 3000) break;
        ++answered;
    }
    sender.join();
    EXPECT_EQ(answered, kRequests);
}

// Kept parts must read the same as before, and a view into them must lead back to the right
// descriptor and offset.
TEST(KeepInFile, ViewsAreFoundInTheirFileAtTheirOffsets) {
    // The last string has the same text as b but lies elsewhere in memory, to show that the lookup
    // goes by address and not by content.
    std::string a = "first part", b = "second", outside = "second";
    // The empty part takes up no room, so b starts at offset 10, right after the ten bytes of a.
    auto kept = KeepInFile({a, "", b});
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0], a);
    EXPECT_TRUE(kept[1].empty());
    EXPECT_EQ(kept[2], b);
    auto whole = FindInFile(kept[0]);
    ASSERT_TRUE(whole);
    // Two bytes into "second", which is offset 10 + 2 = 12 in the file and reads "cond" from
    // there.
    auto second = FindInFile(kept[2].substr(2));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->fd, whole->fd);
    EXPECT_EQ(second->offset, static_cast<std::int64_t>(a.size() + 2));
    char read[4] = {};
    // Reads through the descriptor rather than the mapping, as this is the route sendfile takes.
    ASSERT_EQ(::pread(second->fd, read, 4, second->offset), 4);
    EXPECT_EQ(std::string_view(read, 4), "cond");
    // Bytes elsewhere, or running past the end of the kept ones, are not in the file.
    EXPECT_FALSE(FindInFile(outside));
    EXPECT_FALSE(FindInFile(std::string_view(kept[2].data(), kept[2].size() + 1)));
    EXPECT_FALSE(FindInFile({}));
}

// Covers the root, a nested file and a missing path. Directories are never added as such; they
// follow from the file paths.
TEST(MapFS, OpensFilesAndDirectories) {
    auto fs = sampleFS({});
    auto root = fs->Open("/");
    ASSERT_TRUE(root);
    EXPECT_TRUE((*root)->Stat().isDir);
    auto entries = (*root)->ReadDir();
    ASSERT_TRUE(entries);
    std::vector<std::string> names;
    for (auto& e : *entries) names.push_back(e.name + (e.isDir ? "/" : ""));
    // Order is by name with files and directories mixed; the slashes are added by the loop above,
    // not by the tree.
    EXPECT_EQ(names, (std::vector<std::string>{"css/", "data.bin", "docs/", "img/", "notes"}));
    auto css = fs->Open("/css/output.css");
    ASSERT_TRUE(css);
    EXPECT_EQ((*css)->Stat().name, "output.css");
    EXPECT_EQ((*css)->Stat().size, 15);
    EXPECT_EQ((*css)->ContentHash(), "abc123");
    // Asking a regular file for its entries must fail rather than give an empty list.
    EXPECT_FALSE((*css)->ReadDir());
    // The directory exists but holds no such file, so the path is neither a key nor a prefix of
    // one.
    auto missing = fs->Open("/css/none.css");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(IsNotExist(missing.error()));
}

// Extensions match in any case, and a dot in a directory name is not taken for one. Sniffing skips
// leading spaces before it looks for markup.
TEST(ContentTypes, ByExtensionAndSniffing) {
    EXPECT_EQ(TypeByExtension("a/b.CSS"), "text/css; charset=utf-8");
    EXPECT_EQ(TypeByExtension("x.woff2"), "font/woff2");
    EXPECT_EQ(TypeByExtension("fonts.old/readme"), "");
    EXPECT_EQ(DetectContentType("  <!DOCTYPE html><html>"), "text/html; charset=utf-8");
    EXPECT_EQ(DetectContentType("GIF89a..."), "image/gif");
    // The length is given because the text starts with a NUL, which would otherwise end the string
    // at once.
    EXPECT_EQ(DetectContentType(std::string("\x00\x01\x02", 3)), "application/octet-stream");
    EXPECT_EQ(DetectContentType("hello"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace http
