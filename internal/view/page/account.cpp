// The signed-in user's own pages: profile with its sessions, account deletion, and
// the static about page.

#include "internal/view/page/account.hpp"

#include <fmt/format.h>

#include <ctime>

#include "internal/view/component/form/form.hpp"
#include "internal/view/layout/layout.hpp"

namespace page {
namespace {

// The usual card look. The deletion card in Account spells out its own classes, because it has a
// red border in place of this one.
constexpr std::string_view kCard = "rounded-2xl border border-surface1 bg-mantle p-6 shadow-lg sm:p-8";
constexpr std::string_view kColumn = "mx-auto mt-10 w-full max-w-3xl space-y-6 px-4";
constexpr std::string_view kSmallButton =
    "rounded-lg border-2 border-surface1 px-3 py-1.5 text-sm font-bold text-red transition hover:border-red "
    "focus:outline-none focus-visible:ring-2 focus-visible:ring-blue disabled:cursor-not-allowed "
    "disabled:opacity-50";

// A removed row takes the keyboard's place with it: focus moves to the next row's button,
// or to the list's heading when no row below has one.
constexpr std::string_view kFocusScript = R"js(
function focusAfterRemoval(row) {
    const rows = [...row.parentElement.querySelectorAll("li[data-session]")];
    const next = rows
        .slice(rows.indexOf(row) + 1)
        .map((li) => li.querySelector("button"))
        .find(Boolean);
    const target = next || document.getElementById("sessions-title");
    setTimeout(() => target.focus(), 0);
}
)js";

// "2026-12-21 13:05 UTC"
std::string when(std::int64_t unix) {
    // Takes seconds since the epoch. For 1797858300, gmtime_r fills tm_year with 126 and tm_mon
    // with 11, and the offsets below turn that into 2026-12-21 13:05 UTC. A value of 0 reads
    // 1970-01-01 00:00 UTC.
    std::time_t t = static_cast<std::time_t>(unix);
    std::tm tm{};
    // The reentrant form writes to the local tm, so requests rendered at the same time do not
    // share a buffer as they would with gmtime.
    gmtime_r(&t, &tm);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02} UTC", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min);
}

// Writes one term and value pair into the surrounding dl, which the caller must have open. The div
// closes when row goes out of scope, so the pair stays together.
void fact(html::Writer& w, std::string_view term, std::string_view value) {
    auto row = w.Elem("div", {{"class", "flex flex-col gap-1 sm:flex-row sm:gap-4"}});
    w.Element("dt", {{"class", "w-40 shrink-0 text-subtext1"}}, term);
    w.Element("dd", {{"class", "break-all font-bold"}}, value);
}

// Renders one list row. The data-session attribute marks it for the profile's focus script and
// swap handler, so renaming it means changing both of them.
void sessionItem(html::Writer& w, const SessionView& s) {
    auto li = w.Elem("li", {{"class", "flex flex-col gap-3 py-4 sm:flex-row sm:items-center sm:justify-between"},
                            {"data-session", s.ID}});
    {
        // The inner blocks exist for their closing brace: the title paragraph must end before the
        // address line, and the info column before the form.
        auto info = w.Elem("div", {{"class", "min-w-0"}});
        {
            auto title = w.Elem("p", {{"class", "flex flex-wrap items-center gap-2 font-bold"}});
            w.Element("span", {}, s.Device.empty() ? "Unknown browser" : s.Device);
            if (s.Current) {
                w.Element("span", {{"class", "rounded-md bg-green px-2 py-0.5 text-xs font-bold text-ink"}},
                          "This session");
            }
        }
        // Address and times share one line, and an empty address is replaced by words so that the
        // separators never stand next to nothing.
        w.Element("p", {{"class", "break-words text-sm text-subtext1"}},
                  fmt::format("{} · signed in {} · last seen {}", s.Address.empty() ? "unknown address" : s.Address,
                              when(s.CreatedAt), when(s.LastSeenAt)));
    }
    // Rows without this form are the current session and logins without an ID, which the request
    // would have no way to name. The focus script passes over such rows, since it looks for a
    // button in the rows below.
    if (!s.Current && !s.ID.empty()) {
        // The answer replaces the whole row, not the form inside it, so an empty answer makes the
        // row disappear.
        auto form = w.Elem("form", {{"hx-post", "/profile/sessions/revoke"},
                                    {"hx-target", "closest li"},
                                    {"hx-swap", "outerHTML"},
                                    {"class", "shrink-0"}});
        // Tells the server which session to end; the visible button carries no value of its own.
        w.Void("input", {{"type", "hidden"}, {"name", "session"}, {"value", s.ID}});
        // Named after its session: a list of buttons all called "Sign out" tells nothing.
        auto button = w.Elem("button", {{"type", "submit"}, {"class", kSmallButton}});
        w.Text("Sign out");
        // Visible to screen readers alone. The leading space keeps the words apart, giving "Sign
        // out Firefox on Linux" and not "Sign outFirefox on Linux".
        w.Element("span", {{"class", "sr-only"}}, " " + (s.Device.empty() ? "Unknown browser" : s.Device));
    }
}

}  // namespace

