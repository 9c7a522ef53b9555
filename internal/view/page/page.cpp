/*
 * Builds the landing, registration, notification test and error pages as components that render
 * later, so each lambda owns the strings it needs. Most of the page logic is browser code: the
 * registration script keeps the form's state, and the attributes written by RegisterForm feed it
 * events and read its fields back. Names used in a script and in the markup, such as isUnique,
 * copyButton or details, have to change together. Where a script is written matters as well: the
 * error page's runs at once and needs its button to exist already.
 */
#include "internal/view/page/page.hpp"

#include <array>

#include "internal/view/component/form/form.hpp"
#include "internal/view/component/nav/nav.hpp"
#include "internal/view/layout/layout.hpp"

namespace page {
namespace {

// State of the registration form; the field's and the form's HTMX events drive it.
constexpr std::string_view kRegisterScript = R"js(
function registerFormData() {
    return {
        canSubmit: false,
        buttontext: "Register",
        errorMessage: "",
        isChecking: false,
        isUnique: false,
        isEmpty: true,
        isSubmitting: false,
        submitTimeout: null,

        resetErr() {
            this.errorMessage = "";
            this.isChecking = false;
            this.isUnique = false;
        },
        enableSubmit() {
            this.canSubmit = true;
        },
        handleSubmit() {
            this.isSubmitting = true;
            this.buttontext = "Loading...";
            this.submitTimeout = setTimeout(() => {
                this.isSubmitting = false;
                this.buttontext = "Register";
                this.errorMessage = "Request timed out. Please try again.";
            }, 10000);
        },

        onInput(value) {
            this.resetErr();
            this.isEmpty = value.trim() === "";
            if (this.isEmpty) {
                this.errorMessage = "Username is required";
                this.isUnique = false;
            }
        },
        beforeCheck(value) {
            if (value.trim() === "") {
                this.isEmpty = true;
                return;
            }
            this.isEmpty = false;
            this.isChecking = true;
            this.isUnique = false;
            this.errorMessage = "";
        },
        afterCheck(detail) {
            this.isChecking = false;
            if (detail.successful && detail.xhr && detail.xhr.status === 200) {
                this.isUnique = true;
                this.enableSubmit();
            } else if (detail.xhr && detail.xhr.status === 409) {
                this.errorMessage = "Username is already taken";
                this.isUnique = false;
                this.canSubmit = false;
            } else if (detail.xhr && detail.xhr.status === 400) {
                // The server's rule the name breaks, as plain text.
                this.errorMessage = detail.xhr.responseText.trim();
                this.isUnique = false;
                this.canSubmit = false;
            }
        },
        afterSubmit(detail) {
            if (this.submitTimeout) {
                clearTimeout(this.submitTimeout);
                this.submitTimeout = null;
            }
            if (detail.xhr && detail.xhr.getResponseHeader("HX-Redirect")) return;
            // A network failure reports neither success nor failure: anything short of success
            // releases the form.
            if (!detail.successful) {
                this.isSubmitting = false;
                this.buttontext = "Register";
                if (!detail.xhr || detail.xhr.status === 0) {
                    this.errorMessage = "Could not reach the server. Check your connection and try again.";
                } else if (detail.xhr.status === 409) {
                    this.errorMessage = "Username is already taken";
                    this.isUnique = false;
                } else if (detail.xhr && detail.xhr.status === 400 && detail.xhr.responseText.trim() !== "") {
                    this.errorMessage = detail.xhr.responseText.trim();
                    this.isUnique = false;
                } else {
                    this.errorMessage = "An error occurred. Please try again.";
                }
            }
        },
    };
}
)js";

// The error page's own copy helper: it replaces the layout's two-argument one on this page.
constexpr std::string_view kErrorCopyScript = R"js(
function copyToClipboard(id) {
    const text = document.getElementById(id).innerText;
    const button = document.getElementById("copyButton");
    navigator.clipboard.writeText(text).then(
        () => {
            button.innerText = "Copied!";
            setTimeout(() => {
                button.innerText = "Copy";
            }, 2000);
        },
        (err) => {
            console.error("Failed to copy:", err);
            button.innerText = "Failed";
        },
    );
}
// An inline handler attribute would not pass the page's script policy.
document.getElementById("copyButton").addEventListener("click", () => copyToClipboard("details"));
)js";

