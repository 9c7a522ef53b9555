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

}  // namespace oauth
