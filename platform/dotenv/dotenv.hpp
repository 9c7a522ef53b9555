#pragma once
// .env files: one NAME=value per line. Blank lines and lines starting with "#"
// are skipped; an optional "export " prefix is allowed. A value in double quotes
// understands \n, \t, \", \\; one in single quotes is literal; either may be
// followed by a "# comment". An unquoted value is taken verbatim (trimmed), "#"
// included, so that any value written as NAME=value reads back unchanged.

#include <string>
#include <utility>
#include <vector>

#include "platform/errors/errors.hpp"

namespace dotenv {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Entries in file order; fails naming the line of a malformed entry.
errors::Result<Entries> Parse(const std::string& text);
errors::Result<Entries> Read(const std::string& path);
// Puts every entry of the file into the process environment unless a variable
// of that name is already set: the process environment always wins. A name
// given twice in the file takes its last value.
errors::Status Load(const std::string& path);

}  // namespace dotenv