// The component is rendered after this function has returned, so it owns the sessions. An empty
// vector still gives the ul with its id, which keeps the target of the "others" form in place.
html::Component SessionList(std::vector<SessionView> sessions) {
    return html::Component([sessions = std::move(sessions)](const context::Context&, html::Writer& w) {
        auto list = w.Elem("ul", {{"id", "session-list"}, {"class", "mt-4 divide-y divide-surface1"}});
        for (const SessionView& s : sessions) sessionItem(w, s);
    });
}

html::Component Profile(ProfileView v) {
    // The view is moved into the component, since rendering happens after Profile has returned.
    html::Component content([v = std::move(v)](const context::Context& ctx, html::Writer& w) {
        auto column = w.Elem("div", {{"class", kColumn}});
        w.Element("h1", {{"class", "text-3xl font-bold"}}, "Profile");
        {
            auto card = w.Elem("section", {{"class", kCard}});
            auto facts = w.Elem("dl", {{"class", "space-y-3"}});
            fact(w, "Username", v.Username);
            // An empty name is shown as "unavailable" so that the row does not look broken when
            // Discord gave no answer.
            fact(w, "Discord name", v.DiscordName.empty() ? "unavailable" : v.DiscordName);
            fact(w, "Discord ID", v.DiscordID);
            fact(w, "Member since", when(v.MemberSince));
        }
        // Defines focusAfterRemoval, which the section's handler below calls. The context goes
        // along because the inline script needs the request's nonce.
        layout::InlineScript(ctx, w, kFocusScript);
        // The event bubbles up from the row's form and fires before the swap, while the row is
        // still in the list and its neighbours can be found. Signing out all others targets the
        // ul, which does not match li[data-session], so focus stays where it is. The script delays
        // the focus call by a timeout of 0 so that it runs after the current event handling.
        auto card = w.Elem("section", {{"class", kCard},
                                       {"aria-labelledby", "sessions-title"},
                                       {"x-data"},
                                       {"@htmx:before-swap",
                                        "$event.detail.target.matches('li[data-session]') && "
                                        "focusAfterRemoval($event.detail.target)"}});
        {
            auto head =
                w.Elem("div", {{"class", "flex flex-col gap-3 sm:flex-row sm:items-center sm:justify-between"}});
            // A heading cannot take focus by itself; tabindex -1 lets the focus script reach it
            // without adding a stop to the Tab order.
            w.Element("h2",
                      {{"id", "sessions-title"}, {"tabindex", "-1"}, {"class", "text-xl font-bold focus:outline-none"}},
                      "Active sessions");
            // Replaces the whole ul, so the answer must again hold an element with the id
            // session-list, or a second press would find no target. SessionList renders exactly
            // that.
            auto form = w.Elem(
                "form",
                {{"hx-post", "/profile/sessions/others"}, {"hx-target", "#session-list"}, {"hx-swap", "outerHTML"}});
            w.Element("button", {{"type", "submit"}, {"class", kSmallButton}}, "Sign out of all other sessions");
        }
        // Copies the sessions, because the lambda's captures are const. The page component can
        // therefore be rendered more than once.
        SessionList(v.Sessions).Write(ctx, w);
    });
    return layout::Global("Profile", std::move(content));
}

