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
// line-breaking characters, any space but U+0020, characters that show as nothing or as
// a blank (default-ignorable ones, variation selectors, Hangul fillers, the Braille
// blank), has no letter or digit, mixes scripts beyond UTS #39's highly restrictive
// profile (Latin with Cyrillic, say), or is not 2 to 32 characters long (code points
// after normalisation).
errors::Result<std::string> Normalize(std::string_view raw);

// What two names share when they can be taken for one another: the UTS #39 confusable
// skeleton of the name's full case folding (dotted and dotless i folded alike) in NFKC.
// "admin", "ADMIN", "ADMİN", "admın", "ａｄｍｉｎ" and "𝐚𝐝𝐦𝐢𝐧" have one key, as do
// "STRASSE" and "straße". Unique among users; defined for any text (bytes that are not
// UTF-8 count as U+FFFD). Depends on ICU's Unicode data: keys are written by the site,
// never by the database.
std::string Key(std::string_view name);

}  // namespace username
