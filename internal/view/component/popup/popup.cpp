/*
 * Writes two small pieces of markup straight to the Writer, a stroke icon and an inline script,
 * passing path data and script code through Raw unescaped.
 */
#include "internal/view/component/popup/popup.hpp"

#include "pkg/contexts/contexts.hpp"

namespace popup {

void Icon(html::Writer& w, std::string_view paths, std::string_view classes, html::Attrs attrs) {
    w.Open("svg",
           {{"xmlns", "http://www.w3.org/2000/svg"},
            {"viewBox", "0 0 24 24"},
            {"fill", "none"},
            {"stroke", "currentColor"},
            {"stroke-width", "1.8"},
            {"stroke-linecap", "round"},
            {"stroke-linejoin", "round"},
            {"aria-hidden", "true"},
            {"class", classes}},
           attrs);
    w.Raw(paths);
    w.Close("svg");
}

void InlineScript(const context::Context& ctx, html::Writer& w, std::string_view code) {
    std::string_view nonce = contexts::CSPNonce(ctx);
    if (nonce.empty()) {
        w.Open("script");
    } else {
        w.Open("script", {{"nonce", nonce}});
    }
    // A closing script tag inside code would end the element early, so code must not contain one.
    w.Raw(code).Close("script");
}

}  // namespace popup
