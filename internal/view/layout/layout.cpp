/*
 * Wraps a page's content in the whole HTML document: head, error modal, toasts, navigation bar,
 * content and footer, in that order. document() assembles it; markup that stays the same between
 * requests is rendered once into function statics and copied, with the request's script nonce put
 * in where a mark stood. The context decides the rest: asset settings, nonce, flash notice, and
 * whether the content goes out alone. In the browser the bodyData object holds the modal and the
 * toasts; Alpine expressions in the markup use its fields by name, so script and markup have to
 * change together.
 */
#include "internal/view/layout/layout.hpp"

#include <string>
#include <unordered_map>
#include <vector>

#include "internal/view/component/footer/footer.hpp"
#include "internal/view/component/nav/nav.hpp"
#include "internal/view/component/popup/popup.hpp"
#include "internal/view/layout/flash.hpp"
#include "pkg/contexts/contexts.hpp"
#include "pkg/embedfs/embedfs.hpp"

namespace layout {
namespace {

// Characters of the SHA-256 text put after ?v=. A file whose content changes gets a new digest and
// so a new address, and a browser does not reuse the copy it cached under the old one.
constexpr std::size_t kAssetDigits = 12;
constexpr std::string_view kDescription = "Velmora: a small community site you sign in to with your Discord account.";

// Page-wide client state: the toast stack and the error modal, fed by HX-Trigger headers.
constexpr std::string_view kBodyDataScript = R"js(
const bodyData = {
    errorModal: { show: false, code: 0, title: "", message: "", details: "" },
    toasts: [],
    toastIdCounter: 0,

    handleBeforeSwap(event) {
        const xhr = event.detail.xhr;
        if (!xhr) return;
        const status = xhr.status;
        const trigger = xhr.getResponseHeader("HX-Trigger");
        if (!trigger) return;
        let data;
        try {
            data = JSON.parse(trigger);
        } catch (e) {
            console.error("Failed to parse HX-Trigger:", e);
            return;
        }
        if (!data || typeof data !== "object") return;
        if ((status === 500 || status === 503) && data.showErrorModal) {
            const m = data.showErrorModal;
            this.errorModal = { show: true, code: m.code, title: m.title, message: m.message, details: m.details };
            event.detail.shouldSwap = false;
            return;
        }
        if (status >= 200 && status <= 299 && data.showNotification) {
            this.addToast(data.showNotification);
        }
    },

    // A failure without a trigger of its own still says so: a server error opens the modal,
    // a lost connection or a time-out shows a toast. The control that sent the request has
    // its own after-request handler to release it.
    handleResponseError(event) {
        const xhr = event.detail.xhr;
        if (!xhr || xhr.status < 500 || this.errorModal.show) return;
        this.errorModal = {
            show: true,
            code: xhr.status,
            title: xhr.statusText || "Server Error",
            message: "The server could not complete the request. Please try again.",
            details: "",
        };
    },
    handleSendError() {
        this.addToast({
            type: "warning",
            title: navigator.onLine ? "Connection problem" : "You are offline",
            message: "Could not reach the server. Check your connection and try again.",
        });
    },
    handleTimeout() {
        this.addToast({ type: "warning", title: "No answer", message: "The server took too long to answer. Please try again." });
    },

    addToast(notification) {
        this.toastIdCounter++;
        const toast = {
            id: this.toastIdCounter,
            type: notification.type,
            title: notification.title,
            message: notification.message,
            paused: false,
            hovered: false,
            focused: false,
            progress: 0,
        };
        this.toasts.push(toast);
        const lifetime = notification.type === "warning" ? 5000 : 3000;
        this.animateToastProgress(toast.id, lifetime);
    },

    animateToastProgress(toastId, duration) {
        if (!this.toasts.some((t) => t.id === toastId)) return;
        const start = performance.now();
        let pausedTotal = 0;
        let pauseStart = null;
        const step = (now) => {
            const toast = this.toasts.find((t) => t.id === toastId);
            if (!toast) return;
            if (toast.paused) {
                if (pauseStart === null) pauseStart = now;
                requestAnimationFrame(step);
                return;
            }
            if (pauseStart !== null) {
                pausedTotal += now - pauseStart;
                pauseStart = null;
            }
            const elapsed = now - start - pausedTotal;
            toast.progress = Math.min((elapsed / duration) * 100, 100);
            if (elapsed >= duration) {
                this.removeToast(toastId);
            } else {
                requestAnimationFrame(step);
            }
        };
        requestAnimationFrame(step);
    },

    // A toast is held while the pointer is on it or the keyboard is in it.
    holdToast(toast, reason, held) {
        toast[reason] = held;
        toast.paused = toast.hovered || toast.focused;
    },

    removeToast(id) {
        this.toasts = this.toasts.filter((t) => t.id !== id);
    },

    closeErrorModal() {
        this.errorModal.show = false;
    },
};
)js";

constexpr std::string_view kCopyScript = R"js(
function copyToClipboard(elementId, button) {
    const text = document.getElementById(elementId).innerText;
    navigator.clipboard.writeText(text).then(
        () => {
            const original = button.innerText;
            button.innerText = "Copied!";
            setTimeout(() => {
                button.innerText = original;
            }, 2000);
        },
        (err) => {
            console.error("Failed to copy:", err);
            button.innerText = "Failed";
        },
    );
}
)js";

