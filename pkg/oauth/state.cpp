/*
 * Makes and checks signed state values, and derives the PKCE pair from them. GenerateState draws a
 * nonce and a user-agent key, signs both with the data, and returns the key beside the state
 * instead of inside it. On the way back VerifyState recomputes the signature from the state's text
 * and the key supplied by the caller. ReadStateNonce and CodeVerifier check no signature
 * themselves, so they belong after GenerateState or a successful VerifyState.
 */
#include "pkg/oauth/state.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <vector>

namespace oauth {

namespace {

// Length of both the nonce and the user-agent key; either encodes to 43 characters.
constexpr std::size_t kRandomSize = 32;
constexpr std::size_t kTimeSize = 8;  // leading bytes of the nonce: seconds since the epoch, big-endian
constexpr std::size_t kDigestSize = 32;

using Digest = std::array<std::uint8_t, kDigestSize>;

// SHA-256 over data "." random, the encoded user-agent key and the private key, in this order.
Digest sign(std::string_view data, std::string_view random, std::string_view encodedKey, std::string_view privateKey) {
    std::string input;
    // The exact size is reserved so that appending never reallocates, which would leave a copy of
    // the private key in freed memory beyond the reach of the cleanse below.
    input.reserve(data.size() + 1 + random.size() + encodedKey.size() + privateKey.size());
    input.append(data).append(".").append(random).append(encodedKey).append(privateKey);
    Digest digest{};
    unsigned int len = 0;
    // SHA-256 on memory cannot fail short of a broken OpenSSL; a zero digest would never verify.
    if (EVP_Digest(input.data(), input.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1) digest.fill(0);
    OPENSSL_cleanse(input.data(), input.size());
    return digest;
}

// The nonce part of a state; empty when the state is not of three parts.
std::string_view noncePart(std::string_view state) {
    // For "login.abc.sig" the dots are at 5 and 9, so the result is the 3 characters from 6,
    // "abc". A third dot gives an empty view. The view points into the caller's text.
    std::size_t first = state.find('.');
    if (first == std::string_view::npos) return {};
    std::size_t second = state.find('.', first + 1);
    if (second == std::string_view::npos || state.find('.', second + 1) != std::string_view::npos) return {};
    return state.substr(first + 1, second - first - 1);
}

}  // namespace

// The data is checked only for being empty. With a dot in it, as in "a.b", a state is still made,
// but it has four parts and VerifyState refuses it.
errors::Result<GeneratedState> GenerateState(const Config* cfg, std::string_view data,
                                             std::chrono::system_clock::time_point issuedAt) {
    if (cfg == nullptr) return errors::Fail(errors::New("cfg cannot be nil"));
    if (cfg->PrivateKey.empty()) return errors::Fail(errors::New("private key cannot be empty"));
    if (data.empty()) return errors::Fail(errors::New("data cannot be empty"));

    auto nonce = RandomBytes(kRandomSize);
    if (!nonce) return errors::Fail(errors::Wrap(nonce.error(), "failed to generate random bytes"));
    const auto secs = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(issuedAt.time_since_epoch()).count());
    // Overwrites the first 8 random bytes, highest byte first: i = 0 shifts by 56 and i = 7 by 0,
    // so 258 seconds end in the bytes 1, 2.
    for (std::size_t i = 0; i < kTimeSize; ++i)
        (*nonce)[i] = static_cast<std::uint8_t>(secs >> (8 * (kTimeSize - 1 - i)));
    auto key = RandomBytes(kRandomSize);
    if (!key) return errors::Fail(errors::Wrap(key.error(), "failed to generate userAgentKey bytes"));

    std::string random = EncodeBase64URL(*nonce);
    // The nonce is signed as encoded text, so VerifyState can pass the received part on without
    // decoding it. The key must be encoded here, before it is moved into the result.
    Digest digest = sign(data, random, EncodeBase64URL(*key), cfg->PrivateKey);