// An Alpine class object over the fields of registerFormData. While a check runs, isUnique is
// false and errorMessage empty, so the neutral border shows; a free name turns it green, a refusal
// red. With an error still set during submission none of the three applies, so the red goes away
// while the form waits.
constexpr std::string_view kUsernameBorder =
    "{ 'border-overlay2 focus:border-blue': !isUnique && !errorMessage, "
    "'border-green': isUnique && !isChecking && !errorMessage, "
    "'border-red': errorMessage && !isChecking && !isSubmitting }";

// The same classes as the card in account.cpp, held separately, so a new look has to be entered in
// both.
constexpr std::string_view kCard = "rounded-2xl border border-surface1 bg-mantle p-6 shadow-lg sm:p-8";

}  // namespace

html::Component Index() {
    html::Component content([](const context::Context&, html::Writer& w) {
        auto block = w.Elem("div", {{"class", "mt-24 px-4 text-center"}});
        w.Element("h1", {{"class", "text-4xl font-bold lg:text-6xl"}}, "Velmora");
        w.Element("p", {{"class", "mt-4 text-lg text-subtext1"}}, "Placeholder text");
    });
    return layout::Global("Velmora", std::move(content));
}

// Renders the form with username filled in and, if refused is not empty, the server's reason below
// the field. Both serve the path without scripts, where a refused post comes back as a whole page
// and the typed name would otherwise be lost.
html::Component RegisterForm(std::string username, std::string refused) {
    // The check request starts at the input and its events bubble up to the form. The .self on the
    // form's after-request handler keeps afterSubmit from running for them; without it a failed
    // check would be treated as a failed submission.
    return html::Component(
        [username = std::move(username), refused = std::move(refused)](const context::Context& ctx, html::Writer& w) {
            // A real action too: without scripts the browser posts the form and the server answers
            // with a page.
            auto form = w.Elem("form", {{"action", "/register"},
                                        {"method", "post"},
                                        {"hx-post", "/register"},
                                        {"hx-swap", "none"},
                                        {"x-data", "registerFormData()"},
                                        {":aria-busy", "isSubmitting ? 'true' : 'false'"},
                                        {"@submit", "handleSubmit()"},
                                        {"@htmx:after-request.self", "afterSubmit($event.detail)"},
                                        {"class", "mt-6 space-y-4"}});
            // Alpine is loaded with defer, so it evaluates x-data after the document is parsed,
            // and registerFormData is defined by then even though the form tag that names it comes
            // first.
            layout::InlineScript(ctx, w, kRegisterScript);
            {
                // Groups the label, input and status region, and ends before the submit button so
                // that the form's spacing applies between the two.
                auto field = w.Elem("div");
                w.Element("label", {{"for", "username"}, {"class", "sr-only"}}, "Username");
                // Two triggers start the check: 100 ms after loading, which covers a prefilled
                // name, and 500 ms after the last change, so quick typing sends one request.
                // Nothing is swapped in; afterCheck reads the status instead: 200 marks the name
                // as free, 409 as taken, and 400 shows the server's text. onInput runs on each
                // keystroke and withdraws the previous result at once, before the delayed request.
                w.Void("input", {{"type", "text"},
                                 {"id", "username"},
                                 {"name", "username"},
                                 {"required"},
                                 {"autocomplete", "off"},
                                 {"autofocus"},
                                 {"aria-describedby", "username-status"},
                                 {":aria-invalid", "errorMessage && !isChecking ? 'true' : 'false'"},
                                 {"value", username},
                                 {"class", form::kFieldClasses},
                                 {":class", kUsernameBorder},
                                 {"hx-post", "/htmx/isusernameunique"},
                                 {"hx-trigger", "load delay:100ms, input changed delay:500ms"},
                                 {"hx-swap", "none"},
                                 {"@input", "onInput($el.value)"},
                                 {"@htmx:before-request.self", "beforeCheck($el.value)"},
                                 {"@htmx:after-request.self", "afterCheck($event.detail)"}});
                // The region stays in the document so that what appears in it is announced.
                auto status = w.Elem("div", {{"id", "username-status"},
                                             {"role", "status"},
                                             {"aria-live", "polite"},
                                             {"class", "mt-2 text-center text-sm"}});
                // x-cloak keeps the empty paragraph hidden until Alpine has started. The text is
                // also held back during submission, so an old error does not stand beside
                // "Loading...".
                w.Element("p",
                          {{"id", "username-error"},
                           {"class", "text-red"},
                           {"x-cloak"},
                           {"x-show", "errorMessage && !isSubmitting"},
                           {"x-text", "errorMessage"}},
                          "");
                // Needs a finished check with no error, so it vanishes on the next keystroke, when
                // onInput sets isUnique back to false.
                w.Element("p",
                          {{"id", "username-available"},
                           {"class", "font-bold text-subtext1"},
                           {"x-cloak"},
                           {"x-show", "isUnique && !isChecking && !errorMessage"}},
                          "Available");
                // Written by the server, so shown without scripts too.
                if (!refused.empty()) w.Element("p", {{"id", "username-refused"}, {"class", "text-red"}}, refused);
            }
            // With scripts, the button follows the check. Typing "ada" first clears isUnique and
            // disables it; beforeCheck sets isChecking; a 200 answer sets isUnique and clears
            // isChecking, which enables it. A submission disables it again through isSubmitting
            // until afterSubmit or the 10 second timeout releases it. canSubmit is not part of
            // this condition.
            w.Element("button",
                      {{"type", "submit"},
                       {"class", form::kSubmitClasses},
                       // Enabled in the markup: without scripts the server does the checking.
                       {":disabled", "isEmpty || !isUnique || isChecking || isSubmitting"},
                       {"x-text", "buttontext"}},
                      "Register");
        });
}

