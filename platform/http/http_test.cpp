/*
 * Checks how headers, requests, cookies, form data and stock answers behave, without a network:
 * NewRequest builds the requests, and ResponseRecorder stands in for the response writer and keeps
 * what was sent. The test of request copies compares addresses as well as contents, since a
 * needless copy would otherwise go unnoticed. Where many inputs follow one rule, a table of cases
 * runs through one loop.
 */
#include "platform/http/http.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "platform/http/form.hpp"
#include "platform/http/recorder.hpp"

namespace http {
namespace {

// The mixed spellings must all reach one name: Add keeps both values, and Set under a third
// spelling must leave just one.
TEST(Header, CaseInsensitiveNamesKeepOrder) {
    Header h;
    h.Add("Set-Cookie", "a=1");
    h.Add("set-cookie", "b=2");
    h.Set("Content-Type", "text/plain");
    EXPECT_EQ(h.Get("SET-COOKIE"), "a=1");
    EXPECT_EQ(h.Values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
    h.Set("set-Cookie", "c=3");
    EXPECT_EQ(h.Values("Set-Cookie"), (std::vector<std::string>{"c=3"}));
    h.Del("content-type");
    EXPECT_FALSE(h.Has("Content-Type"));
    EXPECT_EQ(h.Get("Missing"), "");
}

// What a layer may do to its copy of a request; neither the original nor other copies see it.
TEST(Request, CopiesShareHeaderAndBodyUntilOneChanges) {
    Request r = NewRequest("POST", "/p", std::string(64 * 1024, 'b'));
    r.header.Add("Cookie", "access=a");
    r.header.Add("Accept", "text/html");
    // A snapshot by value: a reference could follow a change to r, and the comparison in the loop
    // would then prove nothing.
    const auto fields = r.header.Fields();
    const context::Key key("test ", "layer");

    struct Case {
        const char* name;
        std::function<void(Request&)> change;
        bool headerShared;  // whether the copy still reads the original's fields
        std::string cookie;
    };
    // Deleting an absent name must not copy the fields, and replacing the body must not touch the
    // header. An empty header never counts as sharing, hence false for the replaced one.
    const Case cases[] = {
        {"context only", [](Request&) {}, true, "access=a"},
        {"Del of an absent name", [](Request& c) { c.header.Del("X-None"); }, true, "access=a"},
        {"Set", [](Request& c) { c.header.Set("Cookie", "access=renewed"); }, false, "access=renewed"},
        {"Add", [](Request& c) { c.header.Add("X-Extra", "1"); }, false, "access=a"},
        {"Del", [](Request& c) { c.header.Del("cookie"); }, false, ""},
        {"header replaced", [](Request& c) { c.header = Header(); }, false, ""},
        {"body replaced", [](Request& c) { c.body = "other"; }, true, "access=a"},
    };
    for (const auto& c : cases) {
        Request copy = r.WithContext(context::WithValue(r.ctx, key, std::string(c.name)));
        // A second copy stands for another layer, so the fields have three holders when the change
        // is made.
        Request sibling = r.WithContext(r.ctx);
        EXPECT_EQ(copy.body.data(), r.body.data()) << c.name;  // never copied
        c.change(copy);
        EXPECT_EQ(copy.header.SharesFieldsWith(r.header), c.headerShared) << c.name;
        EXPECT_EQ(copy.header.Get("Cookie"), c.cookie) << c.name;
        EXPECT_EQ(copy.body.size() == r.body.size(), std::string(c.name) != "body replaced") << c.name;
        // ASSERT, because the next line dereferences the pointer.
        ASSERT_NE(copy.ctx.Value<std::string>(key), nullptr) << c.name;
        EXPECT_EQ(*copy.ctx.Value<std::string>(key), c.name);
        // The original and the other copy are as they were.
        EXPECT_EQ(r.header.Fields(), fields) << c.name;
        EXPECT_EQ(r.body, std::string(64 * 1024, 'b')) << c.name;
        EXPECT_EQ(r.ctx.Value<std::string>(key), nullptr) << c.name;
        EXPECT_TRUE(sibling.header.SharesFieldsWith(r.header)) << c.name;
        EXPECT_EQ(sibling.body.data(), r.body.data()) << c.name;
    }
}

// Copies of one header taken and changed on several threads at once.
TEST(Header, CopiesChangeOnTheirOwnThreads) {
    Header shared;
    shared.Set("Cookie", "access=a");
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                // On odd rounds `mine` has left the shared fields before `again` copies it; on
                // even rounds both still read the fields that all the threads use. Either way,
                // changing `again` must not show in `mine`.
                Header mine = shared;
                if (i % 2) mine.Add("X-Thread", std::to_string(t));
                Header again = mine;
                again.Set("Cookie", std::to_string(i));
                if (mine.Get("Cookie") != "access=a" || again.Get("Cookie") != std::to_string(i)) ++wrong;
            }
        });
    }
    // The threads use `shared` and `wrong` by reference, so they must end before the results are
    // read and the locals go away.
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    // One field means that no X-Thread got from a copy into the original.
    EXPECT_EQ(shared.Fields().size(), 1u);
    EXPECT_EQ(shared.Get("Cookie"), "access=a");
}

