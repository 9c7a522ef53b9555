#pragma once
// Helpers shared by the engine's own sources.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/http.hpp"  // EqualFold

namespace http::detail {

// Lexical clean of a slash path, as the router and file server use it: "//a/./b/../c" -> "/a/c".
// An empty path becomes "/".
std::string CleanPath(std::string_view p);
std::string_view TrimSpace(std::string_view s);
// "Mon, 02 Jan 2006 15:04:05 GMT"
std::string FormatHTTPDate(std::chrono::system_clock::time_point t);
// IMF-fixdate, RFC 850 and asctime forms.
std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view s);
std::string HTMLEscape(std::string_view s);

}  // namespace http::detail
