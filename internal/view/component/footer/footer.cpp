/*
 * Builds the site footer as a component that writes its markup when rendered: a back-to-top link,
 * the brand text beside a list of links, and the theme selector with its script. Elements are
 * opened with Elem and stay open as long as the returned variable lives, so the C++ blocks mirror
 * the nesting of the HTML. Alpine fills the selector in the browser, calling the script's
 * displayThemeName for the option texts.
 */
#include "internal/view/component/footer/footer.hpp"

#include "internal/view/component/popup/popup.hpp"

namespace footer {
namespace {

// Option texts of the theme selector; an unknown value shows nothing.
constexpr std::string_view kThemeScript = R"js(
function displayThemeName(value) {
    switch (value) {
        case "dark":
            return "Dark (Mocha)";
        case "light":
            return "Light (Latte)";
        case "system":
            return "System";
        default:
            return "";
    }
}
)js";

}  // namespace

std::vector<FooterItem> getFooterItems() {
    return {
        {"About", "/about"},
    };
}

html::Component Footer() { return footerWith(getFooterItems()); }

// The list is moved into the component, which therefore does not depend on the caller's vector
// when it is rendered later. Rendering only reads it, so the same component can be rendered again.
html::Component footerWith(std::vector<FooterItem> items) {
    return html::Component([items = std::move(items)](const context::Context& ctx, html::Writer& w) {
        auto footer = w.Elem("footer", {{"class", "mt-10 bg-mantle"}});
        auto block = w.Elem("div", {{"class", "relative mx-auto max-w-screen-xl px-4 py-10 sm:px-6 lg:px-8 lg:pt-14"}});
        {
            auto corner = w.Elem("div", {{"class", "absolute end-4 top-4 sm:end-6 sm:top-6 lg:end-8 lg:top-8"}});
            // The link needs an element with the id main-content elsewhere in the page; the footer
            // does not write one.
            auto top = w.Elem("a", {{"href", "#main-content"},
                                    {"class",
                                     "inline-block rounded-full bg-teal p-2 text-ink shadow-sm transition "
                                     "hover:opacity-90 sm:p-3 lg:p-4"}});
            // The link shows only an icon, so this hidden text gives it a name for screen readers.
            w.Element("span", {{"class", "sr-only"}}, "Back to top");
            popup::Icon(w, popup::kIconChevronUp, "size-5");
        }
        {
            auto row = w.Elem("div", {{"class", "lg:flex lg:items-end lg:justify-between"}});
            {
                auto brand = w.Elem("div");
                w.Element("div", {{"class", "text-center text-2xl font-bold lg:text-left"}}, "Velmora");
                w.Element("p",
                          {{"class", "mx-auto mt-4 max-w-md text-center leading-relaxed text-subtext1 lg:text-left"}},
                          "placeholder text");
            }
            auto links = w.Elem(
                "ul",
                {{"class", "mt-8 flex flex-wrap justify-center gap-6 md:gap-8 lg:mt-0 lg:justify-end lg:gap-12"}});
            for (const FooterItem& item : items) {
                auto li = w.Elem("li");
                w.Element("a", {{"href", item.href}, {"class", "text-text transition hover:text-subtext1"}}, item.name);
            }
        }
        {
            auto row =
                w.Elem("div", {{"class", "mt-8 flex flex-col items-center gap-4 lg:flex-row lg:justify-between"}});
            w.Element("p", {{"class", "text-center text-sm text-subtext1"}}, "by Quillmere | placeholder text");
            // Its options come from the script: without it there is nothing to choose.
            auto theme = w.Elem("div", {{"class", "flex items-center gap-2"}, {"x-cloak"}});
            // The for value must stay equal to the select's id below, or the label no longer names
            // the control.
            w.Element("label", {{"for", "theme-select"}, {"class", "sr-only text-sm text-subtext1 lg:not-sr-only"}},
                      "Theme");
            // Nothing in the footer declares theme, so an enclosing Alpine scope has to provide
            // it; x-model then reads and writes it there.
            auto select = w.Elem("select", {{"name", "ThemeSelect"},
                                            {"id", "theme-select"},
                                            {"x-model", "theme"},
                                            {"class",
                                             "rounded-lg border-2 border-overlay2 bg-base px-3 py-1.5 text-sm "
                                             "text-text focus:border-blue focus:outline-none "
                                             "focus-visible:ring-2 focus-visible:ring-blue"}});
            // These values must match the cases of displayThemeName: "dark" shows as "Dark
            // (Mocha)", while a value added only here would give a blank option.
            auto loop = w.Elem("template", {{"x-for", "value in ['dark', 'light', 'system']"}, {":key", "value"}});
            w.Element("option",
                      {{":value", "value"}, {":selected", "value === theme"}, {"x-text", "displayThemeName(value)"}},
                      "");
        }
        // The footer and its inner block are still open here, so the script is written inside
        // them, after the select.
        popup::InlineScript(ctx, w, kThemeScript);
    });
}

}  // namespace footer
