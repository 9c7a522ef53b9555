#pragma once
// URL-safe base64 of byte vectors (see platform/encoding), and bytes from the system's CSPRNG.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.hpp"

namespace oauth {

using Bytes = std::vector<std::uint8_t>;

// The URL- and filename-safe alphabet ("-" and "_"), no "=" padding.
std::string EncodeBase64URL(std::span<const std::uint8_t> data);
std::string EncodeBase64URL(std::string_view data);
// Refuses padding, characters outside the alphabet, impossible lengths and non-zero trailing bits.
errors::Result<Bytes> DecodeBase64URL(std::string_view text);

// `n` bytes from OpenSSL's CSPRNG.
errors::Result<Bytes> RandomBytes(std::size_t n);

// The most FillFromReserve hands out at once.
inline constexpr std::size_t kReserveDrawMax = 64;
// Fills `out` (at most kReserveDrawMax bytes) with CSPRNG bytes taken from a reserve of the
// calling thread's, refilled a kilobyte at a time; each byte is handed out once and wiped from
// the reserve. For values drawn on every answer (nonces), where a CSPRNG call each would cost
// more than its bytes.
errors::Status FillFromReserve(std::span<std::uint8_t> out);

}  // namespace oauth
