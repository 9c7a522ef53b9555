#include "lib/jwt/detail/jws.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdint>

namespace jwt::detail {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> decodeTable() {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = std::int8_t(i);
    return t;
}
constexpr auto kDecode = decodeTable();

const EVP_MD* digestFor(std::string_view alg) {
    if (alg == "HS256") return EVP_sha256();
    if (alg == "HS384") return EVP_sha384();
    if (alg == "HS512") return EVP_sha512();
    return nullptr;
}

}  // namespace

std::string Base64URLEncode(std::string_view data) {
    std::string out;
    out.reserve((data.size() * 4 + 2) / 3);
    std::size_t i = 0;
    auto byte = [&](std::size_t k) { return std::uint32_t(static_cast<unsigned char>(data[k])); };
    for (; i + 3 <= data.size(); i += 3) {
        std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += kAlphabet[v >> 6 & 63];
        out += kAlphabet[v & 63];
    }
    if (data.size() - i == 1) {
        std::uint32_t v = byte(i) << 16;
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
    } else if (data.size() - i == 2) {
        std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += kAlphabet[v >> 6 & 63];
    }
    return out;
}

std::optional<std::string> Base64URLDecode(std::string_view text) {
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        std::int8_t v = kDecode[static_cast<unsigned char>(c)];
        if (v < 0) return std::nullopt;
        acc = acc << 6 | std::uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += char(acc >> bits & 0xff);
        }
    }
    // Left-over bits must be zero, so every text has one decoding only.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

bool IsHMACAlgorithm(std::string_view alg) { return digestFor(alg) != nullptr; }

errors::Result<std::string> HMAC(std::string_view alg, std::string_view key, std::string_view input) {
    const EVP_MD* md = digestFor(alg);
    if (md == nullptr) return errors::Fail(errors::New("unsupported signing algorithm"));
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (::HMAC(md, key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(input.data()), input.size(),
               mac, &len) == nullptr) {
        return errors::Fail(errors::New("HMAC failed"));
    }
    return std::string(reinterpret_cast<const char*>(mac), len);
}

errors::Result<std::string> Sign(std::string_view alg, std::string_view key, std::string_view headerJSON,
                                 std::string_view claimsJSON) {
    std::string out = Base64URLEncode(headerJSON);
    out += '.';
    out += Base64URLEncode(claimsJSON);
    auto mac = HMAC(alg, key, out);
    if (!mac) return errors::Fail(mac.error());
    out += '.';
    out += Base64URLEncode(*mac);
    return out;
}

bool Verify(std::string_view alg, std::string_view key, std::string_view input, std::string_view signature) {
    auto given = Base64URLDecode(signature);
    if (!given) return false;
    auto want = HMAC(alg, key, input);
    if (!want || want->size() != given->size()) return false;
    return CRYPTO_memcmp(want->data(), given->data(), want->size()) == 0;
}

}  // namespace jwt::detail
