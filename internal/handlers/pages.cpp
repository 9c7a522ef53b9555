/*
 * Builds two page handlers: one serves the home page, the other a test page whose posted form
 * triggers a toast or the error modal through the HX-Trigger header.
 */
#include "internal/handlers/account.hpp"
#include "internal/handlers/handlers.hpp"
#include "internal/handlers/responses.hpp"
#include "internal/view/page/page.hpp"
#include "platform/html/html.hpp"

namespace handlers {

http::Handler Index(zorv::Server& server) {
    // The page is built once, when the handler is made, and every request renders that same
    // captured component.
    return [&server, index = page::Index()](http::ResponseWriter& w, const http::Request& r) {
        if (r.url.path != "/") {
            throwNotFound(server, w, r, r.url.path);
            return;
        }
        if (auto flashed = TakeFlash(w, r)) {
            renderPage(w, r.WithContext(*flashed), index);
            return;
        }
        renderPage(w, r, index);
    };
}

http::Handler Test(zorv::Server& server) {
    return [&server](http::ResponseWriter& w, const http::Request& r) {
        if (r.method == "GET" || r.method == "HEAD") {
            renderPage(w, r, page::Test());
            return;
        }
        const std::string type = r.FormValue("type");
        std::string title = r.FormValue("title");
        std::string message = r.FormValue("message");
        if (type == "info") {
            notifyInfo(w, std::move(title), std::move(message));
        } else if (type == "warn") {
            notifyWarning(w, std::move(title), std::move(message));
        } else if (type == "success") {
            notifySuccess(w, std::move(title), std::move(message));
        } else if (type == "error") {
            // The form's title becomes the modal's message, under a fixed heading. This call sends
            // status 500 itself, so the return keeps the 200 below from following it.
            notifyInternalServiceError(server, w, std::move(title), errors::New(std::move(message)));
            return;
        }
        // An unknown type gets a 200 with no toast.
        w.WriteHeader(200);
    };
}

}  // namespace handlers
