#pragma once
// URL query and form encoding.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace http {

using Values = std::multimap<std::string, std::string>;

// "a b&c" -> "a+b%26c"
std::string QueryEscape(std::string_view s);
// "a+b%26c" -> "a b&c"; nullopt for a malformed escape.
std::optional<std::string> QueryUnescape(std::string_view s);
// Escapes for a path segment ("a b/c" -> "a%20b%2Fc").
std::string PathEscape(std::string_view s);
// Percent-decoding without '+' handling; nullopt for a malformed escape.
std::optional<std::string> PathUnescape(std::string_view s);

// "a=1&b=2&a=3" -> {a:1, a:3, b:2}. Malformed pairs are skipped.
Values ParseQuery(std::string_view query);
// Keys in ascending order, values of one key in insertion order: "a=1&a=3&b=2".
std::string EncodeQuery(const Values& values);

}  // namespace http