// HTMX adds a small stylesheet of its own; it needs the nonce to pass the policy.
void htmxConfig(const context::Context& ctx, html::Writer& w) {
    std::string_view nonce = contexts::CSPNonce(ctx);
    // Without a nonce there is no tag at all. The two cases thus differ by more than a blank
    // value, so renderedOnce() needs a separate plain rendering and could not simply cut the mark
    // out.
    if (nonce.empty()) return;
    // The JSON is joined by hand, so the nonce may hold no quote or backslash. kNonceMark, being
    // letters, digits and hyphens, comes through the attribute's escaping unchanged and can be
    // found again.
    std::string value = "{\"inlineStyleNonce\":\"";
    value += nonce;
    value += "\"}";
    w.Void("meta", {{"name", "htmx-config"}, {"content", value}});
}

// Both addresses share one integrity value, so the self-hosted file has to match the CDN's byte
// for byte, or the browser refuses to run one of them. crossorigin is there for the CDN: integrity
// across origins can be checked only on a CORS response.
void library(const context::Context& ctx, html::Writer& w, const Library& lib, bool deferred) {
    std::string src = contexts::SelfHostedAssets(ctx) ? AssetURL(lib.SelfHosted) : std::string(lib.CDN);
    if (deferred) {
        w.Open("script", {{"defer"}, {"src", src}, {"integrity", lib.Integrity}, {"crossorigin", "anonymous"}});
    } else {
        w.Open("script", {{"src", src}, {"integrity", lib.Integrity}, {"crossorigin", "anonymous"}});
    }
    w.Close("script");
}

// The addresses of the embedded files, each with the start of its digest (see AssetURL).
const std::unordered_map<std::string, std::string>& versionedAssets() {
    // Built on first use and kept for the life of the process. If the embedded files cannot be
    // opened, the empty table is kept as well, and AssetURL() goes on returning plain addresses.
    static const std::unordered_map<std::string, std::string> table = [] {
        std::unordered_map<std::string, std::string> urls;
        auto fs = embedfs::GetEmbeddedFS();
        if (!fs) return urls;  // the start-up fails on this itself; plain addresses meanwhile
        for (const embedfs::Entry& e : (*fs)->GetTree().All()) {
            if (e.dir) continue;
            std::string url = "/static/" + std::string(e.path);
            // For an entry with the path js/theme.js the key is /static/js/theme.js, and the value
            // is the same address followed by ?v= and the first 12 characters of its digest.
            urls.emplace(url, url + "?v=" + std::string(e.sha256.substr(0, kAssetDigits)));
        }
        return urls;
    }();
    return table;
}

