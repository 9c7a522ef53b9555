/*
 * Checks routing, registration errors and prefix stripping in memory, without sockets. Requests
 * built by NewRequest go through the mux or the wrapped handler into a ResponseRecorder, whose
 * status, body and headers are then compared. The routes use handlers that write their own name,
 * so the body tells which one ran.
 */
#include "platform/http/mux.hpp"

#include <gtest/gtest.h>

#include "platform/http/recorder.hpp"

namespace http {
namespace {

Handler named(std::string name) {
    return [name](ResponseWriter& w, const Request&) { (void)w.Write(name); };
}

TEST(ServeMux, RoutesByMethodAndMostSpecificPath) {
    ServeMux mux;
    // The routes overlap: "GET /" matches any GET path, so a GET that no longer pattern takes ends
    // in "index" and not in a 404.
    const std::pair<const char*, const char*> routes[] = {
        {"GET /healthz", "health"},
        {"GET /static/", "static"},
        {"GET /", "index"},
        {"GET /register", "register"},
        {"POST /register", "register-post"},
        {"POST /htmx/isusernameunique", "unique"},
        {"/any", "any"},
        {"HEAD /head", "head-only"},
        {"GET /head", "head-get"},
        {"GET /static/img/", "img"},
        {"GET /exact/{$}", "exact"},
        {"DELETE /x/", "x"},
    };
    for (auto [pattern, name] : routes) ASSERT_TRUE(mux.Handle(pattern, named(name)).has_value()) << pattern;

    struct Case {
        const char* method;
        const char* target;
        int status;
        const char* body;   // handler name, or the start of the answer
        const char* extra;  // expected Allow or Location header
    };
    // For "/static/img/a.png" the pattern "/static/img/" scores 12*8+2 = 98, "/static/" 8*8+2 = 66
    // and "/" 10, so "img" answers. A HEAD served by a GET route still shows the body here, since
    // neither the mux nor the recorder drops it.
    const Case cases[] = {
        {"GET", "/healthz", 200, "health", ""},
        {"HEAD", "/healthz", 200, "health", ""},
        {"POST", "/healthz", 405, "Method Not Allowed\n", "GET, HEAD"},
        {"GET", "/static/css/output.css", 200, "static", ""},
        {"GET", "/static/img/a.png", 200, "img", ""},
        {"GET", "/static/", 200, "static", ""},
        {"GET", "/static", 301, "", "/static/"},
        {"GET", "/static?v=1", 301, "", "/static/?v=1"},
        {"GET", "/nowhere", 200, "index", ""},
        {"POST", "/nowhere", 405, "Method Not Allowed\n", "GET, HEAD"},
        {"GET", "/register", 200, "register", ""},
        {"POST", "/register", 200, "register-post", ""},
        {"PUT", "/register", 405, "Method Not Allowed\n", "GET, HEAD, POST"},
        {"POST", "/htmx/isusernameunique", 200, "unique", ""},
        {"GET", "/htmx/isusernameunique", 200, "index", ""},  // only POST is registered; "GET /" takes it
        {"PATCH", "/any", 200, "any", ""},
        {"HEAD", "/head", 200, "head-only", ""},
        {"GET", "/head", 200, "head-get", ""},
        {"GET", "/exact/", 200, "exact", ""},
        {"GET", "/exact/more", 200, "index", ""},
        {"GET", "/x/y", 200, "index", ""},
        {"DELETE", "/x/y", 200, "x", ""},
        {"GET", "/a/../static/x", 301, "", "/static/x"},
        {"GET", "//register", 301, "", "/register"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        // Each case needs a new recorder, because a recorder keeps the first status it is given.
        ResponseRecorder w;
        mux.ServeHTTP(w, NewRequest(c.method, c.target));
        EXPECT_EQ(w.code, c.status);
        // The comparison stops at the expected length, so the empty text of the redirect cases
        // says nothing about their body.
        EXPECT_EQ(w.body.substr(0, std::string_view(c.body).size()), c.body);
        if (c.status == 405) {
            EXPECT_EQ(w.ResultHeader().Get("Allow"), c.extra);
        }
        if (c.status == 301) {
            EXPECT_EQ(w.ResultHeader().Get("Location"), c.extra);
        }
    }
}

TEST(ServeMux, NotFoundAndRegistrationErrors) {
    ServeMux mux;
    ASSERT_TRUE(mux.Handle("GET /only", named("only")).has_value());
    ResponseRecorder w;
    // There is no "GET /" in this mux, so nothing matches the path and the answer is 404, not 405.
    mux.ServeHTTP(w, NewRequest("GET", "/other"));
    EXPECT_EQ(w.code, 404);
    EXPECT_EQ(w.body, "404 page not found\n");

    // The same method and path are refused a second time, while the same path with POST or with no
    // method is a new entry.
    EXPECT_FALSE(mux.Handle("GET /only", named("again")).has_value());
    EXPECT_TRUE(mux.Handle("POST /only", named("post")).has_value());
    EXPECT_TRUE(mux.Handle("/only", named("any")).has_value());
    // In order: no path at all, a method without a path, a path without its slash, a "(" that no
    // method may contain, and a wildcard.
    for (const char* bad : {"", "GET", "GET only", "G(T /x", "GET /{id}"})
        EXPECT_FALSE(mux.Handle(bad, named("bad")).has_value()) << bad;
    EXPECT_FALSE(mux.Handle("GET /fine", Handler{}).has_value());
}

TEST(StripPrefix, RemovesPrefixFromPathAndRawPath) {
    std::string seenPath, seenRaw;
    // The captures are references, so the copy of this handler inside the wrapper still reports to
    // these two strings.
    Handler inner = [&](ResponseWriter& w, const Request& r) {
        seenPath = r.url.path;
        seenRaw = r.url.rawPath;
        (void)w.Write("ok");
    };
    auto h = StripPrefix("/static/", inner);
    ResponseRecorder w1;
    h(w1, NewRequest("GET", "/static/css/output.css"));
    EXPECT_EQ(w1.code, 200);
    EXPECT_EQ(seenPath, "css/output.css");
    ResponseRecorder w2;
    // Decoding turns "%2F" into a slash, so path and raw path differ and the prefix has to be cut
    // from both.
    h(w2, NewRequest("GET", "/static/a%2Fb"));
    EXPECT_EQ(seenPath, "a/b");
    EXPECT_EQ(seenRaw, "a%2Fb");
    ResponseRecorder w3;
    h(w3, NewRequest("GET", "/other/x"));
    EXPECT_EQ(w3.code, 404);
}

}  // namespace
}  // namespace http
