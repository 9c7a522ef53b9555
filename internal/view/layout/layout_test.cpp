/*
 * Checks the rendered page shell mostly as text: each test renders a component to a string, with a
 * context that sets nonce, flash, hosting or logging, then searches the markup for fixed pieces.
 * Small helpers do the rendering, counting and ordered searching. Two tests go further: one hashes
 * the installed npm builds and compares them with the pinned integrity values, the other drives a
 * writer whose sink fails. No browser runs, so the scripts are matched as text and not executed,
 * and a change of wording or spacing in the markup can fail a test.
 */
#include "internal/view/layout/layout.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "internal/view/layout/flash.hpp"
#include "pkg/contexts/contexts.hpp"

namespace {

// A failed render is recorded but does not stop the test: the caller gets an empty string, so its
// searches for wanted text fail as well. Without a context argument the page is rendered with no
// nonce, flash or flags set.
std::string render(const html::Component& c, const context::Context& ctx = context::Background()) {
    auto out = html::RenderString(ctx, c);
    EXPECT_TRUE(out.has_value());
    return out.value_or("");
}

// Written raw, so a test can look for these exact bytes and know where the page content was
// placed.
html::Component marker() {
    return html::Component([](const context::Context&, html::Writer& w) { w.Raw("<p id=\"child\">child</p>"); });
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa". The tags counted in these tests cannot overlap themselves.
std::size_t count(const std::string& s, std::string_view what) {
    std::size_t n = 0;
    for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
}

// Asserts that every piece occurs, in this order.
void expectInOrder(const std::string& html, std::initializer_list<std::string_view> pieces) {
    // The cursor moves past each match, so two pieces can never share characters and a repeated
    // piece needs a second occurrence. Other text may stand between pieces. The ASSERT leaves only
    // this helper; the calling test goes on.
    std::size_t at = 0;
    for (std::string_view p : pieces) {
        auto found = html.find(p, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << p;
        at = found + p.size();
    }
}

TEST(Layout, DocumentOrder) {
    auto html = render(layout::Global("Home", marker()));
    ASSERT_TRUE(html.starts_with("<!doctype html><html lang=\"en\" x-data="));
    // Some pieces are views into strings built by concatenation. Those temporaries live until this
    // call ends, so the list must stay inside the call; kept in a variable, the views would
    // dangle. The order matters in the browser too: htmx has no defer and is ready for inline
    // scripts after it, while the deferred Alpine builds run after parsing, when bodyData exists.
    expectInOrder(
        html, {
                  "<head><script src=\"" + layout::AssetURL("/static/js/theme.js") + "\"></script>",
                  "<meta charset=\"UTF-8\">",
                  "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">",
                  "<title>Home</title>",
                  "<meta name=\"description\" content=\"",
                  "<link rel=\"icon\" type=\"image/x-icon\" href=\"" + layout::AssetURL("/static/favicon.ico") + "\">",
                  "<link rel=\"stylesheet\" href=\"https://fonts.googleapis.com/css2?family=Ubuntu+Mono",
                  "<link rel=\"stylesheet\" href=\"" + layout::AssetURL("/static/css/output.css") + "\">",
                  "<script src=\"https://cdn.jsdelivr.net/npm/htmx.org@2.0.4/dist/htmx.min.js\" "
                  "integrity=\"sha384-",
                  "crossorigin=\"anonymous\"></script>",
                  "<script defer src=\"https://cdn.jsdelivr.net/npm/@alpinejs/persist@3.17.5/dist/cdn.min.js\" "
                  "integrity=\"sha384-",
                  "<script defer src=\"https://cdn.jsdelivr.net/npm/@alpinejs/focus@3.17.5/dist/cdn.min.js\" "
                  "integrity=\"sha384-",
                  "<script defer src=\"https://cdn.jsdelivr.net/npm/alpinejs@3.17.5/dist/cdn.min.js\" "
                  "integrity=\"sha384-",
                  "const bodyData = {",
                  "</script></head>",
                  "<body class=\"bg-base text-text ubuntu-mono-regular overflow-x-hidden\" "
                  "x-data=\"bodyData\" @htmx:before-swap=\"handleBeforeSwap($event)\" "
                  "@htmx:response-error=\"handleResponseError($event)\" @htmx:send-error=\"handleSendError()\" "
                  "@htmx:timeout=\"handleTimeout()\"",
                  "@keydown.escape.window=\"closeErrorModal()\">",
                  // The skip link first, so that it is the first stop of the keyboard.
                  "<a href=\"#page-content\"",
                  ">Skip to content</a>",
                  "id=\"error-modal-title\"",
                  "function copyToClipboard(elementId, button)",
                  "<template x-for=\"(toast, index) in toasts\" :key=\"toast.id\">",
                  "<div id=\"main-content\" class=\"flex flex-col h-screen justify-between\">",
                  "<header",
                  "<main id=\"page-content\" tabindex=\"-1\"",
                  "<noscript>",
                  "JavaScript is off.",
                  "</noscript><p id=\"child\">child</p></main>",
                  "<footer",
                  "</footer></div></body></html>",
              });
    // The ordered search allows extra text after its last piece; this makes sure nothing follows
    // the closing tag.
    EXPECT_TRUE(html.ends_with("</footer></div></body></html>"));
    // Only the theme script comes before the charset.
    EXPECT_EQ(count(html.substr(0, html.find("<meta charset")), "<script"), 1u);
    // The root's theme state, its write-back and the class binding.
    EXPECT_NE(html.find("x-data=\"{ theme: localStorage.getItem(&#39;theme&#39;) || &#39;system&#39;, systemDark:"),
              std::string::npos);
    // "system" follows a change of the operating system's choice while the page is open.
    EXPECT_NE(html.find("addEventListener(&#39;change&#39;, (e) =&gt; systemDark = e.matches)"), std::string::npos);
    // The script sits in an attribute value, so its quotes appear as &#39; and must be searched
    // for in that form.
    EXPECT_NE(html.find("localStorage.setItem(&#39;theme&#39;, value)"), std::string::npos);
    EXPECT_NE(html.find("(prefers-color-scheme: dark)"), std::string::npos);
}

// The parts copied rendered ahead are those the request would have rendered, in every setting.
TEST(Layout, CopiedPartsAreThoseRenderedForTheRequest) {
    // Each case is derived from this one context, so a setting of one case does not reach the
    // next. The flash title holds markup characters, which makes a difference in escaping between
    // the two renderings show up.
    const auto base = context::Background();
    const std::vector<std::pair<std::string, context::Context>> cases = {
        {"plain", base},
        {"nonce", contexts::WithCSPNonce(base, "n0nce-AbC_123")},
        {"flash", layout::WithFlash(contexts::WithCSPNonce(base, "n0nce"), R"({"type":"info","title":"<hi>"})")},
        {"self-hosted, log", contexts::WithHTMXLog(contexts::WithSelfHostedAssets(base, true), true)},
        {"fragment", layout::AsFragment(base)},
    };
    for (const auto& [name, ctx] : cases) {
        // The whole documents are compared, child included, so one differing byte anywhere fails
        // the case. The child is built anew for each side.
        EXPECT_EQ(render(layout::Global("A & B", marker()), ctx),
                  render(layout::GlobalRenderedAnew("A & B", marker()), ctx))
            << name;
    }
}

TEST(Layout, HTMXLogScriptOnlyWithTheFlag) {
    auto bg = context::Background();
    struct Case {
        const char* name;
        context::Context ctx;
        std::size_t want;
    } cases[] = {
        {"absent", bg, 0},
        {"false", contexts::WithHTMXLog(bg, false), 0},
        {"true", contexts::WithHTMXLog(bg, true), 1},
    };
    for (const auto& c : cases) {
        auto html = render(layout::Global("t", {}), c.ctx);
        EXPECT_EQ(count(html, "htmx.logAll();"), c.want) << c.name;
        // The order is checked only where the script is expected; in the other cases the search
        // would fail for want of the script. It has to follow the htmx library, since it calls
        // into it as soon as it is parsed.
        if (c.want == 1) {
            expectInOrder(html, {"alpinejs@3.17.5/dist/cdn.min.js\"", "<script>htmx.logAll();</script>",
                                 "<script>\nconst bodyData"});
        }
    }
}

TEST(Layout, TitleIsEscaped) {
    // The title tries to close its own element and start a script, and also holds quotes and an
    // ampersand, so each kind of character that needs escaping is present.
    auto html = render(layout::Global("</title><script>alert('x')</script> & co", {}));
    EXPECT_NE(html.find("<title>&lt;/title&gt;&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; co</title>"),
              std::string::npos);
    // Looks through the whole document, so an unescaped copy of the title outside the title
    // element would be caught too.
    EXPECT_EQ(html.find("<script>alert"), std::string::npos);
}

// Binary mode keeps the bytes as they are on disk, which the digest depends on. A file that cannot
// be opened gives an empty string, so callers have to check for that.
std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Builds the value in the form of an integrity attribute. A SHA-384 digest is 48 bytes, which
// base64 turns into 64 characters without padding, plus a terminating NUL that EncodeBlock writes
// but does not count. That fits the 128-byte buffer and gives 7 + 64 = 71 characters with the
// prefix.
std::string sha384Integrity(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), md, &len, EVP_sha384(), nullptr), 1);
    unsigned char b64[128];
    int n = EVP_EncodeBlock(b64, md, static_cast<int>(len));
    return "sha384-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n));
}