void headStart(const context::Context&, html::Writer& w) {
    // First, so the "dark" class is set before anything is painted.
    w.Open("script", {{"src", AssetURL("/static/js/theme.js")}}).Close("script");
    w.Void("meta", {{"charset", "UTF-8"}});
    w.Void("meta", {{"name", "viewport"}, {"content", "width=device-width, initial-scale=1"}});
}

// What follows the title: the same on every page but for the settings and the nonce.
void headRest(const context::Context& ctx, html::Writer& w) {
    // head() caches this part for each setting, so it may read just the two settings and the nonce
    // from the context; another request value read here would be frozen at the first rendering.
    w.Void("meta", {{"name", "description"}, {"content", kDescription}});
    w.Void("link", {{"rel", "icon"}, {"type", "image/x-icon"}, {"href", AssetURL("/static/favicon.ico")}});
    if (contexts::SelfHostedAssets(ctx)) {
        for (std::string_view css : kFontSelfHosted) w.Void("link", {{"rel", "stylesheet"}, {"href", AssetURL(css)}});
    } else {
        w.Void("link", {{"rel", "stylesheet"}, {"href", kFontCDN}});
    }
    w.Void("link", {{"rel", "stylesheet"}, {"href", AssetURL("/static/css/output.css")}});
    htmxConfig(ctx, w);
    // Loaded without defer, so that `htmx` exists when the inline logAll() call below runs during
    // parsing.
    library(ctx, w, kHTMX, false);
    // The plugins have to register before Alpine starts.
    library(ctx, w, kAlpinePersist, true);
    library(ctx, w, kAlpineFocus, true);
    library(ctx, w, kAlpine, true);
    if (contexts::HTMXLog(ctx)) InlineScript(ctx, w, "htmx.logAll();");
    // A top-level const of a classic script, so the body's x-data can name it. It exists before
    // Alpine starts, because deferred scripts run after the page has been parsed.
    InlineScript(ctx, w, kBodyDataScript);
}

html::Component renderedOnce(const html::Component& part, const context::Context& base = context::Background());

void head(const context::Context& ctx, html::Writer& w, std::string_view title) {
    // The parts around the title rendered once, for each setting they follow.
    static const std::string start =
        html::RenderString(context::Background(), html::Component(headStart)).value_or(std::string());
    // One rendering for each pair of settings: bit 0 of the index is self-hosted assets, bit 1 is
    // the HTMX log. Index 2, for instance, has CDN addresses with logging on. They are kept apart
    // because the settings change which tags are written, not merely a value in them.
    static const std::array<html::Component, 4> rests = [] {
        std::array<html::Component, 4> parts;
        for (int i = 0; i < 4; ++i) {
            auto settings = contexts::WithHTMXLog(contexts::WithSelfHostedAssets(context::Background(), (i & 1) != 0),
                                                  (i & 2) != 0);
            parts[i] = renderedOnce(html::Component(headRest), settings);
        }
        return parts;
    }();
    auto head = w.Elem("head");
    w.Raw(start);
    w.Element("title", {}, title);
    // The index has to use the same bits as the loop above: self-hosted with logging gives 1 | 2 =
    // 3. Write() then adds this request's nonce.
    rests[(contexts::SelfHostedAssets(ctx) ? 1 : 0) | (contexts::HTMXLog(ctx) ? 2 : 0)].Write(ctx, w);
}

// On a phone only the two newest are shown, so that the page stays readable.
constexpr std::string_view kToastColours =
    "{ 'max-sm:hidden': index < toasts.length - 2, "
    "'bg-dark-green border-green': toast.type === 'success', "
    "'bg-dark-yellow border-yellow': toast.type === 'warning', "
    "'bg-dark-blue border-blue': toast.type === 'info' }";
// The keys of such an object are classes, set while their expression is true. A toast whose type
// is not success, warning or info would get no colour here and no icon in ToastNotification().
constexpr std::string_view kToastText =
    "{ 'text-green': toast.type === 'success', 'text-yellow': toast.type === 'warning', "
    "'text-blue': toast.type === 'info' }";
