#pragma once
// Form controls in the site's style: labelled fields, selects and buttons.

#include <span>
#include <string_view>

#include "platform/html/html.hpp"

namespace form {

// Classes of a text field; callers add their border colour.
inline constexpr std::string_view kFieldClasses =
    "block w-full rounded-lg border-2 bg-base px-3 py-2 text-text placeholder:text-subtext0 "
    "transition-colors focus:outline-none focus-visible:ring-2 focus-visible:ring-blue focus-visible:ring-offset-2 "
    "focus-visible:ring-offset-base";
// Classes of a full-width green submit button.
inline constexpr std::string_view kSubmitClasses =
    "w-full rounded-lg bg-green px-4 py-2 text-lg font-bold text-ink shadow transition "
    "hover:opacity-90 focus:outline-none focus-visible:ring-2 focus-visible:ring-blue "
    "disabled:cursor-not-allowed disabled:bg-surface1 disabled:text-subtext1 disabled:shadow-none "
    "disabled:hover:opacity-100";

struct Option {
    std::string_view value;
    std::string_view text;
};

// <label for=id>text</label>
void Label(html::Writer& w, std::string_view forID, std::string_view text);
// A labelled text field whose name and id are `name`.
void TextField(html::Writer& w, std::string_view name, std::string_view label, std::string_view placeholder);
// A labelled select whose name and id are `name`, with the options in order.
void Select(html::Writer& w, std::string_view name, std::string_view label, std::span<const Option> options);
// A full-width submit button.
void SubmitButton(html::Writer& w, std::string_view text);

}  // namespace form
