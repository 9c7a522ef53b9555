#pragma once
// Typed reads of one environment variable with a default. They never fail: a
// variable that is unset or cannot be read as the type yields the default.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.hpp"

namespace env {

// The variable's value verbatim (empty values included), or nothing when unset.
std::optional<std::string> Lookup(const std::string& name);
// Text settings: a set variable replaces the default verbatim, even when empty.
std::string String(const std::string& name, const std::string& def);

// Trimmed and lower-cased, then one of the accepted words ("true", "yes", "on", "0", ...).
bool Bool(const std::string& name, bool def);
// Base-10 with an optional leading sign; no blanks.
std::int64_t Int(const std::string& name, std::int64_t def);
std::int64_t Int64(const std::string& name, std::int64_t def);
// Base-10 digits only, within the type's range.
std::uint16_t UInt16(const std::string& name, std::uint16_t def);
std::uint64_t UInt64(const std::string& name, std::uint64_t def);

// A whole number that must lie within [min, max]. Unset or unreadable gives `def`, as
// the readers above; a number outside the range, however many digits it has, fails with
// "Invalid NAME: VALUE (MIN to MAX)" ("(at most MAX)" when min is the type's least value).
errors::Result<std::int64_t> IntInRange(const std::string& name, std::int64_t def, std::int64_t min, std::int64_t max);

// A TCP port: digits only, as UInt16 (anything else gives `def`), but 0 or more than
// 65535 fails with "Invalid NAME: VALUE (1 to 65535)".
errors::Result<std::uint16_t> Port(const std::string& name, std::uint16_t def);

// An absolute http or https address with a host, as a base address: unset gives `def`;
// anything else fails with "Invalid NAME: \"VALUE\" is not an http or https address".
errors::Result<std::string> HTTPURL(const std::string& name, const std::string& def);

// Whether `host` is a lower-case DNS name or a canonical IPv4/IPv6 address (no brackets).
bool ValidHost(std::string_view host);

// The shortest key that signs tokens, and how an operator makes a good one.
inline constexpr std::size_t kMinSecretBytes = 32;
inline constexpr const char* kMakeSecret = "openssl rand -base64 48";
// A signing key: unset or empty fails with "Envar not set: NAME", a shorter one than
// minBytes with a message naming the variable, the minimum and how to make one.
errors::Result<std::string> Secret(const std::string& name, std::size_t minBytes = kMinSecretBytes);

// A value a typed reader could not read and replaced with its default.
struct Unreadable {
    std::string Name;
    std::string Value;
    std::string Expected;  // what the reader accepts, as in "a whole number"
    std::string Default;   // the default it used instead
};
// The variables whose values the typed readers have replaced with their defaults since
// the last call, one entry per name (the latest), in name order; clears the record.
// The readers never fail, so that a check of the settings can still tell the operator.
std::vector<Unreadable> TakeUnreadable();

// The parsers behind the readers, for values that do not come from the environment.
std::optional<bool> ParseBool(const std::string& value);
std::optional<std::int64_t> ParseInt(const std::string& value);
std::optional<std::uint64_t> ParseUint(const std::string& value, std::uint64_t max);

}  // namespace env
