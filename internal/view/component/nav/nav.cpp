/*
 * Writes the navigation bar: site link, sections, login button or profile menu, and the panel used
 * on a phone. bar() lays it out and hands the user's name to right() and side(). Navbar() normally
 * copies pieces that rendered() cut from one earlier rendering and puts the escaped name between
 * them, so markup under bar() may depend on the name and the registration mark and on nothing else
 * of the request. In the browser, menus open and close through Alpine state named `open`.
 */
#include "internal/view/component/nav/nav.hpp"

#include <optional>
#include <vector>

#include "internal/db/models.hpp"
#include "internal/view/component/popup/popup.hpp"

namespace nav {
namespace {

constexpr std::string_view kLoginClasses =
    "shrink-0 rounded-md bg-green px-5 py-2.5 text-sm font-bold text-ink shadow-sm transition hover:opacity-90";

// The signed-in user's name, or nothing when the request has no user.
std::optional<std::string> signedInName(const context::Context& ctx) {
    // A user with an empty name still counts as signed in: the result then holds "", while
    // std::nullopt stands for nobody. Callers test the optional and not the text.
    auto user = db::CurrentUser(ctx);
    if (!user) return std::nullopt;
    return user->Username;
}

// Keys that close a disclosure: Escape returns focus to its button; focus or a click
// leaving the disclosure closes it quietly.
constexpr std::string_view kCloseOnEscape = "if (open) { open = false; $refs.toggle.focus() }";
// relatedTarget is the element that receives the focus. Tab from the button to a link in the menu
// gives a contained element, and the menu stays open; when the focus goes to nothing it is null,
// contains(null) is false and the menu closes.
constexpr std::string_view kCloseOnLeave = "if (!$el.contains($event.relatedTarget)) open = false";

// `form` holds the element open until the function returns, so the button lands inside it. The
// other results of Elem work the same way: the braces around a block decide where an element
// closes.
void logoutForm(html::Writer& w, std::string_view buttonClasses) {
    // A real action as well, so that signing out works without scripts.
    auto form = w.Elem("form", {{"action", "/logout"}, {"method", "post"}, {"hx-post", "/logout"}});
    w.Element("button", {{"type", "submit"}, {"class", buttonClasses}}, "Logout");
}

void profileLinks(html::Writer& w, std::string_view linkClasses) {
    for (const ProfileItem& item : getProfileItems()) {
        w.Element("a", {{"href", item.href}, {"class", linkClasses}}, item.name);
    }
}

// A disclosure, not an ARIA menu: the links and the logout button are reached with Tab.
void profileMenu(html::Writer& w, std::string_view username) {
    // This x-data opens a scope inside the bar's own, so `open` and $refs.toggle mean the profile
    // menu here and not the phone menu. Escape also bubbles up to the bar's handler, where the
    // `open` test keeps a closed phone menu from taking the focus.
    auto menu = w.Elem("div", {{"class", "relative hidden sm:block"},
                               {"x-data", "{ open: false }"},
                               {"@click.outside", "open = false"},
                               {"@focusout", kCloseOnLeave},
                               {"@keydown.escape", kCloseOnEscape}});
    {
        auto button = w.Elem("button", {{"type", "button"},
                                        {"x-ref", "toggle"},
                                        {"class",
                                         "inline-flex max-w-48 items-center gap-2 rounded-md bg-sapphire px-3 py-2 "
                                         "text-sm font-bold text-ink shadow-sm transition hover:opacity-90"},
                                        {"aria-expanded", "false"},
                                        {"aria-controls", "profile-menu"},
                                        {":aria-expanded", "open"},
                                        {"@click", "open = !open"}});
        w.Element("span", {{"class", "sr-only"}}, "Profile");
        popup::Icon(w, popup::kIconUser, "size-5 shrink-0");
        // One of the two places where rendered() finds its mark for the name; the other is in
        // side().
        w.Element("span", {{"class", "truncate"}}, username);
        popup::Icon(w, popup::kIconChevronDown, "size-4 shrink-0 transition-transform",
                    {{":class", "open && 'rotate-180'"}});
    }
    auto panel = w.Elem("div", {{"id", "profile-menu"},
                                {"class",
                                 "absolute end-0 z-30 mt-2 w-56 divide-y divide-surface1 rounded-md border "
                                 "border-surface1 bg-mantle shadow-lg"},
                                {"x-cloak"},
                                {"x-show", "open"},
                                {"x-transition:enter", "transition ease-out duration-100"},
                                {"x-transition:enter-start", "opacity-0 scale-95"},
                                {"x-transition:enter-end", "opacity-100 scale-100"},
                                {"x-transition:leave", "transition ease-in duration-75"},
                                {"x-transition:leave-start", "opacity-100 scale-100"},
                                {"x-transition:leave-end", "opacity-0 scale-95"}});
    {
        auto links = w.Elem("div", {{"class", "p-2"}});
        profileLinks(w, "block rounded-lg px-4 py-2 text-sm text-subtext1 hover:bg-crust hover:text-text");
    }
    auto logout = w.Elem("div", {{"class", "p-2"}});
    logoutForm(w, "flex w-full rounded-lg px-4 py-2 text-sm font-bold text-red hover:bg-crust");
}

// Without scripts the menus cannot open: the same links, plain.
void noscriptLinks(html::Writer& w) {
    auto fallback = w.Elem("noscript");
    auto row = w.Elem("div", {{"class", "flex items-center gap-3 text-sm"}});
    profileLinks(w, "underline");
    logoutForm(w, "font-bold text-red underline");
}

}  // namespace

// Sections added here enter the cached bar once, at its first rendering, so they must not vary
// between requests. While the list is empty, navLeft() writes nothing in the bar and hasSideNav()
// depends on the user alone.
std::vector<NavItem> getNavItems() { return {}; }

std::vector<ProfileItem> getProfileItems() {
    return {
        {"Profile", "/profile"},
        {"Account", "/account"},
    };
}

html::Component navLeft(std::vector<NavItem> items) {
    return html::Component([items = std::move(items)](const context::Context&, html::Writer& w) {
        // No landmark without links in it.
        if (items.empty()) return;
        auto nav = w.Elem("nav", {{"aria-label", "Global"}, {"class", "hidden sm:block"}});
        auto list = w.Elem("ul", {{"class", "flex items-center gap-6 text-xl"}});
        for (const NavItem& item : items) {
            auto li = w.Elem("li");
            w.Element("a", {{"href", item.href}, {"class", "text-subtext1 transition hover:text-green"}}, item.name);
        }
    });
}

namespace {

using Username = std::optional<std::string>;

// The phone menu has something to show: sections, or the signed-in user's links.
bool hasSideNav(const Username& username) { return !getNavItems().empty() || username.has_value(); }

void right(const context::Context& ctx, html::Writer& w, const Username& username) {
    // At the end of the bar, with or without sections before it.
    auto row = w.Elem("div", {{"class", "ms-auto flex items-center gap-2"}});
    {
        auto group = w.Elem("div", {{"class", "flex items-center gap-4"}});
        if (!username) {
            // Hidden while a new user picks a name: signing in again would abandon it.
            if (!DuringRegistration(ctx)) w.Element("a", {{"href", "/login"}, {"class", kLoginClasses}}, "Login");
        } else {
            profileMenu(w, *username);
            noscriptLinks(w);
        }
    }
    // Returning here still closes `row`. In bar() this test has to agree with the one at the top
    // of side(), or the button would control a panel that was not written. `toggle` then stays
    // open to the end of the function, so the label and the icon end up inside the button.
    if (!hasSideNav(username)) return;
    auto toggle = w.Elem("button", {{"type", "button"},
                                    {"x-ref", "toggle"},
                                    {"class",
                                     "block rounded-md bg-surface0 p-2.5 text-subtext1 transition "
                                     "hover:text-text sm:hidden"},
                                    {"aria-expanded", "false"},
                                    {"aria-controls", "mobile-menu"},
                                    {":aria-expanded", "open"},
                                    {"@click", "open = !open"}});
    w.Element("span", {{"class", "sr-only"}}, "Toggle menu");
    popup::Icon(w, popup::kIconMenu, "size-5");
}

void side(html::Writer& w, const std::vector<NavItem>& items, const Username& username) {
    if (items.empty() && !username) return;
    auto panel = w.Elem("nav", {{"id", "mobile-menu"},
                                {"aria-label", "Menu"},
                                {"class", "absolute inset-x-0 top-16 z-10 w-full bg-mantle shadow-lg sm:hidden"},
                                {"x-cloak"},
                                {"x-show", "open"},
                                {"x-transition"}});
    if (!items.empty()) {
        auto list = w.Elem("ul", {{"class", "space-y-2 p-4"}});
        for (const NavItem& item : items) {
            auto li = w.Elem("li");
            w.Element("a",
                      {{"href", item.href},
                       {"class", "block rounded-lg bg-surface0 px-4 py-2 text-lg transition hover:bg-surface2"}},
                      item.name);
        }
    }
    if (username) {
        auto block = w.Elem("div", {{"class", "space-y-2 p-4"}});
        w.Element("p", {{"class", "break-all px-4 text-sm text-subtext1"}}, "Signed in as " + *username);
        profileLinks(w, "block rounded-lg bg-surface0 px-4 py-2 text-lg transition hover:bg-surface2");
        logoutForm(w,
                   "block w-full rounded-lg bg-surface0 px-4 py-2 text-left text-lg font-bold text-red "
                   "transition hover:bg-surface2");
    }
}

// The whole bar for `username` (none: nobody is signed in).
void bar(const context::Context& ctx, html::Writer& w, const Username& username) {
    auto items = getNavItems();
    auto wrapper = w.Elem("div", {{"class", "relative z-20"},
                                  {"x-data", "{ open: false }"},
                                  {"@click.outside", "open = false"},
                                  {"@keydown.escape", kCloseOnEscape}});
    {
        auto header = w.Elem("header", {{"class", "bg-crust shadow-sm"}});
        auto row =
            w.Elem("div", {{"class", "mx-auto flex h-16 max-w-7xl items-center gap-4 px-4 sm:gap-8 sm:px-6 lg:px-8"}});
        w.Element("a", {{"href", "/"}, {"class", "text-2xl font-bold transition-colors hover:text-green"}}, "Velmora");
        auto rest = w.Elem("div", {{"class", "flex min-w-0 flex-1 items-center justify-end sm:justify-between"}});
        navLeft(items).Write(ctx, w);
        right(ctx, w, username);
    }
    // Written after the header has closed but inside `wrapper`: the panel shares the `open` state
    // of the button in right(), and its top-16 puts it just under the h-16 header.
    side(w, items, username);
}

// Stands for the user's name in the bar rendered ahead of any request; escaping leaves it as it is.
constexpr std::string_view kNameMark = "velmora-name-mark-8d2f4e61";

// The bar rendered once for each case, split where the user's name goes: a page copies the
// pieces with the escaped name between them. It depends on nothing else of the request.
struct Rendered {
    // `nobody` has the Login link, `registering` lacks it. The signed-in bar needs no such pair,
    // as right() asks DuringRegistration() only when there is no name.
    std::string nobody, registering;
    std::vector<std::string> signedIn;  // empty when the name could not be placed
};

// The static is filled once, by the first caller, while C++ makes other threads wait; after that
// it is read and not changed, so requests share it without a lock.
const Rendered& rendered() {
    static const Rendered r = [] {
        auto render = [](const context::Context& ctx, const Username& username) {
            std::string out;
            html::Writer w([&out](std::string_view s) -> errors::Status {
                out.append(s);
                return {};
            });
            bar(ctx, w, username);
            (void)w.Flush();  // appending to a string does not fail
            return out;
        };
        Rendered r;
        r.nobody = render(context::Background(), std::nullopt);
        r.registering = render(WithRegistration(context::Background()), std::nullopt);
        const std::string marked = render(context::Background(), std::string(kNameMark));
        std::string_view rest = marked;
        // Cuts the text at each mark and drops the mark itself. The name stands in the bar twice,
        // so "A mark B mark C" gives the pieces A, B and C, the last of them added after the loop.
        for (auto at = rest.find(kNameMark); at != std::string_view::npos; at = rest.find(kNameMark)) {
            r.signedIn.emplace_back(rest.substr(0, at));
            rest.remove_prefix(at + kNameMark.size());
        }
        r.signedIn.emplace_back(rest);
        // A single piece means that no mark was found, and copying it would show a bar without the
        // name. The emptied list tells Navbar() to call bar() instead.
        if (r.signedIn.size() < 2) r.signedIn.clear();
        return r;
    }();
    return r;
}

}  // namespace

html::Component navRight() {
    return html::Component([](const context::Context& ctx, html::Writer& w) { right(ctx, w, signedInName(ctx)); });
}

html::Component sideNav(std::vector<NavItem> items) {
    return html::Component([items = std::move(items)](const context::Context& ctx, html::Writer& w) {
        side(w, items, signedInName(ctx));
    });
}

html::Component Navbar() {
    return html::Component([](const context::Context& ctx, html::Writer& w) {
        const Rendered& r = rendered();
        auto username = signedInName(ctx);
        if (!username) {
            w.Raw(DuringRegistration(ctx) ? r.registering : r.nobody);
            return;
        }
        if (r.signedIn.empty()) return bar(ctx, w, username);
        // Raw writes text as it stands, so the name is escaped first; the pieces were escaped when
        // rendered. For "bob" the output is piece 0, bob, piece 1, bob, piece 2. A name equal to
        // kNameMark is copied like other names, since the search for marks ran on the cached text
        // alone.
        const std::string name = html::Escape(*username);
        for (std::size_t i = 0; i < r.signedIn.size(); ++i) {
            if (i > 0) w.Raw(name);
            w.Raw(r.signedIn[i]);
        }
    });
}

html::Component NavbarRenderedAnew() {
    return html::Component([](const context::Context& ctx, html::Writer& w) { bar(ctx, w, signedInName(ctx)); });
}

context::Context WithRegistration(const context::Context& parent) {
    return context::WithValue(parent, RegistrationKey, true);
}

// The presence of the value counts, not what it holds: a false stored under the key would count as
// registering too.
bool DuringRegistration(const context::Context& ctx) { return ctx.Value<bool>(RegistrationKey) != nullptr; }

}  // namespace nav
