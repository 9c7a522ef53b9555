/*
 * Starts a sign-in by sending the browser to the Discord authorization link. A request passes the
 * rate check and the visit count before a state is generated; one half of the state goes into a
 * cookie and the other into the link. Each step that fails ends the request, so the redirect is
 * reached only when all have succeeded.
 */
#include "internal/handlers/detail/signin.hpp"
#include "internal/handlers/responses.hpp"
#include "internal/handlers/signin.hpp"
#include "lib/cookies/cookies.hpp"
#include "pkg/oauth/state.hpp"

namespace handlers {

namespace {

constexpr std::string_view kTrackedPath = "/login";
constexpr detail::RedirectLimit kLimit{
    kTrackedPath, 5, "login",
    "Login failed: Too many redirect attempts. Please clear your browser cookies and try again."};

}  // namespace

http::Handler Login(std::shared_ptr<const config::Config> cfg, std::shared_ptr<store::Store> store,
                    zorv::Server& server, std::shared_ptr<discord::APIClient> discordAPI) {
    // The server is captured by reference and must outlive the handler; the closure shares
    // ownership of the rest.
    return [cfg = std::move(cfg), store = std::move(store), &server, discordAPI = std::move(discordAPI)](
               http::ResponseWriter& w, const http::Request& r) {
        if (!detail::WithinRate(*store, *cfg->OAuth, server, w, r, "login")) return;
        cookies::SetPageFrom(w, r, cfg->ZORVAuth->TrustedHost, cfg->ZORVAuth->SSL);

        if (!detail::CountVisit(*store, server, w, r, kLimit)) return;

        auto state = oauth::GenerateState(cfg->OAuth.get(), "login");
        if (!state) {
            throwInternalServiceError(server, w, r, "Failed to generate state token", state.error());
            return;
        }
        // The cookie is a response header, so it has to be set before the redirect is written.
        oauth::SetStateCookie(w, state->UserAgentKey, cfg->ZORVAuth->SSL);

        // PKCE: only the challenge travels; the callback derives the verifier again.
        auto link = discordAPI->GetOAuthLink(
            state->State, oauth::CodeChallenge(oauth::CodeVerifier(*cfg->OAuth, state->State, state->UserAgentKey)));
        if (!link) {
            throwInternalServiceError(server, w, r, "An error occurred trying to generate the login link",
                                      link.error());
            return;
        }
        // Cleared only once a link exists: an attempt that fails earlier keeps its counted visit.
        if (auto st = store->ClearRedirectTrack(&r, kTrackedPath); !st) {
            throwStoreFailure(server, w, r, st.error());
            return;
        }
        // 303 makes the browser fetch the link with GET.
        http::Redirect(w, r, *link, 303);
    };
}

}  // namespace handlers