constexpr std::string_view kToastFill =
    "{ 'bg-green': toast.type === 'success', 'bg-yellow': toast.type === 'warning', "
    "'bg-blue': toast.type === 'info' }";

}  // namespace

// The path is looked up exactly, with its leading /static/. One that is not in the table comes
// back unchanged, so a mistyped name still gives an address, just without ?v=.
std::string AssetURL(std::string_view path) {
    const auto& table = versionedAssets();
    auto it = table.find(std::string(path));
    return it == table.end() ? std::string(path) : it->second;
}

void InlineScript(const context::Context& ctx, html::Writer& w, std::string_view code) {
    popup::InlineScript(ctx, w, code);
}

void DetailsSummary(html::Writer& w) {
    auto summary = w.Elem("summary", {{"class", "cursor-pointer select-none px-4 py-2 font-bold text-subtext1"}});
    w.Text("Details ");
    // The hint follows the state; the enclosing <details> carries the "group" class.
    w.Element("span", {{"class", "text-xs font-normal text-subtext1 group-open:hidden"}}, "(click to expand)");
    w.Element("span", {{"class", "hidden text-xs font-normal text-subtext1 group-open:inline"}}, "(click to collapse)");
}

// Written hidden into the full page; the script fills errorModal and sets its show flag without
// fetching markup, so the modal can open when the server is what failed. The nonce of the copy
// script is the one thing it takes from the request, which lets document() cache it.
html::Component ErrorModal() {
    return html::Component([](const context::Context& ctx, html::Writer& w) {
        // x-show stands on both the layer and the card because each has its own transition: the
        // layer fades in while the card slides in 100 ms later. Both follow the same flag.
        auto layer = w.Elem("div", {{"class", "fixed inset-0 z-50 flex items-center justify-center p-4"},
                                    {"x-cloak"},
                                    {"x-show", "errorModal.show"},
                                    {"x-transition:enter", "transition ease-out duration-300"},
                                    {"x-transition:enter-start", "opacity-0"},
                                    {"x-transition:enter-end", "opacity-100"},
                                    {"x-transition:leave", "transition ease-in duration-200"},
                                    {"x-transition:leave-start", "opacity-100"},
                                    {"x-transition:leave-end", "opacity-0"}});
        // No click handler: a click beside the card must not dismiss the error.
        w.Raw("<div class=\"fixed inset-0 bg-crust/80\" aria-hidden=\"true\"></div>");
        {
            auto card = w.Elem("div", {{"class",
                                        "relative max-h-[90vh] w-full max-w-2xl overflow-y-auto rounded-xl border-2 "
                                        "border-dark-red bg-surface0 shadow-2xl"},
                                       {"role", "dialog"},
                                       {"aria-modal", "true"},
                                       {"aria-labelledby", "error-modal-title"},
                                       {"x-show", "errorModal.show"},
                                       // Focus moves in, stays in, and goes back to what had it;
                                       // the page behind is inert meanwhile.
                                       {"x-trap.inert.noscroll", "errorModal.show"},
                                       {"x-transition:enter", "transition ease-out duration-300 delay-100"},
                                       {"x-transition:enter-start", "translate-y-8 opacity-0"},
                                       {"x-transition:enter-end", "translate-y-0 opacity-100"},
                                       {"x-transition:leave", "transition ease-in duration-200"},
                                       {"x-transition:leave-start", "translate-y-0 opacity-100"},
                                       {"x-transition:leave-end", "translate-y-8 opacity-0"}});
            {
                auto header =
                    w.Elem("div", {{"class", "flex items-center gap-3 border-b-2 border-dark-red px-5 py-4"}});
                popup::Icon(w, popup::kIconWarning, "size-7 shrink-0 text-red");
                // Never empty, even before the first error fills it.
                w.Element("h2",
                          {{"id", "error-modal-title"},
                           {"class", "flex-1 text-lg font-bold text-red"},
                           {"x-text", "errorModal.code + ' - ' + errorModal.title"}},
                          "Error");
                auto close = w.Elem("button", {{"type", "button"},
                                               {"aria-label", "Close modal"},
                                               {"class",
                                                "rounded-md p-1 text-subtext1 transition hover:bg-surface1 "
                                                "hover:text-text"},
                                               {"@click", "closeErrorModal()"}});
                popup::Icon(w, popup::kIconX, "size-6");
            }
            auto body = w.Elem("div", {{"class", "space-y-4 px-5 py-5"}});
            w.Element("p", {{"class", "text-lg text-text"}, {"x-text", "errorModal.message"}}, "");
            auto details = w.Elem("details", {{"class", "group rounded-lg bg-mantle"}});
            { DetailsSummary(w); }
            auto inner = w.Elem("div", {{"class", "space-y-3 px-4 pb-4"}});
            // x-text sets plain text and does not parse markup, so details sent by the server show
            // as they are. The id has to match the one that the Copy button passes to
            // copyToClipboard().
            w.Element("pre",
                      {{"id", "error-modal-details"},
                       {"class",
                        "max-h-96 overflow-y-auto whitespace-pre-wrap break-all rounded-md bg-crust p-3 font-mono "
                        "text-xs text-subtext1"},
                       {"x-text", "errorModal.details"}},
                      "");
            w.Element(
                "button",
                {{"type", "button"},
                 {"title", "Copy to clipboard"},
                 {"class", "rounded-md bg-mauve px-4 py-1.5 text-sm font-bold text-base transition hover:bg-mauve/75"},
                 {"@click", "copyToClipboard('error-modal-details', $el)"}},
                "Copy");
        }
        InlineScript(ctx, w, kCopyScript);
    });
}