    GeneratedState out;
    out.State.append(data).append(".").append(random).append(".").append(EncodeBase64URL(digest));
    out.UserAgentKey = std::move(*key);
    return out;
}

errors::Result<std::string> VerifyState(const Config* cfg, std::string_view state, const Bytes& userAgentKey) {
    if (cfg == nullptr) return errors::Fail(errors::New("cfg cannot be nil"));
    if (cfg->PrivateKey.empty()) return errors::Fail(errors::New("private key cannot be empty"));
    if (state.empty()) return errors::Fail(errors::New("state cannot be empty"));
    if (userAgentKey.empty()) return errors::Fail(errors::New("userAgentKey cannot be empty"));

    // Empty pieces are kept, so "a..c" counts as three parts and fails the later check for empty
    // ones, while the count in the error message stays exact.
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        std::size_t dot = state.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(state.substr(start));
            break;
        }
        parts.push_back(state.substr(start, dot - start));
        start = dot + 1;
    }
    if (parts.size() != 3) {
        return errors::Fail(errors::New(
            fmt::format("state must have exactly 3 parts (data.random.signature), got {} parts", parts.size())));
    }
    for (auto p : parts) {
        if (p.empty()) return errors::Fail(errors::New("state parts cannot be empty"));
    }

    Digest expected = sign(parts[0], parts[1], EncodeBase64URL(userAgentKey), cfg->PrivateKey);
    auto received = DecodeBase64URL(parts[2]);
    if (!received) return errors::Fail(errors::Wrap(received.error(), "failed to decode received signature"));

    // The length is not secret; the bytes are compared without an early exit.
    if (received->size() != kDigestSize || CRYPTO_memcmp(received->data(), expected.data(), kDigestSize) != 0) {
        return errors::Fail(errors::New("invalid state signature"));
    }
    // A copy, so the result does not depend on the lifetime of the caller's state text.
    return std::string(parts[0]);
}

errors::Result<StateNonce> ReadStateNonce(std::string_view state) {
    std::string_view nonce = noncePart(state);
    auto raw = DecodeBase64URL(nonce);
    // A state without exactly three parts arrives here as an empty nonce, which cannot yield 32
    // bytes, so it gets the same error.
    if (!raw || raw->size() != kRandomSize) return errors::Fail(errors::New("state nonce is malformed"));
    std::uint64_t secs = 0;
    for (std::size_t i = 0; i < kTimeSize; ++i) secs = secs << 8 | (*raw)[i];
    // Beyond what a time point holds: never made by GenerateState.
    if (secs > static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                              std::chrono::system_clock::time_point::max().time_since_epoch())
                                              .count())) {
        // Converting a larger number of seconds to the clock's own ticks could overflow.
        return errors::Fail(errors::New("state nonce is malformed"));
    }
    return StateNonce{std::string(nonce),
                      std::chrono::system_clock::time_point(std::chrono::seconds(static_cast<std::int64_t>(secs)))};
}

// The same state and key give the same verifier each time, so it can be computed again for the
// exchange. Only the nonce part of the state enters; a malformed state contributes an empty nonce
// and still yields 43 characters.
std::string CodeVerifier(const Config& cfg, std::string_view state, const Bytes& userAgentKey) {
    std::string message = "pkce.";
    message.append(noncePart(state)).append(".").append(EncodeBase64URL(userAgentKey));
    Digest mac{};
    unsigned int len = 0;
    // A failed HMAC leaves zeros: the exchange then fails at Discord, as a wrong verifier does.
    if (HMAC(EVP_sha256(), cfg.PrivateKey.data(), static_cast<int>(cfg.PrivateKey.size()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(), &len) == nullptr) {
        mac.fill(0);
    }
    return EncodeBase64URL(mac);
}

std::string CodeChallenge(std::string_view verifier) {
    Digest digest{};
    unsigned int len = 0;
    // Hashes the verifier's characters as they stand, not the 32 bytes they encode, as S256
    // requires.
    if (EVP_Digest(verifier.data(), verifier.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1) digest.fill(0);
    return EncodeBase64URL(digest);
}

}  // namespace oauth