Cookie cookie(std::string name, std::string value) {
    Cookie c;
    c.name = std::move(name);
    c.value = std::move(value);
    return c;
}

TEST(Cookie, SetCookieText) {
    Cookie c = cookie("access", "tok.en");
    EXPECT_EQ(c.String(), "access=tok.en");
    c.path = "/";
    c.domain = ".example.com";
    c.expires = std::chrono::system_clock::from_time_t(1700000000);
    c.maxAge = 3600;
    c.httpOnly = true;
    c.secure = true;
    c.sameSite = Cookie::SameSite::Lax;
    // The leading dot of the domain goes, and the attributes come out in String's fixed order,
    // whatever order they were set in.
    EXPECT_EQ(c.String(),
              "access=tok.en; Path=/; Domain=example.com; Expires=Tue, 14 Nov 2023 22:13:20 GMT; Max-Age=3600; "
              "HttpOnly; Secure; SameSite=Lax");
    Cookie del = cookie("refresh", "");
    del.maxAge = -1;
    EXPECT_EQ(del.String(), "refresh=; Max-Age=0");
    // An inner space needs no quotes, a leading one does, and the semicolon and quote are dropped.
    EXPECT_EQ(cookie("q", "a b").String(), "q=a b");
    EXPECT_EQ(cookie("q", " ab").String(), "q=\" ab\"");
    EXPECT_EQ(cookie("q", "a;b\"c").String(), "q=abc");
    EXPECT_EQ(cookie("bad name", "x").String(), "");

    ResponseRecorder w;
    SetCookie(w, cookie("a", "1"));
    Cookie b = cookie("b", "2");
    b.sameSite = Cookie::SameSite::Strict;
    SetCookie(w, b);
    EXPECT_EQ(w.Headers().Values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2; SameSite=Strict"}));
}

TEST(Request, CookiesAndForms) {
    Request r = NewRequest("POST", "/p?x=q1&x=q2&y=q");
    // `bad name` has a space in its name and `noval` has no '=', so both are skipped, while
    // `empty=` is a valid pair. The second header's pairs follow the first's.
    r.header.Add("Cookie", "access=abc; refresh=\"def\"; bad name=1; noval; empty=");
    r.header.Add("Cookie", "pagefrom=/home; access=second");
    auto cookies = r.Cookies();
    std::vector<std::string> pairs;
    for (auto& c : cookies) pairs.push_back(c.name + "=" + c.value);
    EXPECT_EQ(pairs,
              (std::vector<std::string>{"access=abc", "refresh=def", "empty=", "pagefrom=/home", "access=second"}));
    ASSERT_TRUE(r.GetCookie("access"));
    EXPECT_EQ(r.GetCookie("access")->value, "abc");
    EXPECT_FALSE(r.GetCookie("none"));

    EXPECT_EQ(r.FormValue("x"), "q1");  // no form body yet
    r.header.Set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
    // In z, %2B is a real plus and the bare + is a space, hence "+ 1".
    r.body = "x=b%20ody&z=%2B+1";
    EXPECT_EQ(r.FormValue("x"), "b ody");
    // y is only in the query: FormValue falls back to it, PostFormValue must not.
    EXPECT_EQ(r.FormValue("y"), "q");
    EXPECT_EQ(r.FormValue("z"), "+ 1");
    EXPECT_EQ(r.PostFormValue("y"), "");
    EXPECT_EQ(r.PostFormValue("z"), "+ 1");
    EXPECT_EQ(r.Query().count("x"), 2u);

    Request get = NewRequest("GET", "/p?type=warn");
    get.header.Set("Content-Type", "application/x-www-form-urlencoded");
    get.body = "type=error";
    EXPECT_EQ(get.FormValue("type"), "warn");  // bodies count only for POST, PUT, PATCH
}

TEST(Form, EscapingAndParsing) {
    EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
    EXPECT_EQ(QueryUnescape("a+b%26c"), "a b&c");
    // An escape that isn't hex and one cut short must both fail.
    EXPECT_FALSE(QueryUnescape("%zz"));
    EXPECT_FALSE(QueryUnescape("abc%2"));
    EXPECT_EQ(PathEscape("a b/c"), "a%20b%2Fc");
    // The pair with the bad escape and the empty one between the ampersands are dropped, c without
    // '=' gets an empty value, and the output is sorted by key: a, a, b, c.
    Values v = ParseQuery("b=2&a=1&a=3&bad=%zz&&c");
    EXPECT_EQ(EncodeQuery(v), "a=1&a=3&b=2&c=");
    EXPECT_EQ(EncodeQuery({{"scope", "identify+email"}, {"redirect_uri", "h/auth/callback"}}),
              "redirect_uri=h%2Fauth%2Fcallback&scope=identify%2Bemail");
}

TEST(Responses, ErrorRedirectAndStatusText) {
    ResponseRecorder e;
    // Stands for a length left by the handler; Error's body here is 10 bytes, so 99 must not
    // survive.
    e.Headers().Set("Content-Length", "99");
    Error(e, "bad thing", 400);
    EXPECT_EQ(e.code, 400);
    EXPECT_EQ(e.body, "bad thing\n");
    EXPECT_EQ(e.ResultHeader().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(e.ResultHeader().Get("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(e.ResultHeader().Has("Content-Length"));

    struct Case {
        const char* method;
        const char* requestPath;
        const char* to;
        const char* location;
    };
    // From /a/b the name c replaces the last part; from /a/b/ the step up removes b and the final
    // slash stays. The query keeps its space, and the full address passes unchanged.
    const Case cases[] = {
        {"GET", "/a/b", "c", "/a/c"},
        {"GET", "/a/b/", "../c/", "/a/c/"},
        {"GET", "/x", "/login?next=/a b", "/login?next=/a b"},
        {"GET", "/x", "https://discord.example/oauth2/authorize?x=1", "https://discord.example/oauth2/authorize?x=1"},
        {"POST", "/x", "/", "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.to);
        ResponseRecorder w;
        Redirect(w, NewRequest(c.method, c.requestPath), c.to, 303);
        EXPECT_EQ(w.code, 303);
        EXPECT_EQ(w.ResultHeader().Get("Location"), c.location);
        if (std::string_view(c.method) == "GET") {
            EXPECT_EQ(w.body, std::string("<a href=\"") + c.location + "\">See Other</a>.\n\n");
            EXPECT_EQ(w.ResultHeader().Get("Content-Type"), "text/html; charset=utf-8");
        } else {
            EXPECT_EQ(w.body, "");
        }
    }
    EXPECT_EQ(StatusText(404), "Not Found");
    EXPECT_EQ(StatusText(431), "Request Header Fields Too Large");
    EXPECT_EQ(StatusText(999), "");
}

TEST(ResponseRecorder, RecordsStatusHeaderSnapshotAndBody) {
    ResponseRecorder w;
    EXPECT_EQ(w.code, 200);
    w.Headers().Set("A", "1");
    ASSERT_TRUE(w.Write("hel"));
    ASSERT_TRUE(w.Write("lo"));
    w.WriteHeader(500);  // too late: the first Write sent 200
    // Headers() still takes the change, but ResultHeader was fixed at the first Write.
    w.Headers().Set("B", "late");
    EXPECT_EQ(w.code, 200);
    EXPECT_EQ(w.body, "hello");
    EXPECT_EQ(w.ResultHeader().Get("A"), "1");
    EXPECT_FALSE(w.ResultHeader().Has("B"));

    // The escaped slash becomes a plain one in path, which no longer tells it from a separator;
    // rawPath keeps the form as sent.
    Request r = NewRequest("GET", "http://site.test/a%2Fb?q=1");
    EXPECT_EQ(r.host, "site.test");
    EXPECT_EQ(r.url.path, "/a/b");
    EXPECT_EQ(r.url.rawPath, "/a%2Fb");
    EXPECT_EQ(r.url.rawQuery, "q=1");
}

}  // namespace
}  // namespace http
