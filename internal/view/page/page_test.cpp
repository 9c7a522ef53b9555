/*
 * Renders whole pages to strings and checks the markup by searching for substrings, with no HTML
 * parser and no server. Each test goes through render, then looks for single pieces, counts them,
 * or gives expectInOrder a list that must occur in document order. The wanted pieces are literal
 * text, quotes and entities included, so changing the order of attributes or some class names in a
 * page can fail a test even though browsers would show the same thing. The tests share only the
 * helpers and the two constants for escaping.
 */
#include "internal/view/page/page.hpp"

#include <gtest/gtest.h>

namespace {

// A failed render is recorded as a test failure and turned into an empty string, so the test
// carries on. Searches for wanted text then fail as well, while checks that something is absent
// pass on the empty string.
std::string render(const html::Component& c) {
    auto out = html::RenderString(context::Background(), c);
    EXPECT_TRUE(out.has_value());
    return out.value_or("");
}

// The search resumes one character after each hit, not after the whole match, so overlapping
// matches count: "aa" is found twice in "aaa".
std::size_t count(const std::string& s, std::string_view what) {
    std::size_t n = 0;
    for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
}

// Each piece is searched for from the end of the one before, so the pieces must follow each other
// without overlapping, with any text allowed between them. ASSERT_NE returns from this helper
// only: the calling test still runs its later checks after a missing piece.
void expectInOrder(const std::string& html, std::initializer_list<std::string_view> pieces) {
    std::size_t at = 0;
    for (std::string_view p : pieces) {
        auto found = html.find(p, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << p;
        // Skips the whole piece, so listing the same piece twice demands two separate occurrences.
        at = found + p.size();
    }
}

// Holds the characters that HTML escaping has to change: both angle brackets, both kinds of quote
// and the ampersand. It ends in something that is already an entity, whose ampersand must be
// escaped again, which shows that the text is not taken for ready-made markup.
constexpr std::string_view kHostile = "<img src=x onerror=\"alert('1')\">&amp;";
// Quotes are expected as the numeric references 34 and 39. An escaper that wrote named references
// would fail here, although browsers read both alike.
constexpr std::string_view kEscaped = "&lt;img src=x onerror=&#34;alert(&#39;1&#39;)&#34;&gt;&amp;amp;";

// Sends one hostile string into an attribute value, the title element, the heading, a paragraph
// and the preformatted details. The wanted pieces include the characters next to the text, such as
// the closing tag, so a match also proves where the text ended up.
TEST(Pages, EveryTextArgumentIsEscaped) {
    std::string s(kHostile);
    struct Case {
        const char* name;
        html::Component page;
        std::vector<std::string> wants;
    } cases[] = {
        {"register value", page::Register(s), {"value=\"" + std::string(kEscaped) + "\""}},
        {"error title",
         page::Error(404, s, "m"),
         {"<title>" + std::string(kEscaped) + "</title>", ">" + std::string(kEscaped) + "</span></h1>"}},
        {"error message", page::Error(404, "Not Found", s), {">" + std::string(kEscaped) + "</p>"}},
        {"error details",
         page::ErrorWithDetails(500, "Internal Server Error", "m", s),
         {">" + std::string(kEscaped) + "</pre>"}},
    };
    for (const auto& c : cases) {
        auto html = render(c.page);
        EXPECT_EQ(html.find(kHostile), std::string::npos) << c.name;
        // Catches a tag that was escaped only in part, which the search for the full string would
        // miss. It also means that these pages, layout included, can hold no image element of
        // their own without failing here.
        EXPECT_EQ(html.find("<img"), std::string::npos) << c.name;
        for (const auto& want : c.wants) EXPECT_NE(html.find(want), std::string::npos) << c.name << ": " << want;
    }
}

TEST(Pages, TitlesAndIndex) {
    struct Case {
        html::Component page;
        std::string title;
    } cases[] = {
        {page::Index(), "Velmora"},
        {page::Register("bob"), "Register"},
        {page::Test(), "Notification Test"},
        {page::Error(503, "Service Unavailable", "m"), "Service Unavailable"},
    };
    for (const auto& c : cases) {
        auto html = render(c.page);
        // The layout and the page must not both write a title, so exactly one is allowed.
        EXPECT_EQ(count(html, "<title>"), 1u);
        EXPECT_NE(html.find("<title>" + c.title + "</title>"), std::string::npos) << c.title;
        // The doctype has to be the very first text, in lower case, which tells a whole document
        // from a fragment.
        EXPECT_TRUE(html.starts_with("<!doctype html>"));
    }
    auto index = render(page::Index());
    expectInOrder(
        index, {"id=\"page-content\"", "mt-24", "text-4xl", "lg:text-6xl", ">Velmora</h1>", ">Placeholder text</p>"});
}

// Compares three renderings: Error, ErrorWithDetails with details, and ErrorWithDetails with an
// empty string. The first and last must be identical, so an empty string is the same as giving no
// details.
TEST(Pages, ErrorPageDetailsOnlyWhenGiven) {
    auto plain = render(page::Error(404, "Not Found", "The page or resource you have requested does not exist."));
    auto detailed =
        render(page::ErrorWithDetails(503, "Service Unavailable", "down", "db: connection refused\n  at x"));
    auto emptyDetails =
        render(page::ErrorWithDetails(404, "Not Found", "The page or resource you have requested does not exist.", ""));
    for (const std::string* html : {&plain, &emptyDetails}) {
        // Both searches return a first occurrence, so they agree when the first disclosure on the
        // page is the layout's. If there is none at all, both give npos and the check passes too.
        EXPECT_EQ(html->find("<details"), html->find("<details class=\"group rounded-lg bg-mantle\">"))
            << "only the layout's modal may hold a disclosure";
        EXPECT_EQ(html->find("id=\"details\""), std::string::npos);
        EXPECT_EQ(html->find("copyButton"), std::string::npos);
        EXPECT_EQ(html->find("function copyToClipboard(id)"), std::string::npos);
    }
    // Equality of the full text also needs rendering to be repeatable: a random id or a time of
    // day anywhere in the layout would break it.
    EXPECT_EQ(plain, emptyDetails);
    expectInOrder(plain, {"<h1 class=", "text-9xl", ">404</span> <span", ">Not Found</span></h1>",
                          ">The page or resource you have requested does not exist.</p>", "<a href=\"/\"",
                          ">Go to homepage</a>"});
    // The line break inside the details must come through unchanged, as the preformatted element
    // displays it. Ending the list with the footer pins the copy script to the page's content,
    // ahead of the layout's closing part.
    expectInOrder(
        detailed,
        {">503</span>", ">Service Unavailable</span></h1>", ">down</p>", "<details class=\"group mt-8", "Details <span",
         "(click to expand)", "<pre id=\"details\"", ">db: connection refused\n  at x</pre>",
         "<button type=\"button\" id=\"copyButton\" title=\"Copy to clipboard\"", ">Copy</button>",
         ">Go to homepage</a>", "</div><script>\nfunction copyToClipboard(id)", "\"Copied!\"", "\"Copy\"", "2000",
         "\"Failed to copy:\"", "\"Failed\"", "getElementById(\"copyButton\").addEventListener(\"click\"", "<footer"});
    // The copy button is wired with addEventListener, so no inline click handler may appear
    // anywhere in the document, the layout's markup included.
    EXPECT_EQ(detailed.find("onclick"), std::string::npos);
    // The page's own helper comes after the layout's, so it wins.
    EXPECT_LT(detailed.find("function copyToClipboard(elementId, button)"),
              detailed.find("function copyToClipboard(id)"));
}

TEST(Pages, RegisterFormWiring) {
    auto html = render(page::Register("bob"));
    // The script defining registerFormData has to come after the opening form tag and before the
    // input, so it lies inside the form. The ampersands in the x-show condition are expected in
    // escaped form because they stand in an attribute; the browser decodes them before the
    // expression is evaluated.
    expectInOrder(html, {
                            ">Set your display name</h1>",
                            ">Select your display name. This must be unique, and cannot be changed.</p>",
                            // Posts without scripts too.
                            "<form action=\"/register\" method=\"post\" hx-post=\"/register\" hx-swap=\"none\" "
                            "x-data=\"registerFormData()\" :aria-busy=",
                            "@submit=\"handleSubmit()\"",
                            "<script>\nfunction registerFormData()",
                            "<input type=\"text\" id=\"username\" name=\"username\" required",
                            "autofocus aria-describedby=\"username-status\" :aria-invalid=",
                            "value=\"bob\"",
                            "hx-post=\"/htmx/isusernameunique\" hx-trigger=\"load delay:100ms, input changed "
                            "delay:500ms\" hx-swap=\"none\"",
                            "<div id=\"username-status\" role=\"status\" aria-live=\"polite\"",
                            "<p id=\"username-error\"",
                            "x-cloak x-show=\"errorMessage &amp;&amp; !isSubmitting\" x-text=\"errorMessage\"",
                            ">Available</p>",
                            "<button type=\"submit\"",
                            // Enabled in the markup: only the script disables it.
                            "\" :disabled=\"isEmpty || !isUnique || isChecking || isSubmitting\" "
                            "x-text=\"buttontext\">Register</button>",
                            "</form>",
                        });
    // These are checked for presence only, in any order. The raw double quotes in them would be
    // missing if the script had gone through HTML escaping. With the starting values isEmpty true
    // and isUnique false, the button's disabled condition holds at first, even though the field is
    // already filled with "bob".
    for (std::string_view want : {
             "canSubmit: false",
             "buttontext: \"Register\"",
             "errorMessage: \"\"",
             "isChecking: false",
             "isUnique: false",
             "isEmpty: true",
             "isSubmitting: false",
             "submitTimeout: null",
             "resetErr()",
             "enableSubmit()",
             "handleSubmit()",
             "\"Loading...\"",
             "10000",
             "\"Request timed out. Please try again.\"",
             "\"Username is required\"",
             "\"Username is already taken\"",
             "status === 409",
             "\"An error occurred. Please try again.\"",
             "getResponseHeader(\"HX-Redirect\")",
         }) {
        EXPECT_NE(html.find(want), std::string::npos) << want;
    }
}

// The option values are what the form posts as `type`, so they are pinned together with their
// labels. With hx-swap set to none, the body of the reply does not replace the form.
TEST(Pages, TestPageForm) {
    auto html = render(page::Test());
    expectInOrder(html, {
                            "min-h-[calc(100vh-200px)]",
                            ">Notification Test</h1>",
                            "<form hx-post=\"/test\" hx-swap=\"none\"",
                            "<label for=\"type\"",
                            ">Notification Type</label>",
                            "<select id=\"type\" name=\"type\"",
                            "<option value=\"error\">Error Modal</option>",
                            "<option value=\"warn\">Warning Toast</option>",
                            "<option value=\"info\">Info Toast</option>",
                            "<option value=\"success\">Success Toast</option>",
                            "</select>",
                            ">Title</label>",
                            "<input type=\"text\" id=\"title\" name=\"title\" placeholder=\"Enter notification title\"",
                            ">Message</label>",
                            "<input type=\"text\" id=\"message\" name=\"message\" "
                            "placeholder=\"Enter notification message\"",
                            "<button type=\"submit\"",
                            ">Send Notification</button>",
                            "</form>",
                        });
}

}  // namespace