// Wraps the form in a card with its heading, then in the layout.
html::Component Register(std::string username, std::string refused) {
    html::Component content(
        [form = RegisterForm(std::move(username), std::move(refused))](const context::Context& ctx, html::Writer& w) {
            auto column = w.Elem("div", {{"class", "mx-auto mt-16 w-full max-w-100 px-4"}});
            auto card = w.Elem("div", {{"class", kCard}});
            w.Element("h1", {{"class", "text-center text-xl font-bold sm:text-2xl"}}, "Set your display name");
            w.Element("p", {{"class", "mt-2 text-center text-subtext1"}},
                      "Select your display name. This must be unique, and cannot be changed.");
            // Passes the context on, because the form's inline script needs the nonce it may
            // carry.
            form.Write(ctx, w);
        });
    // Kept as a component and not returned directly, so that the wrapper below can change the
    // context it is rendered with.
    html::Component document = layout::Global("Register", std::move(content));
    // The registration mark has to be in the context before the layout starts. Set inside the
    // content it would come too late, since the header is written ahead of main.
    return html::Component([document = std::move(document)](const context::Context& ctx, html::Writer& w) {
        document.Write(nav::WithRegistration(ctx), w);
    });
}

// A form for trying out the error modal and the toasts by hand. With hx-swap none the body of the
// answer is not inserted into the page.
html::Component Test() {
    html::Component content([](const context::Context&, html::Writer& w) {
        // Static, so the options exist once and outlive each render. The first string of a pair
        // differs from the label shown; for warnings it is "warn", not "warning".
        static constexpr std::array<form::Option, 4> kTypes = {{
            {"error", "Error Modal"},
            {"warn", "Warning Toast"},
            {"info", "Info Toast"},
            {"success", "Success Toast"},
        }};
        auto block = w.Elem("div", {{"class", "flex min-h-[calc(100vh-200px)] items-center justify-center px-4 py-8"}});
        auto column = w.Elem("div", {{"class", "w-full max-w-md"}});
        w.Element("h1", {{"class", "mb-6 text-center text-3xl font-bold"}}, "Notification Test");
        auto card = w.Elem("div", {{"class", kCard}});
        auto form = w.Elem("form", {{"hx-post", "/test"}, {"hx-swap", "none"}, {"class", "space-y-4"}});
        // The form helpers write straight into w, so the order of these calls is the order on the
        // page, and the form above must still be open.
        form::Select(w, "type", "Notification Type", kTypes);
        form::TextField(w, "title", "Title", "Enter notification title");
        form::TextField(w, "message", "Message", "Enter notification message");
        form::SubmitButton(w, "Send Notification");
    });
    return layout::Global("Notification Test", std::move(content));
}

