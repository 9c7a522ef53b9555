/*
 * Renders the footer to a string and looks for exact pieces of markup, so a change in attribute
 * order or classes fails here too. One test covers the standard footer, the other the escaping of
 * links passed in by a caller.
 */
#include "internal/view/component/footer/footer.hpp"

#include <gtest/gtest.h>

namespace {

std::string render(const html::Component& c) {
    auto out = html::RenderString(context::Background(), c);
    // A failed render is recorded without stopping the test; the empty string returned then makes
    // the searches for markup fail as well.
    EXPECT_TRUE(out.has_value());
    return out.value_or("");
}

TEST(Footer, ThemeSelectorLinksAndTexts) {
    auto html = render(footer::Footer());
    for (std::string_view want : {
             "<footer class=\"mt-10 bg-mantle\">",
             "href=\"#main-content\"",
             "<span class=\"sr-only\">Back to top</span>",
             ">Velmora</div>",
             ">placeholder text</p>",
             "<a href=\"/about\" class=\"text-text transition hover:text-subtext1\">About</a>",
             ">by Quillmere | placeholder text</p>",
             "<label for=\"theme-select\"",
             "<select name=\"ThemeSelect\" id=\"theme-select\" x-model=\"theme\"",
             "x-for=\"value in [&#39;dark&#39;, &#39;light&#39;, &#39;system&#39;]\"",
             ":selected=\"value === theme\"",
             "x-text=\"displayThemeName(value)\"",
             "function displayThemeName(value)",
             "return \"Dark (Mocha)\"",
             "return \"Light (Latte)\"",
             "return \"System\"",
         }) {
        // EXPECT keeps the loop going, so one run reports every missing piece.
        EXPECT_NE(html.find(want), std::string::npos) << want;
    }
    // The helper is defined after the select that uses it.
    EXPECT_LT(html.find("theme-select\" x-model"), html.find("function displayThemeName"));
}

TEST(Footer, ItemsAreEscaped) {
    // The input has markup in the text and both an ampersand and quotes in the address: & must
    // become &amp; and each quote &#34;.
    auto html = render(footer::footerWith({{"<i>x</i>", "/q?a=1&b=\"2\""}}));
    EXPECT_NE(html.find("<a href=\"/q?a=1&amp;b=&#34;2&#34;\" class=\"text-text transition hover:text-subtext1\">"
                        "&lt;i&gt;x&lt;/i&gt;</a>"),
              std::string::npos);
    auto items = footer::getFooterItems();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].name, "About");
    EXPECT_EQ(items[0].href, "/about");
}

}  // namespace
