/*
 * Decides what a visitor is told about a failed request and delivers it either as a full page or
 * as the trigger for a modal. Both ways go through the same helper, which picks the message and
 * the details from the record, so page and modal agree for the same record. The title is the
 * status's reason phrase in both. The page is handed back as an object that is rendered later,
 * while the modal is written to the response's trigger at once.
 */
#include <string>

#include "internal/handlers/handlers.hpp"
#include "internal/handlers/responses.hpp"
#include "internal/view/page/page.hpp"
#include "platform/html/html.hpp"

namespace handlers {

namespace {

std::string defaultMessage(int status) {
    switch (status) {
        case 400:
            return "The request you made was malformed or unexpected.";
        case 401:
            return "You need to login to view this page.";
        case 403:
            return "You do not have permission to view this page.";
        case 404:
            return "The page or resource you have requested does not exist.";
        case 500:
            return "An error occurred on the server. Please try again, and if this\n"
                   "            continues to happen contact an administrator.";
        case 503:
            return "The server is currently down for maintenance and should be back soon. =)";
        default:
            // Statuses without a case split at 500: 418 blames the request, 502 the server.
            return status < 500 ? "An error occurred while processing your request."
                                : "A server error occurred. Please try again later.";
    }
}

// Client errors other than a malformed request keep their cause to themselves.
bool showDetails(int status) {
    switch (status) {
        case 400:
        case 500:
        case 503:
            return true;
        case 401:
        case 403:
        case 404:
            return false;
        default:
            // Other server statuses such as 502 show their cause, other client statuses such as
            // 418 do not.
            return status >= 500;
    }
}

struct Shown {
    std::string message;
    std::string details;
};

Shown shown(const zorv::ZORVError& record) {
    const int status = record.StatusCode;
    Shown s;
    // Unavailable has one thing to say to a visitor, whatever failed; the record's message is the log's.
    s.message = record.Message.empty() || status == 503 ? defaultMessage(status) : record.Message;
    // A reference is tested first and wins for every status: a 500 with an error and the reference
    // "abc" shows "ref abc", not the error's text. With neither a reference nor a cause that may
    // be shown, the details stay empty.
    if (!record.Reference.empty()) {
        // The details stay in the log entry that carries the same reference.
        s.details = "ref " + record.Reference;
    } else if (showDetails(status) && record.Error) {
        s.details = record.Error->Message();
    }
    return s;
}

}  // namespace

void ErrorModalFor(http::ResponseWriter& w, const zorv::ZORVError& record) {
    Shown s = shown(record);
    setHXTrigger(w, "showErrorModal",
                 ErrorModal{.Code = record.StatusCode,
                            .Title = std::string(http::StatusText(record.StatusCode)),
                            .Message = std::move(s.message),
                            .Details = std::move(s.details)});
}

errors::Result<std::shared_ptr<const zorv::ErrorPage>> ErrorPage(const zorv::ZORVError& record) {
    const int status = record.StatusCode;
    auto [message, details] = shown(record);
    std::string title(http::StatusText(status));
    page::ErrorAction action;
    // The record may carry no error, so that is checked before searching it for a link. Without
    // one the action keeps its default value.
    if (const RetryLink* retry = record.Error ? record.Error->Find<RetryLink>() : nullptr) {
        action = page::ErrorAction{retry->href, retry->text};
    }
    html::Component page =
        page::ErrorWithDetails(status, std::move(title), std::move(message), std::move(details), std::move(action));
    // The closure owns the finished component, so rendering it later needs neither this function's
    // locals nor another look at the message rules.
    return zorv::MakeErrorPage([page = std::move(page)](const context::Context& ctx, http::ResponseWriter& w) {
        return html::Render(ctx, page, html::SinkTo(w));
    });
}

}  // namespace handlers
