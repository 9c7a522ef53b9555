#pragma once
// The document every full page is rendered in: head, client libraries, the toast and
// error-modal overlays driven by HX-Trigger, navigation bar, page content and footer.

#include <array>
#include <string>
#include <string_view>

#include "platform/html/html.hpp"

namespace layout {

// A client library pinned to one published build: its CDN address, the subresource
// integrity of that build (the npm package ships the same bytes; a test checks them), and
// the embedded copy served under /static/ when the site hosts its own assets.
struct Library {
    std::string_view CDN;
    std::string_view Integrity;
    std::string_view SelfHosted;
};

// Loaded in this order; the plugins have to register before Alpine starts.
inline constexpr Library kHTMX{"https://cdn.jsdelivr.net/npm/htmx.org@2.0.4/dist/htmx.min.js",
                               "sha384-HGfztofotfshcF7+8n44JQL2oJmowVChPTg48S+jvZoztPfvwD79OC/LTtG6dMp+",
                               "/static/vendor/htmx.min.js"};
inline constexpr Library kAlpinePersist{"https://cdn.jsdelivr.net/npm/@alpinejs/persist@3.17.5/dist/cdn.min.js",
                                        "sha384-wQUPtgVWygGHRobHJvRb7RggcyyXvTpDpB2OwTm2IycjV37YIv9UzhpzQqWwvPzz",
                                        "/static/vendor/alpinejs-persist.min.js"};
inline constexpr Library kAlpineFocus{"https://cdn.jsdelivr.net/npm/@alpinejs/focus@3.17.5/dist/cdn.min.js",
                                      "sha384-ysJcnHb6oCzqAGKdoTm+IqKqmPKgxHT+ApZCawkyWOJfMq15WvzW3RRmHl7tWpEY",
                                      "/static/vendor/alpinejs-focus.min.js"};
inline constexpr Library kAlpine{"https://cdn.jsdelivr.net/npm/alpinejs@3.17.5/dist/cdn.min.js",
                                 "sha384-FYLKjwG3aohNhNZoVG8sY/5ntunm+MqylL90Q+rT3OM7AwV9/BKFjk/RjoIpIgsI",
                                 "/static/vendor/alpinejs.min.js"};
inline constexpr std::array<const Library*, 4> kLibraries{&kHTMX, &kAlpinePersist, &kAlpineFocus, &kAlpine};

// The "Ubuntu Mono" web font: the font service's stylesheet (which loads the faces from
// kFontFilesHost), or the embedded stylesheets of the same four styles.
inline constexpr std::string_view kFontCDN =
    "https://fonts.googleapis.com/css2?family=Ubuntu+Mono:ital,wght@0,400;0,700;1,400;1,700&display=swap";
inline constexpr std::string_view kFontStylesHost = "https://fonts.googleapis.com";
inline constexpr std::string_view kFontFilesHost = "https://fonts.gstatic.com";
inline constexpr std::array<std::string_view, 4> kFontSelfHosted{
    "/static/vendor/ubuntu-mono/400.css", "/static/vendor/ubuntu-mono/700.css",
    "/static/vendor/ubuntu-mono/400-italic.css", "/static/vendor/ubuntu-mono/700-italic.css"};

// The address of an embedded file under /static/ with the start of its content digest in
// the query ("/static/css/output.css?v=1f2e..."), which the file server lets browsers keep
// for a year; an address of no embedded file comes back as it is.
std::string AssetURL(std::string_view path);

// An inline script carrying the request's Content-Security-Policy nonce, if it has one.
void InlineScript(const context::Context& ctx, html::Writer& w, std::string_view code);

// A whole HTML document titled `title` (escaped) around `child`.
html::Component Global(std::string title, html::Component child);
// The same document with its fixed parts rendered for the request; Global copies them rendered ahead.
html::Component GlobalRenderedAnew(std::string title, html::Component child);

// The <summary> of a "Details" disclosure, its hint saying whether a click expands or collapses.
void DetailsSummary(html::Writer& w);

// The blocking error modal opened by a "showErrorModal" trigger.
html::Component ErrorModal();
// The column of toasts shown for "showNotification" triggers.
html::Component ToastContainer();
// One toast card, rendered by ToastContainer's loop for each entry.
html::Component ToastNotification();

}  // namespace layout