// Code and title form the heading, and the title also names the document. Details and action are
// optional: an empty details string leaves out the disclosure, its copy button and the script, and
// an empty href leaves out the extra link.
html::Component ErrorWithDetails(int code, std::string title, std::string message, std::string details,
                                 ErrorAction action) {
    // The title is copied here while the other strings are moved, because it is needed once more
    // for the layout call at the end.
    html::Component content([code, title, message = std::move(message), details = std::move(details),
                             action = std::move(action)](const context::Context& ctx, html::Writer& w) {
        {
            auto block = w.Elem("div", {{"class", "mx-auto mt-24 max-w-2xl px-4 text-center"}});
            // One heading that reads "404 Not Found": the code large, the title beside it below.
            {
                auto heading = w.Elem("h1", {{"class", "flex flex-col items-center font-bold"}});
                // Written in three chained steps because the content is a number, which Int writes
                // without building a string first.
                w.Open("span", {{"class", "text-9xl text-overlay2"}}).Int(code).Close("span");
                // The spans are stacked by the flex layout, but the heading's text is read in
                // sequence. Without this space it would be "404Not Found".
                w.Text(" ");
                w.Element("span", {{"class", "mt-4 text-2xl text-subtext1"}}, title);
            }
            w.Element("p", {{"class", "mt-4 text-lg text-subtext1"}}, message);
            // Details are shown folded up, so a long technical text does not push the links off
            // the screen.
            if (!details.empty()) {
                auto disclosure = w.Elem("details", {{"class", "group mt-8 rounded-lg bg-mantle text-left"}});
                layout::DetailsSummary(w);
                auto inner = w.Elem("div", {{"class", "space-y-3 px-4 pb-4"}});
                // The id is what the copy script passes to copyToClipboard. The text is read back
                // from this element, so what gets copied is what is displayed.
                w.Element("pre",
                          {{"id", "details"},
                           {"class",
                            "overflow-x-auto whitespace-pre-wrap break-all rounded-md bg-crust p-3 font-mono "
                            "text-xs text-subtext1"}},
                          details);
                // Carries no handler of its own; the script at the end finds it by its id and
                // attaches one.
                w.Element(
                    "button",
                    {{"type", "button"},
                     {"id", "copyButton"},
                     {"title", "Copy to clipboard"},
                     {"class",
                      "rounded-md bg-mauve px-4 py-1.5 text-sm font-bold text-base transition hover:bg-mauve/75"}},
                    "Copy");
            }
            // The extra link comes before the homepage link, which is there in either case.
            if (!action.href.empty()) {
                w.Element("a",
                          {{"href", action.href},
                           {"id", "errorAction"},
                           {"class",
                            "mt-10 inline-block rounded-lg bg-surface0 px-5 py-2.5 font-bold text-text shadow "
                            "transition hover:bg-surface1"}},
                          action.text);
                // Both links are inline blocks, so this space is what separates them on the line.
                w.Text(" ");
            }
            w.Element("a",
                      {{"href", "/"},
                       {"class",
                        "mt-10 inline-block rounded-lg bg-mauve px-5 py-2.5 font-bold text-base shadow transition "
                        "hover:bg-mauve/75"}},
                      "Go to homepage");
        }
        // Has to follow the markup, since the script looks up copyButton as soon as it runs.
        // Without details there is no such button, the lookup would give null and addEventListener
        // would throw, hence the same condition as above.
        if (!details.empty()) layout::InlineScript(ctx, w, kErrorCopyScript);
    });
    // Moves the title, which is possible here because the content already took its own copy.
    return layout::Global(std::move(title), std::move(content));
}

// The short form for errors with nothing technical to show: the empty details drop the disclosure
// and the script, and the action keeps its default.
html::Component Error(int code, std::string title, std::string message) {
    return ErrorWithDetails(code, std::move(title), std::move(message), "");
}

}  // namespace page
