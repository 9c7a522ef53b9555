/*
 * Writes labelled form controls straight into the caller's Writer, in the order of the calls. The
 * fields use one name as label target, id and form name, so a name may occur only once in a page.
 */
#include "internal/view/component/form/form.hpp"

#include <string>

namespace form {
namespace {
constexpr std::string_view kLabelClasses = "mb-1 block text-sm font-bold text-subtext1";
// The same classes as kFieldClasses plus border colours for the resting and focused states, which
// the shared constant leaves to its callers.
constexpr std::string_view kPlainField =
    "block w-full rounded-lg border-2 border-overlay2 bg-base px-3 py-2 text-text placeholder:text-subtext0 "
    "transition-colors focus:border-blue focus:outline-none focus-visible:ring-2 focus-visible:ring-blue "
    "focus-visible:ring-offset-2 focus-visible:ring-offset-base";
}  // namespace

void Label(html::Writer& w, std::string_view forID, std::string_view text) {
    w.Element("label", {{"for", forID}, {"class", kLabelClasses}}, text);
}

void TextField(html::Writer& w, std::string_view name, std::string_view label, std::string_view placeholder) {
    auto group = w.Elem("div");
    Label(w, name, label);
    w.Void("input",
           {{"type", "text"}, {"id", name}, {"name", name}, {"placeholder", placeholder}, {"class", kPlainField}});
}

void Select(html::Writer& w, std::string_view name, std::string_view label, std::span<const Option> options) {
    auto group = w.Elem("div");
    Label(w, name, label);
    // The select stays open until the function returns, so the options land inside it; an empty
    // span gives an empty select.
    auto select = w.Elem("select", {{"id", name}, {"name", name}, {"class", kPlainField}});
    for (const Option& o : options) w.Element("option", {{"value", o.value}}, o.text);
}

void SubmitButton(html::Writer& w, std::string_view text) {
    w.Element("button", {{"type", "submit"}, {"class", kSubmitClasses}}, text);
}

}  // namespace form