html::Component ToastNotification() {
    return html::Component([](const context::Context&, html::Writer& w) {
        // One card of the loop in ToastContainer(), which supplies `toast` and `index`. `shown`
        // starts false and turns true a tick later, since an enter transition runs on a change
        // from hidden to shown. Focus that moves within the card keeps `focused` true; leaving the
        // card releases it. With five toasts on a phone, index < 3 hides the first three and
        // leaves the last two.
        auto card =
            w.Elem("div", {{"class", "pointer-events-auto w-full overflow-hidden rounded-lg border-2 shadow-lg"},
                           // A notice, not an interruption: errors go to the modal.
                           {"role", "status"},
                           {":class", kToastColours},
                           {"x-data", "{ shown: false }"},
                           {"x-init", "$nextTick(() => shown = true)"},
                           {"x-show", "shown"},
                           {"x-transition:enter", "transition ease-out duration-300"},
                           {"x-transition:enter-start", "translate-x-full opacity-0"},
                           {"x-transition:enter-end", "translate-x-0 opacity-100"},
                           {"x-transition:leave", "transition ease-in duration-200"},
                           {"x-transition:leave-start", "translate-x-0 opacity-100"},
                           {"x-transition:leave-end", "translate-x-full opacity-0"},
                           // Kept while the pointer or the keyboard is on it.
                           {"@mouseenter", "holdToast(toast, 'hovered', true)"},
                           {"@mouseleave", "holdToast(toast, 'hovered', false)"},
                           {"@focusin", "holdToast(toast, 'focused', true)"},
                           {"@focusout", "holdToast(toast, 'focused', $el.contains($event.relatedTarget))"}});
        {
            auto row = w.Elem("div", {{"class", "flex items-start gap-3 p-4"}});
            {
                auto icon = w.Elem("div", {{"class", "shrink-0"}, {":class", kToastText}});
                popup::Icon(w, popup::kIconCheckCircle, "size-6", {{"x-show", "toast.type === 'success'"}});
                popup::Icon(w, popup::kIconWarning, "size-6", {{"x-show", "toast.type === 'warning'"}});
                popup::Icon(w, popup::kIconInfoCircle, "size-6", {{"x-show", "toast.type === 'info'"}});
            }
            {
                auto text = w.Elem("div", {{"class", "min-w-0 flex-1"}});
                w.Element("p", {{"class", "font-semibold text-text"}, {"x-text", "toast.title"}}, "");
                w.Element("p", {{"class", "mt-1 break-words text-sm text-text"}, {"x-text", "toast.message"}}, "");
            }
            // Removing the toast from the list also ends its animation: the next frame looks up
            // the id, finds nothing and asks for no further frame.
            auto close = w.Elem("button", {{"type", "button"},
                                           {"aria-label", "Close notification"},
                                           {"class", "shrink-0 rounded-md text-subtext1 transition hover:text-text"},
                                           {"@click", "removeToast(toast.id)"}});
            popup::Icon(w, popup::kIconX, "size-5");
        }
        // The bar fills as the toast ages. A warning lives 5000 ms: 3000 ms after it appeared,
        // with 1000 of them spent on hold, progress is 2000 / 5000, or 40 percent. At 100 percent
        // the script removes the toast.
        auto track = w.Elem("div", {{"class", "h-1 w-full bg-surface0"}});
        w.Open("div", {{"class", "h-full"}, {":class", kToastFill}, {":style", "{ width: toast.progress + '%' }"}})
            .Close("div");
    });
}

