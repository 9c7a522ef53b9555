#pragma once
// Lists the data members of the record types (struct, class, union) declared in
// a C++ source file, each with the comment that documents it: the first line of
// the // comment block directly above the member, or else the // comment that
// ends the member's line. Block comments are not comments for this purpose.
//
// This is a small tokenizer, not a compiler: it understands namespaces, nested
// records, member functions with bodies, initializers and templates well enough
// for plain settings records.

#include <string>
#include <vector>

#include "platform/errors/errors.hpp"

namespace srcdoc {

struct Field {
    std::string Record;  // enclosing record, nested ones joined with "::"
    std::string Name;
    int Line = 0;         // line of the member's first token, from 1
    std::string Comment;  // "//" removed and trimmed; empty when undocumented
};

// Fails on text it cannot tokenize (an unterminated comment, string or brace).
errors::Result<std::vector<Field>> ParseSource(const std::string& text);
errors::Result<std::vector<Field>> ParseFile(const std::string& path);

}  // namespace srcdoc
