#pragma once
// The site's pages, each a whole document inside layout::Global.

#include <string>

#include "platform/html/html.hpp"

namespace page {

// The home page, titled "Velmora".
html::Component Index();

// The first-time registration page, titled "Register", with the form pre-filled with `username`;
// `refused` is the server's reason for refusing a submission made without scripts.
html::Component Register(std::string username, std::string refused = "");
// The registration form alone (also what Register embeds).
html::Component RegisterForm(std::string username, std::string refused = "");

// The notification test page, titled "Notification Test".
html::Component Test();

// A link an error page offers before "Go to homepage" (none when href is empty).
struct ErrorAction {
    std::string href;
    std::string text;
};

// The error page titled `title`; the details disclosure and its copy script appear only
// when `details` is not empty.
html::Component ErrorWithDetails(int code, std::string title, std::string message, std::string details,
                                 ErrorAction action = {});
// The error page without details.
html::Component Error(int code, std::string title, std::string message);

}  // namespace page
