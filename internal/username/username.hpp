#pragma once
// The rules a username must follow, checked on the server whatever the form did.

#include <string>
#include <string_view>

#include "platform/errors/errors.hpp"

namespace username {

inline constexpr std::size_t kMinLength = 2;
inline constexpr std::size_t kMaxLength = 32;

// The name as it is stored: surrounding white space trimmed, normalised to NFC. Fails
// with the text to show under the form's field when the name is not valid UTF-8, is
// empty, holds control, format (zero-width, bidirectional), private-use, unassigned or
// line-breaking characters or any space but U+0020, or is not 2 to 32 characters long
// (code points after normalisation).
errors::Result<std::string> Normalize(std::string_view raw);

}  // namespace username
