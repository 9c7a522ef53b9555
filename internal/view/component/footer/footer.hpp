#pragma once
// The footer at the bottom of every page, with the colour-theme selector.

#include <string>
#include <vector>

#include "platform/html/html.hpp"

namespace footer {

struct FooterItem {
    std::string name;
    std::string href;
};

// The footer's links: About.
std::vector<FooterItem> getFooterItems();

html::Component Footer();
// The footer over the given links; Footer() uses getFooterItems().
html::Component footerWith(std::vector<FooterItem> items);

}  // namespace footer
