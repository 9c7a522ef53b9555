#pragma once
// Keeping the password out of error texts: the connection string's secrets are found once,
// when the pool opens, and every error the pool hands out has them replaced.

#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.hpp"

namespace pg::detail {

// Checks the connection string with libpq (without contacting the server) and gives the
// secrets it holds, as written and as libpq reads them.
errors::Result<std::vector<std::string>> checkConnInfo(const std::string& conninfo);

// The text with every secret replaced by "xxxxx".
std::string redact(std::string text, const std::vector<std::string>& secrets);

}  // namespace pg::detail