html::Component ToastContainer() {
    return html::Component([](const context::Context& ctx, html::Writer& w) {
        // Below the 16-unit bar, under the modal's level; only the cards take the pointer.
        auto column = w.Elem("div", {{"class",
                                      "pointer-events-none fixed top-20 right-5 left-5 z-40 flex flex-col gap-3 "
                                      "sm:left-auto sm:w-full sm:max-w-sm"},
                                     {"aria-live", "polite"}});
        // x-for needs a single root element in its template, which ToastNotification() gives. The
        // key is the counter's id, so removing one toast leaves the cards of the others in place
        // instead of reusing them for different toasts.
        auto loop = w.Elem("template", {{"x-for", "(toast, index) in toasts"}, {":key", "toast.id"}});
        ToastNotification().Write(ctx, w);
    });
}

std::string Flash(const context::Context& ctx) {
    const std::string* json = ctx.Value<std::string>(FlashKey);
    return json != nullptr ? *json : std::string();
}

// document() tests that the key is present, not what it holds, so storing false under it would not
// turn the page back into a full one.
context::Context AsFragment(const context::Context& parent) { return context::WithValue(parent, FragmentKey, true); }

// The text is parsed in the browser, so it has to be a JSON object with the type, title and
// message that addToast() reads. An empty string counts as no notice.
context::Context WithFlash(const context::Context& parent, std::string notificationJSON) {
    return context::WithValue(parent, FlashKey, std::move(notificationJSON));
}

constexpr std::string_view kBodyClasses = "bg-base text-text ubuntu-mono-regular overflow-x-hidden";
// A first visit has nothing stored and gets 'system'. The root element is dark when theme is
// 'dark', or when it is 'system' and systemDark is true; a stored 'light' stays light on a dark
// system.
constexpr std::string_view kRootData =
    "{ theme: localStorage.getItem('theme') || 'system', "
    "systemDark: window.matchMedia('(prefers-color-scheme: dark)').matches }";
// $watch runs on a change and not at the start, so the default 'system' is not stored by merely
// opening a page. The listener updates systemDark whatever the theme is, so switching back to
// 'system' gives the right colours at once.
constexpr std::string_view kRootInit =
    "$watch('theme', (value) => localStorage.setItem('theme', value)); "
    "window.matchMedia('(prefers-color-scheme: dark)').addEventListener('change', (e) => systemDark = e.matches)";
constexpr std::string_view kOfflineToast =
    "addToast({ type: 'warning', title: 'You are offline', message: 'Nothing you do here reaches the server until "
    "the connection returns.' })";
constexpr std::string_view kOnlineToast =
    "addToast({ type: 'info', title: 'Back online', message: 'The connection has returned.' })";
constexpr std::string_view kSkipLinkClasses =
    "sr-only rounded-md bg-mauve px-4 py-2 font-bold text-base focus:not-sr-only focus:fixed focus:top-2 "
    "focus:left-2 focus:z-[60]";

