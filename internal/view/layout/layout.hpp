#pragma once
// The document every full page is rendered in: head, client libraries, the toast and
// error-modal overlays driven by HX-Trigger, navigation bar, page content and footer.

#include <string>
#include <string_view>

#include "platform/html/html.hpp"

namespace layout {

// The client libraries, loaded in this order. Tests that run without internet answer these
// addresses from the npm copies of the same releases.
inline constexpr std::string_view kHTMXURL = "https://cdn.jsdelivr.net/npm/htmx.org@2.0.4/dist/htmx.min.js";
// Subresource integrity of that published build.
inline constexpr std::string_view kHTMXIntegrity =
    "sha384-HGfztofotfshcF7+8n44JQL2oJmowVChPTg48S+jvZoztPfvwD79OC/LTtG6dMp+";
inline constexpr std::string_view kAlpinePersistURL =
    "https://cdn.jsdelivr.net/npm/@alpinejs/persist@3.x.x/dist/cdn.min.js";
inline constexpr std::string_view kAlpineURL = "https://cdn.jsdelivr.net/npm/alpinejs@3.x.x/dist/cdn.min.js";

// A whole HTML document titled `title` (escaped) around `child`.
html::Component Global(std::string title, html::Component child);

// The blocking error modal opened by a "showErrorModal" trigger.
html::Component ErrorModal();
// The column of toasts shown for "showNotification" triggers.
html::Component ToastContainer();
// One toast card, rendered by ToastContainer's loop for each entry.
html::Component ToastNotification();

}  // namespace layout