// The integrity values must be those of the published builds, which the npm packages
// ship; the versions in the addresses must be the packages' versions.
TEST(Layout, IntegrityMatchesThePublishedBuilds) {
    // Relative to the working directory, so the test must be started three levels below the folder
    // that holds node_modules; from elsewhere it is skipped, not failed.
    const std::filesystem::path modules = "../../../node_modules";
    if (!std::filesystem::exists(modules)) GTEST_SKIP() << "npm packages not installed";
    struct Case {
        const layout::Library& lib;
        const char* file;
        // A null version skips the search for a version string in that build; its digest is still
        // compared.
        const char* version;
    } cases[] = {
        {layout::kHTMX, "htmx.org/dist/htmx.min.js", "version:\"2.0.4\""},
        {layout::kAlpinePersist, "@alpinejs/persist/dist/cdn.min.js", nullptr},
        {layout::kAlpineFocus, "@alpinejs/focus/dist/cdn.min.js", nullptr},
        {layout::kAlpine, "alpinejs/dist/cdn.min.js", "version:\"3.17.5\""},
    };
    for (const auto& c : cases) {
        std::string data = readFile(modules / c.file);
        // Stops here because an empty file still has a valid digest, and the mismatch that
        // followed would hide the real cause.
        ASSERT_FALSE(data.empty()) << c.file;
        if (c.version) {
            EXPECT_NE(data.find(c.version), std::string::npos) << c.file;
        }
        std::string want = sha384Integrity(data);
        EXPECT_EQ(c.lib.Integrity, want) << c.file;
        // The same integrity must appear with both addresses, as the embedded copy has the same
        // bytes as the published one. The attribute must directly follow src, so the value is tied
        // to its own library and not merely present somewhere.
        for (bool self : {false, true}) {
            auto ctx = contexts::WithSelfHostedAssets(context::Background(), self);
            auto html = render(layout::Global("t", {}), ctx);
            std::string src = self ? layout::AssetURL(c.lib.SelfHosted) : std::string(c.lib.CDN);
            EXPECT_NE(html.find("src=\"" + src + "\" integrity=\"" + want + "\""), std::string::npos) << src;
        }
    }
    // Both Alpine packages at the one version the addresses name.
    for (const char* pkg : {"alpinejs/package.json", "@alpinejs/persist/package.json"}) {
        // A missing package.json reads as empty and therefore fails here as well.
        EXPECT_NE(readFile(modules / pkg).find("\"version\": \"3.17.5\""), std::string::npos) << pkg;
    }
}