// What a visitor without scripts is missing, said once at the top of every page.
void noscriptNotice(html::Writer& w) {
    auto fallback = w.Elem("noscript");
    w.Element("p",
              {{"class", "mx-4 mt-4 rounded-lg border-2 border-yellow bg-dark-yellow px-4 py-3 text-text md:mx-0"}},
              "JavaScript is off. Signing in, registering and the pages work without it; notifications, the live "
              "username check and choosing a theme need it.");
}

namespace {

// Stands for the request's script nonce in a part rendered ahead of any request.
constexpr std::string_view kNonceMark = "velmora-nonce-mark-5c1e0b7a";

// A part that depends on nothing but the code, the settings in `base` and the request's script
// nonce is rendered once; later pages copy its bytes, with their own nonce where the mark stands.
html::Component renderedOnce(const html::Component& part, const context::Context& base) {
    auto plain = html::RenderString(base, part);
    auto marked = html::RenderString(contexts::WithCSPNonce(base, std::string(kNonceMark)), part);
    // If either rendering fails, the part itself is returned and is rendered for each page with
    // that page's own context.
    if (!plain || !marked) return part;
    std::vector<std::string> pieces;
    std::string_view rest = *marked;
    // Copies the text between the marks and skips the marks, so two marks give three pieces. The
    // pieces are strings of their own because `rest` only views `marked`, which is gone once the
    // function returns.
    for (auto at = rest.find(kNonceMark); at != std::string_view::npos; at = rest.find(kNonceMark)) {
        pieces.emplace_back(rest.substr(0, at));
        rest.remove_prefix(at + kNonceMark.size());
    }
    // Runs with or without marks, so there is at least one piece. ToastContainer() uses no nonce,
    // for example, and ends up as a single piece copied whole.
    pieces.emplace_back(rest);
    return html::Component(
        [plain = std::move(*plain), pieces = std::move(pieces)](const context::Context& ctx, html::Writer& w) {
            // The nonce is base64url, which needs no escaping in an attribute.
            std::string_view nonce = contexts::CSPNonce(ctx);
            if (nonce.empty()) {
                w.Raw(plain);
                return;
            }
            // The nonce goes before each piece but the first, so n pieces take n - 1 nonces, one
            // for each mark that was cut out.
            for (std::size_t i = 0; i < pieces.size(); ++i) {
                if (i > 0) w.Raw(nonce);
                w.Raw(pieces[i]);
            }
        });
}

}  // namespace

