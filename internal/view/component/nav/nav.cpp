#include "internal/view/component/nav/nav.hpp"

#include <optional>

#include "internal/db/models.hpp"
#include "internal/view/component/popup/popup.hpp"

namespace nav {
namespace {

#define VELMORA_LOGIN_BUTTON \
    "rounded-md bg-green px-5 py-2.5 text-sm font-bold text-crust shadow-sm transition hover:opacity-90"
constexpr std::string_view kLoginClasses = VELMORA_LOGIN_BUTTON;
constexpr std::string_view kWideLoginClasses = "hidden sm:block " VELMORA_LOGIN_BUTTON;
#undef VELMORA_LOGIN_BUTTON

// The signed-in user's name, or nothing when the request has no user.
std::optional<std::string> signedInName(const context::Context& ctx) {
    auto user = db::CurrentUser(ctx);
    if (!user) return std::nullopt;
    return user->Username;
}

void profileMenu(html::Writer& w, std::string_view username) {
    auto menu = w.Elem("div", {{"class", "relative"},
                               {"x-data", "{ isActive: false }"},
                               {"@click.outside", "isActive = false"},
                               {"@keydown.escape.window", "isActive = false"}});
    {
        auto button = w.Elem("button", {{"type", "button"},
                                        {"class",
                                         "inline-flex max-w-48 items-center gap-2 rounded-md bg-sapphire px-3 py-2 "
                                         "text-sm font-bold text-crust shadow-sm transition hover:opacity-90"},
                                        {"aria-haspopup", "menu"},
                                        {":aria-expanded", "isActive"},
                                        {"@click", "isActive = !isActive"}});
        w.Element("span", {{"class", "sr-only"}}, "Profile");
        popup::Icon(w, popup::kIconUser, "size-5 shrink-0");
        w.Element("span", {{"class", "truncate"}}, username);
        popup::Icon(w, popup::kIconChevronDown, "size-4 shrink-0 transition-transform",
                    {{":class", "isActive && 'rotate-180'"}});
    }
    auto panel = w.Elem("div", {{"class",
                                 "absolute end-0 z-30 mt-2 w-56 divide-y divide-surface1 rounded-md border "
                                 "border-surface1 bg-mantle shadow-lg"},
                                {"role", "menu"},
                                {"x-cloak"},
                                {"x-show", "isActive"},
                                {"x-transition:enter", "transition ease-out duration-100"},
                                {"x-transition:enter-start", "opacity-0 scale-95"},
                                {"x-transition:enter-end", "opacity-100 scale-100"},
                                {"x-transition:leave", "transition ease-in duration-75"},
                                {"x-transition:leave-start", "opacity-100 scale-100"},
                                {"x-transition:leave-end", "opacity-0 scale-95"}});
    {
        auto links = w.Elem("div", {{"class", "p-2"}});
        for (const ProfileItem& item : getProfileItems()) {
            w.Element("a",
                      {{"href", item.href},
                       {"class", "block rounded-lg px-4 py-2 text-sm text-subtext1 hover:bg-crust hover:text-text"},
                       {"role", "menuitem"}},
                      item.name);
        }
    }
    auto logout = w.Elem("div", {{"class", "p-2"}});
    auto form = w.Elem("form", {{"hx-post", "/logout"}});
    w.Element("button",
              {{"type", "submit"},
               {"class", "flex w-full rounded-lg px-4 py-2 text-sm font-bold text-red hover:bg-crust"},
               {"role", "menuitem"},
               {"@click", "isActive = false"}},
              "Logout");
}

}  // namespace

std::vector<NavItem> getNavItems() { return {}; }

std::vector<ProfileItem> getProfileItems() {
    return {
        {"Profile", "/profile"},
        {"Account", "/account"},
    };
}

html::Component navLeft(std::vector<NavItem> items) {
    return html::Component([items = std::move(items)](const context::Context&, html::Writer& w) {
        auto nav = w.Elem("nav", {{"aria-label", "Global"}, {"class", "hidden sm:block"}});
        auto list = w.Elem("ul", {{"class", "flex items-center gap-6 text-xl"}});
        for (const NavItem& item : items) {
            auto li = w.Elem("li");
            w.Element("a", {{"href", item.href}, {"class", "text-subtext1 transition hover:text-green"}}, item.name);
        }
    });
}

html::Component navRight() {
    return html::Component([](const context::Context& ctx, html::Writer& w) {
        auto username = signedInName(ctx);
        auto row = w.Elem("div", {{"class", "flex items-center gap-2"}});
        {
            auto group = w.Elem("div", {{"class", "flex items-center gap-4"}});
            if (!username) {
                w.Element("a", {{"href", "/login"}, {"class", kWideLoginClasses}}, "Login");
            } else {
                profileMenu(w, *username);
            }
        }
        auto toggle = w.Elem("button", {{"type", "button"},
                                        {"class",
                                         "block rounded-md bg-surface0 p-2.5 text-subtext1 transition "
                                         "hover:text-text sm:hidden"},
                                        {":aria-expanded", "open"},
                                        {"@click", "open = !open"}});
        w.Element("span", {{"class", "sr-only"}}, "Toggle menu");
        popup::Icon(w, popup::kIconMenu, "size-5");
    });
}

html::Component sideNav(std::vector<NavItem> items) {
    return html::Component([items = std::move(items)](const context::Context& ctx, html::Writer& w) {
        auto username = signedInName(ctx);
        auto panel = w.Elem("div", {{"class", "absolute inset-x-0 top-16 z-10 w-full bg-mantle shadow-lg sm:hidden"},
                                    {"x-cloak"},
                                    {"x-show", "open"},
                                    {"x-transition"}});
        {
            auto list = w.Elem("ul", {{"class", "space-y-2 p-4 empty:hidden"}});
            for (const NavItem& item : items) {
                auto li = w.Elem("li");
                w.Element("a",
                          {{"href", item.href},
                           {"class", "block rounded-lg bg-surface0 px-4 py-2 text-lg transition hover:bg-surface2"}},
                          item.name);
            }
        }
        if (!username) {
            auto list = w.Elem("ul", {{"class", "px-4 pb-4"}});
            auto li = w.Elem("li", {{"class", "flex justify-center"}});
            w.Element("a", {{"href", "/login"}, {"class", kLoginClasses}}, "Login");
        }
    });
}

html::Component Navbar() {
    return html::Component([](const context::Context& ctx, html::Writer& w) {
        auto items = getNavItems();
        auto wrapper = w.Elem("div", {{"class", "relative z-20"}, {"x-data", "{ open: false }"}});
        {
            auto header = w.Elem("header", {{"class", "bg-crust shadow-sm"}});
            auto row =
                w.Elem("div", {{"class", "mx-auto flex h-16 max-w-7xl items-center gap-8 px-4 sm:px-6 lg:px-8"}});
            w.Element("a", {{"href", "/"}, {"class", "text-2xl font-bold transition-colors hover:text-green"}},
                      "Velmora");
            auto rest = w.Elem("div", {{"class", "flex flex-1 items-center justify-end sm:justify-between"}});
            navLeft(items).Write(ctx, w);
            navRight().Write(ctx, w);
        }
        sideNav(std::move(items)).Write(ctx, w);
    });
}

}  // namespace nav
