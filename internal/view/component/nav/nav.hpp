#pragma once
// The navigation bar at the top of every page.

#include <string>
#include <vector>

#include "pkg/contexts/contexts.hpp"
#include "platform/html/html.hpp"

namespace nav {

struct NavItem {
    std::string name;
    std::string href;
};
struct ProfileItem {
    std::string name;
    std::string href;
};

// The site sections; none yet.
std::vector<NavItem> getNavItems();
// The signed-in user's menu links: Profile, Account.
std::vector<ProfileItem> getProfileItems();

// The whole bar: site name, sections, and the login button or the profile menu of the
// user that db::CurrentUser finds in the request context.
html::Component Navbar();

// Marks a page as the registration form, on which the bar offers no "Login".
context::Context WithRegistration(const context::Context& parent);
bool DuringRegistration(const context::Context& ctx);
inline const contexts::Key RegistrationKey{"during-registration"};

// Parts of the bar, exposed for tests.
html::Component navLeft(std::vector<NavItem> items);
html::Component navRight();
html::Component sideNav(std::vector<NavItem> items);
// The bar rendered for the request from the start; Navbar copies it rendered ahead.
html::Component NavbarRenderedAnew();

}  // namespace nav
