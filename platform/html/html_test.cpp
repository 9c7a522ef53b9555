/*
 * Checks HTML rendering through the exact bytes that reach a sink and, where buffering matters,
 * through the number of sink calls. Simple markup goes through a helper that renders a component
 * to a string and compares it whole. The failure and chunking tests build a writer directly, with
 * a small buffer and a lambda sink that counts or collects, so that flushes happen within a few
 * writes.
 */
#include "platform/html/html.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A failed render is recorded but does not stop the test: the caller then compares against an
// empty string.
std::string render(const html::Component& c) {
    auto out = html::RenderString(context::Background(), c);
    EXPECT_TRUE(out.has_value());
    return out.value_or("");
}

// Escaping is not idempotent: "&amp;" becomes "&amp;amp;", so text must be escaped exactly once.
// Bytes of multi-byte characters have no entry in the escape table and are copied unchanged.
TEST(Html, EscapeTable) {
    struct Case {
        std::string_view in, want;
    } cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        {"<script>alert('x')</script>", "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
        {"a & b \"q\"", "a &amp; b &#34;q&#34;"},
        {"&amp;", "&amp;amp;"},
        {"ünïcode ✓", "ünïcode ✓"},
    };
    for (const auto& c : cases) EXPECT_EQ(html::Escape(c.in), c.want) << c.in;
}

TEST(Html, ElementsAttributesAndScopes) {
    std::string user = "\"><img src=x onerror=alert(1)>";
    html::Component c([&](const context::Context&, html::Writer& w) {
        // The guard must stay named: its destructor writes the closing tag when the body returns,
        // which is still before the render's flush.
        auto div = w.Elem("div", {{"id", "main"}, {"title", user}, {"x-cloak"}});
        w.Element("p", {}, user);
        w.Void("input", {{"value", user}, {"required"}});
        w.Int(-42).Raw("<br>");
        w.Open("a", {{"href", "/x?a=1&b=2"}}, {{"class", "c"}}).Close("a");
    });
    EXPECT_EQ(render(c),
              "<div id=\"main\" title=\"&#34;&gt;&lt;img src=x onerror=alert(1)&gt;\" x-cloak>"
              "<p>&#34;&gt;&lt;img src=x onerror=alert(1)&gt;</p>"
              "<input value=\"&#34;&gt;&lt;img src=x onerror=alert(1)&gt;\" required>-42<br>"
              "<a href=\"/x?a=1&amp;b=2\" class=\"c\"></a></div>");
}

TEST(Html, ChildrenWriteIntoTheParentsWriter) {
    html::Component child([](const context::Context&, html::Writer& w) { w.Element("b", {}, "child"); });
    html::Component parent([&](const context::Context& ctx, html::Writer& w) {
        auto s = w.Elem("section");
        // Write leaves the child's bytes in the shared buffer without flushing; the section closes
        // only after both children, when `s` is destroyed.
        child.Write(ctx, w);
        html::Component{}.Write(ctx, w);  // an empty component writes nothing
    });
    EXPECT_EQ(render(parent), "<section><b>child</b></section>");
}

TEST(Html, StopsAtFirstSinkErrorAndReturnsIt) {
    std::vector<std::string> received;
    int calls = 0;
    html::Writer w(
        [&](std::string_view s) -> errors::Status {
            if (++calls == 2) return errors::Fail(errors::New("client gone"));
            received.emplace_back(s);
            return {};
        },
        8);
    // A sink failure does not unwind the body; later writes just return, so this line is still
    // reached.
    bool bodyRanOn = false;
    html::Component c([&](const context::Context&, html::Writer& w) {
        w.Raw("12345678");  // first flush succeeds
        w.Raw("abcdefgh");  // second flush fails
        w.Text("<after>");  // dropped
        bodyRanOn = w.Failed();
    });
    auto st = c.Render(context::Background(), w);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "client gone");
    EXPECT_TRUE(bodyRanOn);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(received, std::vector<std::string>{"12345678"});
    // A failed writer stays failed and skips whole components.
    int runs = 0;
    html::Component later([&](const context::Context&, html::Writer&) { ++runs; });
    // Component::Write sees the failed writer and skips the body, and Flush returns the stored
    // error without calling the sink again.
    EXPECT_FALSE(later.Render(context::Background(), w).has_value());
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(calls, 2);
}

// Anything with Write(string_view) -> Status can take the output, e.g. a response body.
struct Body {
    std::string data;
    bool broken = false;
    errors::Status Write(std::string_view s) {
        if (broken) return errors::Fail(errors::New("connection reset"));
        data.append(s);
        return {};
    }
};

TEST(Html, RenderIntoAWriteTarget) {
    html::Component c([](const context::Context&, html::Writer& w) { w.Element("h1", {}, "a<b"); });
    Body ok;
    ASSERT_TRUE(html::Render(context::Background(), c, html::SinkTo(ok)).has_value());
    EXPECT_EQ(ok.data, "<h1>a&lt;b</h1>");
    Body gone{.data = {}, .broken = true};
    // The 15 bytes of markup fit the default buffer, so the sink first fails in the flush that
    // ends Render.
    auto st = html::Render(context::Background(), c, html::SinkTo(gone));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "connection reset");
}

TEST(Html, LargeOutputIsFlushedInChunksAndComplete) {
    std::string out;
    int flushes = 0;
    html::Writer w(
        [&](std::string_view s) -> errors::Status {
            ++flushes;
            out.append(s);
            return {};
        },
        1024);
    // Each element is 28 bytes, 28,000 in all. A flush comes as soon as 1024 bytes are reached,
    // which makes about 27 of them.
    for (int i = 0; i < 1000; ++i) w.Element("li", {{"data-i", "<"}}, "&");
    // The writer's destructor does not flush, so without this call the buffered tail would be
    // missing from `out`.
    ASSERT_TRUE(w.Flush().has_value());
    std::string one = "<li data-i=\"&lt;\">&amp;</li>";
    EXPECT_EQ(out.size(), one.size() * 1000);
    EXPECT_EQ(out.substr(0, one.size()), one);
    EXPECT_GT(flushes, 10);
}

// Markup longer than the buffer goes out straight, after what was buffered before it.
TEST(Html, LongMarkupKeepsItsPlaceAmongBufferedWrites) {
    std::string out;
    std::vector<std::size_t> writes;
    html::Writer w(
        [&](std::string_view s) -> errors::Status {
            writes.push_back(s.size());
            out.append(s);
            return {};
        },
        64);
    const std::string longRun(1000, 'R'), fits(40, 'S');  // longer than the buffer and its spare room
    // "b" and the first 40-byte run make 41 bytes and stay buffered; the second makes 81, past the
    // limit of 64, and all go out in one call. The final "7" waits for Flush.
    w.Text("a<").Raw(longRun).Text("b").Raw(fits).Raw(fits).Raw(longRun).Int(7);
    ASSERT_TRUE(w.Flush().has_value());
    EXPECT_EQ(out, "a&lt;" + longRun + "b" + fits + fits + longRun + "7");
    for (std::size_t n : writes) EXPECT_TRUE(n < 400 || n == longRun.size()) << n;  // never joined to it
}

}  // namespace
