#include "internal/view/component/nav/nav.hpp"

#include <gtest/gtest.h>

#include "internal/db/models.hpp"

namespace {

const context::Key kUserKey("nav test ", "user");

// Binds the accessor to a user stored in the test's own context.
class Nav : public ::testing::Test {
  protected:
    void SetUp() override {
        db::BindCurrentUser([](const context::Context& ctx) -> std::optional<db::User> {
            const db::User* u = ctx.Value<db::User>(kUserKey);
            if (u == nullptr) return std::nullopt;
            return *u;
        });
    }
    void TearDown() override { db::BindCurrentUser(nullptr); }

    static std::string render(const html::Component& c, const context::Context& ctx) {
        auto out = html::RenderString(ctx, c);
        EXPECT_TRUE(out.has_value());
        return out.value_or("");
    }
    static context::Context as(std::string name) {
        db::User u;
        u.ID = 7;
        u.Username = std::move(name);
        return context::WithValue(context::Background(), kUserKey, u);
    }
};

std::size_t count(const std::string& s, std::string_view what) {
    std::size_t n = 0;
    for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
}

TEST_F(Nav, SignedOutShowsLoginInBarAndPanel) {
    auto html = render(nav::Navbar(), context::Background());
    EXPECT_EQ(count(html, "href=\"/login\""), 2u);
    EXPECT_EQ(count(html, ">Login</a>"), 2u);
    EXPECT_EQ(html.find("/logout"), std::string::npos);
    EXPECT_EQ(html.find("isActive"), std::string::npos);
    EXPECT_NE(html.find(">Velmora</a>"), std::string::npos);
    EXPECT_NE(html.find("x-data=\"{ open: false }\""), std::string::npos);
    EXPECT_NE(html.find("Toggle menu"), std::string::npos);
    // The empty section list still writes the Global navigation and the panel's list.
    EXPECT_NE(html.find("<nav aria-label=\"Global\" class=\"hidden sm:block\"><ul class=\"flex items-center gap-6 "
                        "text-xl\"></ul></nav>"),
              std::string::npos);
    // Bar first, then the small-screen panel.
    EXPECT_LT(html.find("</header>"), html.find("x-show=\"open\""));
}

TEST_F(Nav, SignedInShowsEscapedNameAndMenu) {
    auto html = render(nav::Navbar(), as("<b>bob</b> & \"co\""));
    EXPECT_EQ(html.find("<b>bob"), std::string::npos);
    EXPECT_NE(html.find("&lt;b&gt;bob&lt;/b&gt; &amp; &#34;co&#34;"), std::string::npos);
    EXPECT_EQ(html.find("href=\"/login\""), std::string::npos);
    auto profile = html.find("href=\"/profile\"");
    auto account = html.find("href=\"/account\"");
    auto logout = html.find("<form hx-post=\"/logout\">");
    ASSERT_NE(profile, std::string::npos);
    ASSERT_NE(account, std::string::npos);
    ASSERT_NE(logout, std::string::npos);
    EXPECT_LT(profile, account);
    EXPECT_LT(account, logout);
    EXPECT_EQ(count(html, "role=\"menuitem\""), 3u);
    EXPECT_NE(html.find(">Logout</button>"), std::string::npos);
    EXPECT_NE(html.find("<span class=\"sr-only\">Profile</span>"), std::string::npos);
    EXPECT_NE(html.find("role=\"menu\" x-cloak x-show=\"isActive\""), std::string::npos);
}

TEST_F(Nav, ItemsAreEscapedInTextAndHref) {
    std::vector<nav::NavItem> items = {{"A<&>", "/a?x=\"1\"&y='2'"}, {"B", "/b"}};
    for (const auto& c : {nav::navLeft(items), nav::sideNav(items)}) {
        auto html = render(c, context::Background());
        EXPECT_NE(html.find("href=\"/a?x=&#34;1&#34;&amp;y=&#39;2&#39;\""), std::string::npos) << html;
        EXPECT_NE(html.find(">A&lt;&amp;&gt;</a>"), std::string::npos) << html;
        EXPECT_LT(html.find(">A&lt;"), html.find(">B</a>"));
    }
    EXPECT_TRUE(nav::getNavItems().empty());
    auto profile = nav::getProfileItems();
    ASSERT_EQ(profile.size(), 2u);
    EXPECT_EQ(profile[0].name, "Profile");
    EXPECT_EQ(profile[1].href, "/account");
}

}  // namespace
