#pragma once
// A notice carried over a redirect: the handler of the page the browser is sent to
// puts it into the request context, and the layout shows it as a toast once loaded.

#include <string>

#include "pkg/contexts/contexts.hpp"

namespace layout {

// Holds a std::string: the JSON payload of a "showNotification" event.
inline const contexts::Key FlashKey{"flash"};

// Set for an HTMX request of a page (not a boosted one): Global then writes the page's
// content alone, which HTMX swaps into the page it already has.
inline const contexts::Key FragmentKey{"fragment"};
context::Context AsFragment(const context::Context& parent);

// The toast's JSON, or "" when there is none.
std::string Flash(const context::Context& ctx);
context::Context WithFlash(const context::Context& parent, std::string notificationJSON);

}  // namespace layout