// Self-hosted pages ask nothing of another host; inline scripts carry the request's nonce.
TEST(Layout, SelfHostedAssetsAndNonce) {
    // Each page its own nonce, also in the parts rendered ahead of any request.
    for (const char* nonce : {"abc", "xyz"}) {
        auto ctx = contexts::WithCSPNonce(contexts::WithSelfHostedAssets(context::Background(), true), nonce);
        // Logging is switched on so that the optional script is on the page and its nonce is
        // checked with the others.
        ctx = contexts::WithHTMXLog(ctx, true);
        auto html = render(layout::Global("t", {}), ctx);
        EXPECT_EQ(html.find("https://"), std::string::npos);
        EXPECT_NE(html.find("<link rel=\"stylesheet\" href=\"/static/vendor/ubuntu-mono/400.css?v="),
                  std::string::npos);
        // Every address of a site file carries its digest, so browsers may keep it for good.
        for (auto at = html.find("\"/static/"); at != std::string::npos; at = html.find("\"/static/", at + 1)) {
            // The match begins at the opening quote, so the search for the closing one starts a
            // character later; otherwise it would find the same quote and cut out nothing.
            auto end = html.find('"', at + 1);
            EXPECT_NE(html.substr(at, end - at).find("?v="), std::string::npos) << html.substr(at, end - at);
        }
        // htmx.logAll, bodyData, the modal's copy helper and the footer's theme names.
        EXPECT_EQ(count(html, "<script nonce=\"" + std::string(nonce) + "\">"), 4u) << nonce;
        // The same total with and without the value means no script carries a different nonce,
        // such as one left in a part rendered for another page. The next check rules out scripts
        // with none.
        EXPECT_EQ(count(html, "<script nonce="), 4u) << nonce;
        EXPECT_EQ(count(html, "<script>"), 0u);
        EXPECT_NE(html.find("<meta name=\"htmx-config\" content=\"{&#34;inlineStyleNonce&#34;:&#34;" +
                            std::string(nonce) + "&#34;}\">"),
                  std::string::npos);
    }
    // Without a nonce (no policy in front), plain inline scripts.
    auto plain = render(layout::Global("t", {}), contexts::WithHTMXLog(context::Background(), true));
    EXPECT_EQ(count(plain, "nonce"), 0u);
    // The same four scripts as above, logging included, now with bare tags.
    EXPECT_EQ(count(plain, "<script>"), 4u);
}

