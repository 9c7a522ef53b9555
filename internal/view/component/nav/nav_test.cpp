#include "internal/view/component/nav/nav.hpp"

#include <gtest/gtest.h>

#include "internal/db/models.hpp"

namespace {

const context::Key kUserKey("nav test ", "user");

// Binds the accessor to a user stored in the test's own context.
class Nav : public ::testing::Test {
  protected:
    void SetUp() override {
        // The lookup is bound outside the fixture object, so it outlives a single test; TearDown
        // unbinds it so that other tests do not inherit it.
        db::BindCurrentUser([](const context::Context& ctx) -> std::optional<db::User> {
            const db::User* u = ctx.Value<db::User>(kUserKey);
            if (u == nullptr) return std::nullopt;
            return *u;
        });
    }
    void TearDown() override { db::BindCurrentUser(nullptr); }

    // A failed render is recorded and gives an empty string. Checks that something is absent would
    // pass on that, so the failure has to be reported here.
    static std::string render(const html::Component& c, const context::Context& ctx) {
        auto out = html::RenderString(ctx, c);
        EXPECT_TRUE(out.has_value());
        return out.value_or("");
    }
    // The value must be stored under the same key and as the same type that the bound lookup asks
    // for, or the page renders as signed out.
    static context::Context as(std::string name) {
        db::User u;
        u.ID = 7;
        u.Username = std::move(name);
        return context::WithValue(context::Background(), kUserKey, u);
    }
};

std::size_t count(const std::string& s, std::string_view what) {
    std::size_t n = 0;
    // The search resumes one character after the last match, so overlapping matches count too:
    // "aa" occurs twice in "aaa".
    for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
}

TEST_F(Nav, SignedOutShowsLoginInTheBarAndNoEmptyMenu) {
    auto html = render(nav::Navbar(), context::Background());
    // One Login, visible at every width; no sections and no user leave nothing for the
    // phone menu, so neither its button nor an empty landmark is written.
    EXPECT_EQ(count(html, ">Login</a>"), 1u);
    // The Login link must not carry the classes that would hide it on phones.
    EXPECT_EQ(html.find("hidden sm:block shrink-0"), std::string::npos);
    EXPECT_EQ(html.find("/logout"), std::string::npos);
    EXPECT_EQ(html.find("Toggle menu"), std::string::npos);
    EXPECT_EQ(html.find("<nav"), std::string::npos);
    EXPECT_EQ(html.find("mobile-menu"), std::string::npos);
    EXPECT_NE(html.find(">Velmora</a>"), std::string::npos);

    auto registering = render(nav::Navbar(), nav::WithRegistration(context::Background()));
    // The whole word is searched for, not just the link, so no other text may offer it either.
    EXPECT_EQ(registering.find("Login"), std::string::npos);
}

TEST_F(Nav, SignedInShowsEscapedNameAndDisclosures) {
    auto html = render(nav::Navbar(), as("<b>bob</b> & \"co\""));
    EXPECT_EQ(html.find("<b>bob"), std::string::npos);
    EXPECT_NE(html.find("&lt;b&gt;bob&lt;/b&gt; &amp; &#34;co&#34;"), std::string::npos);
    EXPECT_EQ(html.find("href=\"/login\""), std::string::npos);
    // Disclosures, not ARIA menus: each button says what it opens.
    EXPECT_EQ(html.find("role=\"menu"), std::string::npos);
    EXPECT_EQ(html.find("aria-haspopup"), std::string::npos);
    EXPECT_NE(html.find("aria-controls=\"profile-menu\""), std::string::npos);
    EXPECT_NE(html.find("<div id=\"profile-menu\""), std::string::npos);
    EXPECT_NE(html.find("aria-controls=\"mobile-menu\""), std::string::npos);
    EXPECT_NE(html.find("<nav id=\"mobile-menu\" aria-label=\"Menu\""), std::string::npos);
    // The dropdown, the plain links for a browser without scripts, and the phone menu each
    // hold Profile, Account and Logout in that order; Logout posts without scripts too.
    for (std::string_view part : {"id=\"profile-menu\"", "<noscript>", "id=\"mobile-menu\""}) {
        // Searching for id= finds the panel itself and not the aria-controls of its button, which
        // comes earlier in the page.
        auto at = html.find(part);
        ASSERT_NE(at, std::string::npos) << part;
        auto profile = html.find("href=\"/profile\"", at);
        auto account = html.find("href=\"/account\"", at);
        auto logout = html.find("<form action=\"/logout\" method=\"post\" hx-post=\"/logout\">", at);
        // A failed find gives npos, the largest value, so a missing profile or account link fails
        // one of these comparisons. A missing logout form would pass them, which is why it is
        // checked on its own below.
        EXPECT_LT(profile, account) << part;
        EXPECT_LT(account, logout) << part;
        EXPECT_NE(logout, std::string::npos) << part;
    }
    // One for each of the three places, so none is missing and none is written twice.
    EXPECT_EQ(count(html, ">Logout</button>"), 3u);
    EXPECT_NE(html.find("<span class=\"sr-only\">Profile</span>"), std::string::npos);
    EXPECT_NE(html.find("Signed in as &lt;b&gt;bob"), std::string::npos);
}

// The bar is copied from a rendering made ahead: it must be the bar rendered for the request.
TEST_F(Nav, CopiedBarIsTheBarRenderedForTheRequest) {
    std::vector<context::Context> cases = {context::Background(), nav::WithRegistration(context::Background())};
    for (std::string name : {"bob", "", "<b>bob</b> & \"co\" 'x'", "velmora-name-mark-8d2f4e61", "a\nb ünï"}) {
        cases.push_back(as(name));
        cases.push_back(nav::WithRegistration(as(name)));
    }
    for (const auto& ctx : cases) {
        EXPECT_EQ(render(nav::Navbar(), ctx), render(nav::NavbarRenderedAnew(), ctx));
    }
    // Each request gets its own name.
    auto bob = render(nav::Navbar(), as("bob"));
    auto ann = render(nav::Navbar(), as("ann"));
    EXPECT_EQ(count(bob, "bob"), 2u);
    EXPECT_EQ(count(bob, "ann"), 0u);
    EXPECT_EQ(count(ann, "ann"), 2u);
}

TEST_F(Nav, ItemsAreEscapedInTextAndHref) {
    std::vector<nav::NavItem> items = {{"A<&>", "/a?x=\"1\"&y='2'"}, {"B", "/b"}};
    // The context has no user, so the phone panel appears here because of the items alone.
    for (const auto& c : {nav::navLeft(items), nav::sideNav(items)}) {
        auto html = render(c, context::Background());
        EXPECT_NE(html.find("href=\"/a?x=&#34;1&#34;&amp;y=&#39;2&#39;\""), std::string::npos) << html;
        EXPECT_NE(html.find(">A&lt;&amp;&gt;</a>"), std::string::npos) << html;
        EXPECT_LT(html.find(">A&lt;"), html.find(">B</a>"));
    }
    EXPECT_TRUE(nav::getNavItems().empty());
    auto profile = nav::getProfileItems();
    // The size is asserted first, because indexing a shorter vector would be undefined.
    ASSERT_EQ(profile.size(), 2u);
    EXPECT_EQ(profile[0].name, "Profile");
    EXPECT_EQ(profile[1].href, "/account");
}

}  // namespace
