#pragma once
// The compact JWS form with the HMAC family: signing and constant-time
// verification. Used by the token generator and its tests.

#include <string>
#include <string_view>

#include "platform/errors/errors.hpp"

namespace jwt::detail {

// True for "HS256", "HS384" and "HS512".
bool IsHMACAlgorithm(std::string_view alg);
// The raw MAC of `input` under `key` with the named HMAC algorithm.
errors::Result<std::string> HMAC(std::string_view alg, std::string_view key, std::string_view input);
// header "." claims "." signature, each part base64url of the given bytes and the MAC.
errors::Result<std::string> Sign(std::string_view alg, std::string_view key, std::string_view headerJSON,
                                 std::string_view claimsJSON);
// Constant-time check of a base64url signature over `input`.
bool Verify(std::string_view alg, std::string_view key, std::string_view input, std::string_view signature);

}  // namespace jwt::detail