namespace {

// The fixed markup between the parts that vary.
void documentOpen(html::Writer& w) {
    // This function and the other ...Open functions below start their outer element with Open and
    // not Elem, because it has to stay open after they return; document() closes these elements at
    // the end.
    w.Raw("<!doctype html>");
    // "system" follows the operating system while the page is open, too.
    w.Open("html", {{"lang", "en"},
                    {"x-data", kRootData},
                    {"x-init", kRootInit},
                    {":class", "{ 'dark': theme === 'dark' || (theme === 'system' && systemDark) }"}});
}

// A notice carried over a redirect is shown as a toast once the page has loaded.
void bodyOpen(html::Writer& w, std::string_view flash) {
    // HTML lowers the case of attribute names, so htmx:beforeSwap could not be bound here; HTMX
    // also sends its events under kebab-case names, which are the ones used. For a failed response
    // before-swap comes ahead of response-error, so a modal filled from the response's own trigger
    // is already showing and handleResponseError() leaves it alone.
    const html::Attrs attrs{{"class", kBodyClasses},
                            {"x-data", "bodyData"},
                            {"@htmx:before-swap", "handleBeforeSwap($event)"},
                            {"@htmx:response-error", "handleResponseError($event)"},
                            {"@htmx:send-error", "handleSendError()"},
                            {"@htmx:timeout", "handleTimeout()"},
                            {"@offline.window", kOfflineToast},
                            {"@online.window", kOnlineToast},
                            {"@keydown.escape.window", "closeErrorModal()"}};
    if (flash.empty()) {
        w.Open("body", attrs);
    } else {
        // The JSON travels as attribute data and is parsed by the x-init expression, so it needs
        // no inline script and no nonce. Alpine sets up x-data on the same element first, which
        // makes addToast() available there.
        w.Open("body", attrs, {{"data-flash", flash}, {"x-init", "addToast(JSON.parse($el.dataset.flash))"}});
    }
    w.Element("a", {{"href", "#page-content"}, {"class", kSkipLinkClasses}}, "Skip to content");
}

void mainOpen(html::Writer& w) {
    w.Open("div", {{"id", "main-content"}, {"class", "flex flex-col h-screen justify-between"}});
}

void contentOpen(html::Writer& w) {
    // Focusable, so that the skip link moves the keyboard's place too.
    w.Open("main",
           {{"id", "page-content"}, {"tabindex", "-1"}, {"class", "mb-auto focus:outline-none md:px-5 md:pt-5"}});
    noscriptNotice(w);
}

// A fixed part's markup, rendered ahead of any request.
std::string fixedMarkup(void (*part)(html::Writer&)) {
    return html::RenderString(context::Background(),
                              html::Component([part](const context::Context&, html::Writer& w) { part(w); }))
        .value_or(std::string());
}

html::Component document(std::string title, html::Component child, bool fixedAhead) {
    // Function statics are built on the first call and shared by both values of fixedAhead. The
    // bar does not go through renderedOnce(), because it depends on the user; Navbar() has a cache
    // of its own.
    static const html::Component errorModal = renderedOnce(ErrorModal());
    static const html::Component toasts = renderedOnce(ToastContainer());
    static const html::Component pageFooter = renderedOnce(footer::Footer());
    static const html::Component navbar = nav::Navbar();
    static const std::string documentStart = fixedMarkup(documentOpen);
    static const std::string bodyStart = fixedMarkup([](html::Writer& w) { bodyOpen(w, {}); });
    static const std::string mainStart = fixedMarkup(mainOpen);
    static const std::string contentStart = fixedMarkup(contentOpen);
    return html::Component(
        [title = std::move(title), child = std::move(child), fixedAhead](const context::Context& ctx, html::Writer& w) {
            // Decided before the first tag is written, so a fragment holds nothing of the frame;
            // the title and a flash notice go unused then.
            if (ctx.Value<bool>(FragmentKey) != nullptr) return child.Write(ctx, w);
            auto fixed = [&](const std::string& ahead, void (*part)(html::Writer&)) {
                if (fixedAhead) {
                    w.Raw(ahead);
                } else {
                    part(w);
                }
            };
            fixed(documentStart, documentOpen);
            head(ctx, w, title);
            // A page with a notice cannot use the stored body tag, as the notice stands in that
            // tag's attributes. The copy in `flash` outlives the call to bodyOpen(), which takes
            // only a view of it.
            const std::string flash = Flash(ctx);
            if (flash.empty()) {
                fixed(bodyStart, [](html::Writer& out) { bodyOpen(out, {}); });
            } else {
                bodyOpen(w, flash);
            }
            // The modal and the toasts stand inside body, where their expressions find bodyData,
            // but outside the main-content wrapper, so the focus trap can shut off the page
            // without shutting off the modal.
            errorModal.Write(ctx, w);
            toasts.Write(ctx, w);
            fixed(mainStart, mainOpen);
            navbar.Write(ctx, w);
            fixed(contentStart, contentOpen);
            child.Write(ctx, w);
            // Closes in the reverse order of the opening calls above; the footer comes after main
            // but still inside the wrapper div.
            w.Close("main");
            pageFooter.Write(ctx, w);
            w.Close("div").Close("body").Close("html");
        });
}

}  // namespace

html::Component Global(std::string title, html::Component child) {
    return document(std::move(title), std::move(child), true);
}

// Differs from Global() in the fixed markup alone, which it writes by calling the functions; head,
// modal, toasts, footer and bar come from the same caches in both.
html::Component GlobalRenderedAnew(std::string title, html::Component child) {
    return document(std::move(title), std::move(child), false);
}

}  // namespace layout