// Builds the deletion page. The username goes into the markup twice: as text in the label, and as
// a data attribute from which the Alpine expressions read it.
html::Component Account(std::string username) {
    html::Component content([username = std::move(username)](const context::Context&, html::Writer& w) {
        auto column = w.Elem("div", {{"class", kColumn}});
        w.Element("h1", {{"class", "text-3xl font-bold"}}, "Account");
        auto card = w.Elem("section", {{"class", "rounded-2xl border-2 border-red bg-mantle p-6 shadow-lg sm:p-8"},
                                       {"aria-labelledby", "delete-title"}});
        w.Element("h2", {{"id", "delete-title"}, {"class", "text-xl font-bold text-red"}}, "Delete account");
        w.Element("p", {{"class", "mt-2 text-subtext1"}},
                  "This removes your Velmora account, signs you out everywhere and withdraws the site's access to "
                  "your Discord account. It cannot be undone.");
        // The name travels in data-username and not inside the x-data code, so a quote in it
        // cannot break the expression. mismatch() stays false while the field is empty, so no
        // error shows before typing starts. After a request, failed is cleared on success; status
        // 422 gives the username message, and anything else, including no answer at all, the
        // general one.
        auto form = w.Elem("form", {{"hx-post", "/account"},
                                    {"hx-swap", "none"},
                                    {"data-username", username},
                                    {"x-data",
                                     "{ typed: '', failed: '', name: $el.dataset.username, "
                                     "mismatch() { return this.typed !== '' && this.typed !== this.name } }"},
                                    {"@htmx:after-request.self",
                                     "failed = $event.detail.successful ? '' : ($event.detail.xhr && "
                                     "$event.detail.xhr.status === 422 ? 'That is not your username.' : "
                                     "'Deleting failed. Please try again.')"},
                                    {"class", "mt-6 space-y-4"}});
        {
            auto label = w.Elem("label", {{"for", "confirm"}, {"class", "block text-sm text-subtext1"}});
            w.Text("Type your username ");
            w.Element("strong", {{"class", "break-all text-text"}}, username);
            w.Text(" to confirm");
        }
        // x-model keeps typed in step with the field, and mismatch() then drives both aria-invalid
        // and the border. The aria-describedby id must match the paragraph below, which holds the
        // reason.
        w.Void("input", {{"type", "text"},
                         {"id", "confirm"},
                         {"name", "confirm"},
                         {"required"},
                         {"autocomplete", "off"},
                         {"spellcheck", "false"},
                         {"aria-describedby", "confirm-error"},
                         {"x-model", "typed"},
                         {":aria-invalid", "mismatch() ? 'true' : 'false'"},
                         {"class", form::kFieldClasses},
                         {":class", "mismatch() ? 'border-red' : 'border-overlay2 focus:border-blue'"}});
        // Says why the button stays disabled, or why the deletion failed.
        w.Element("p",
                  {{"id", "confirm-error"},
                   {"class", "min-h-5 text-sm text-red"},
                   {"role", "status"},
                   {"aria-live", "polite"},
                   {"x-text",
                    "failed || (mismatch() ? 'That is not your username: type ' + name + ' exactly to delete the "
                    "account.' : '')"}},
                  "");
        // Disabled in the markup, so it cannot be pressed before Alpine runs and stays disabled
        // without scripts. Alpine then compares the text exactly: for the username "Ada", neither
        // "ada" nor "Ada " enables it.
        w.Element("button",
                  {{"type", "submit"},
                   {"class",
                    "w-full rounded-lg bg-red px-4 py-2 text-lg font-bold text-base shadow transition "
                    "hover:opacity-90 focus:outline-none focus-visible:ring-2 focus-visible:ring-blue "
                    "disabled:cursor-not-allowed disabled:opacity-50"},
                   {"disabled"},
                   {":disabled", "typed !== $el.form.dataset.username"}},
                  "Delete my account");
    });
    return layout::Global("Account", std::move(content));
}

html::Component About() {
    html::Component content([](const context::Context&, html::Writer& w) {
        auto column = w.Elem("div", {{"class", kColumn}});
        w.Element("h1", {{"class", "text-3xl font-bold"}}, "About Velmora");
        // The card classes are a string_view, which has to become a string before more classes can
        // be joined on.
        auto card = w.Elem("section", {{"class", std::string(kCard) + " space-y-4 leading-relaxed"}});
        w.Element("p", {},
                  "Velmora is a small community site. You sign in with your Discord account; the site keeps only "
                  "your chosen username, your Discord ID and the Discord authorisation it needs to sign you in.");
        w.Element("p", {},
                  "Your profile lists every browser you are signed in on, and you can sign any of them out. "
                  "Deleting your account removes what the site stored about you and withdraws its access to "
                  "Discord.");
        w.Element("p", {{"class", "text-subtext1"}}, "by Quillmere");
    });
    return layout::Global("About", std::move(content));
}

}  // namespace page
