#pragma once
// Pieces shared by the overlays (toasts, error modal, menus) and the page chrome: stroke
// icons and inline scripts.

#include <string_view>

#include "platform/context/context.hpp"
#include "platform/html/html.hpp"

namespace popup {

// Path data of 24x24 stroke icons.
inline constexpr std::string_view kIconX = R"(<path d="M6 18 18 6M6 6l12 12"/>)";
inline constexpr std::string_view kIconWarning =
    R"(<path d="M12 9v3.75m-9.303 3.376c-.866 1.5.217 3.374 1.948 3.374h14.71c1.73 0 2.813-1.874 1.948-3.374L13.949 3.378c-.866-1.5-3.032-1.5-3.898 0L2.697 16.126ZM12 15.75h.007v.008H12v-.008Z"/>)";
inline constexpr std::string_view kIconCheckCircle =
    R"(<path d="M9 12.75 11.25 15 15 9.75M21 12a9 9 0 1 1-18 0 9 9 0 0 1 18 0Z"/>)";
inline constexpr std::string_view kIconInfoCircle =
    R"(<path d="m11.25 11.25.041-.02a.75.75 0 0 1 1.063.852l-.708 2.836a.75.75 0 0 0 1.063.853l.041-.021M21 12a9 9 0 1 1-18 0 9 9 0 0 1 18 0Zm-9-3.75h.008v.008H12V8.25Z"/>)";
inline constexpr std::string_view kIconMenu = R"(<path d="M3.75 6.75h16.5M3.75 12h16.5m-16.5 5.25h16.5"/>)";
inline constexpr std::string_view kIconChevronUp = R"(<path d="m4.5 15.75 7.5-7.5 7.5 7.5"/>)";
inline constexpr std::string_view kIconUser =
    R"(<path d="M15.75 6a3.75 3.75 0 1 1-7.5 0 3.75 3.75 0 0 1 7.5 0ZM4.501 20.118a7.5 7.5 0 0 1 14.998 0A17.933 17.933 0 0 1 12 21.75c-2.676 0-5.216-.584-7.499-1.632Z"/>)";
inline constexpr std::string_view kIconChevronDown = R"(<path d="m19.5 8.25-7.5 7.5-7.5-7.5"/>)";

// Writes a decorative (aria-hidden) icon with the given classes and extra attributes.
void Icon(html::Writer& w, std::string_view paths, std::string_view classes, html::Attrs attrs = {});

// An inline script carrying the request's Content-Security-Policy nonce, if it has one:
// the page's policy lets no other inline code run.
void InlineScript(const context::Context& ctx, html::Writer& w, std::string_view code);

}  // namespace popup