TEST(Layout, OverlaysCarryTheirStateAndTexts) {
    auto modal = render(layout::ErrorModal());
    // Each text is looked up on its own, so order does not matter here and one missing text does
    // not hide the next.
    for (std::string_view want : {
             "x-cloak x-show=\"errorModal.show\"",
             "duration-300",
             "duration-200",
             "z-50",
             "bg-crust/80",
             "role=\"dialog\" aria-modal=\"true\" aria-labelledby=\"error-modal-title\"",
             "x-text=\"errorModal.code + &#39; - &#39; + errorModal.title\"",
             "aria-label=\"Close modal\"",
             "@click=\"closeErrorModal()\"",
             "x-text=\"errorModal.message\"",
             "Details <span",
             "(click to expand)",
             "<pre id=\"error-modal-details\"",
             "x-text=\"errorModal.details\"",
             "title=\"Copy to clipboard\"",
             "@click=\"copyToClipboard(&#39;error-modal-details&#39;, $el)\"",
             ">Copy</button>",
             "\"Copied!\"",
             "2000",
             "\"Failed to copy:\"",
             "\"Failed\"",
         }) {
        EXPECT_NE(modal.find(want), std::string::npos) << want;
    }
    // The backdrop must not close the modal.
    auto backdrop = modal.substr(modal.find("bg-crust/80"), 80);
    // Only the 80 characters from the class name on are searched, which keeps the close button's
    // own click handler, further along in the modal, out of the check.
    EXPECT_EQ(backdrop.find("@click"), std::string::npos);

    // Attribute values are escaped, so < in an expression is searched for as &lt;. The
    // max-sm:hidden rule leaves the last two toasts on small screens: with five toasts, indexes 0
    // to 2 are below 5 - 2 and are hidden.
    auto toasts = render(layout::ToastContainer());
    for (std::string_view want : {
             "fixed top-20 right-5",
             "z-40",
             "gap-3",
             "max-w-sm",
             "pointer-events-none",
             "role=\"status\"",
             "@mouseenter=\"holdToast(toast, &#39;hovered&#39;, true)\"",
             "@focusin=\"holdToast(toast, &#39;focused&#39;, true)\"",
             "&#39;max-sm:hidden&#39;: index &lt; toasts.length - 2",
             "&#39;bg-dark-green border-green&#39;: toast.type === &#39;success&#39;",
             "&#39;bg-dark-yellow border-yellow&#39;: toast.type === &#39;warning&#39;",
             "&#39;bg-dark-blue border-blue&#39;: toast.type === &#39;info&#39;",
             "x-text=\"toast.title\"",
             "x-text=\"toast.message\"",
             "aria-label=\"Close notification\"",
             "@click=\"removeToast(toast.id)\"",
             "h-1 w-full bg-surface0",
             ":style=\"{ width: toast.progress + &#39;%&#39; }\"",
         }) {
        EXPECT_NE(toasts.find(want), std::string::npos) << want;
    }

    // The handlers live in the head's bodyData script, where quotes are not escaped, hence the
    // plain quotes in these texts. They pin the status split: 500 and 503 go with the modal, 200
    // to 299 with a toast.
    auto head = render(layout::Global("t", {}));
    for (std::string_view want : {
             "errorModal: { show: false, code: 0, title: \"\", message: \"\", details: \"\" }",
             "toasts: [],",
             "toastIdCounter: 0,",
             "handleBeforeSwap(event)",
             "getResponseHeader(\"HX-Trigger\")",
             "console.error(\"Failed to parse HX-Trigger:\", e)",
             "(status === 500 || status === 503) && data.showErrorModal",
             "event.detail.shouldSwap = false",
             "status >= 200 && status <= 299 && data.showNotification",
             "notification.type === \"warning\" ? 5000 : 3000",
             "animateToastProgress(toastId, duration)",
             "performance.now()",
             "requestAnimationFrame(step)",
             "removeToast(id)",
             "closeErrorModal()",
         }) {
        EXPECT_NE(head.find(want), std::string::npos) << want;
    }
}

TEST(Layout, WriteFailureStopsTheDocument) {
    std::size_t written = 0;
    html::Writer w(
        [&](std::string_view s) -> errors::Status {
            // Accepts output once and fails from the next call on, like a client that disconnects
            // after the first part of the page.
            if (written > 0) return errors::Fail(errors::New("broken pipe"));
            written += s.size();
            return {};
        },
        512);
    int childRuns = 0;
    html::Component child([&](const context::Context&, html::Writer&) { ++childRuns; });
    // Rendered straight into the failing writer, because the render helper treats an error as a
    // test failure.
    auto st = layout::Global("t", child).Render(context::Background(), w);
    // Must stop the test on success, since a status that holds no error has none to read in the
    // next line.
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "broken pipe");
    EXPECT_EQ(childRuns, 0);  // the head is long enough to fail before the content
    // Only the one accepted call adds to this total, so it is the size of the first piece handed
    // over: at most twice the 512 given to the writer, not the whole document at once.
    EXPECT_LE(written, 1024u);
}

}  // namespace
