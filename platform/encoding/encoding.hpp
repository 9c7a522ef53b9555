#pragma once
// Byte encodings used across the site: base64 (both alphabets), hex and
// percent-encoding. Decoders are strict, so every text has one decoding only.

#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/errors.hpp"

namespace encoding {

// The standard alphabet ("+" and "/") with "=" padding.
std::string Base64Encode(std::string_view data);
// Refuses missing or misplaced padding, other characters and non-zero trailing bits.
errors::Result<std::string> Base64Decode(std::string_view text);

// The URL- and filename-safe alphabet ("-" and "_") without padding.
std::string Base64URLEncode(std::string_view data);
// Refuses padding, characters outside the alphabet, impossible lengths and non-zero trailing bits.
errors::Result<std::string> Base64URLDecode(std::string_view text);

// Lower-case hex, two digits a byte.
std::string HexEncode(std::string_view data);
// The value of one hex digit of either case, or -1.
int HexValue(char c);
// Either case; nullopt for an odd length or a character that is not a hex digit.
std::optional<std::string> HexDecode(std::string_view text);

// Whether '+' stands for a space (forms and queries) or for itself (paths, user info).
enum class Plus { Literal, Space };

// "%XX" (upper-case hex) for every byte but the unreserved characters
// (A-Z a-z 0-9 - . _ ~) and those in `keep`; with Plus::Space a space becomes "+".
std::string PercentEncode(std::string_view s, std::string_view keep = {}, Plus plus = Plus::Literal);
// nullopt for a "%" not followed by two hex digits.
std::optional<std::string> PercentDecode(std::string_view s, Plus plus = Plus::Literal);

}  // namespace encoding
