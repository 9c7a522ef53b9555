#pragma once
// The site's page handlers that need no database: static files, the home page,
// the notification test page, and the error page the server core renders.

#include <memory>

#include "lib/zorv/server.hpp"
#include "platform/errors/errors.hpp"
#include "platform/http/fs.hpp"
#include "platform/http/http.hpp"

namespace handlers {

// The page the server core renders for an error record: the record's message (or the
// status's default one), the status's reason phrase, and the error's text as details
// for 400, 500 and 503 and other statuses of 500 and more. Never fails.
// A 503's page always says the site is down for maintenance: the record's message is the log's.
errors::Result<std::shared_ptr<const zorv::ErrorPage>> ErrorPage(const zorv::ZORVError& record);
// The error modal's trigger with what the page would show, for the server core's HTMX answers.
void ErrorModalFor(http::ResponseWriter& w, const zorv::ZORVError& record);

// Serves the static tree (paths relative to it, e.g. "css/output.css") with content
// types chosen from the file name; directories are answered like missing files.
http::Handler StaticFS(std::shared_ptr<const http::FileSystem> fs, zorv::Server& server);

// "/": the home page; every other path that reaches it is not found.
http::Handler Index(zorv::Server& server);

// "/test": GET renders the test page; other methods send back the toast or error
// modal named by the form's "type", "title" and "message".
http::Handler Test(zorv::Server& server);

}  // namespace handlers
