#include "lib/jwt/detail/jws.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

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

// Index of the HMAC algorithm and its digest's name, or -1.
int algIndex(std::string_view alg) {
    if (alg == "HS256") return 0;
    if (alg == "HS384") return 1;
    if (alg == "HS512") return 2;
    return -1;
}
constexpr const char* kDigests[] = {"SHA256", "SHA384", "SHA512"};

// A keyed MAC context per thread and algorithm. Fetching the algorithm and
// setting the key on every call takes library-wide locks, which request
// threads would otherwise contend for; re-initialising a keyed context does not.
struct KeyedMAC {
    EVP_MAC_CTX* ctx = nullptr;
    std::string key;
    ~KeyedMAC() { EVP_MAC_CTX_free(ctx); }
};

EVP_MAC* hmacAlgorithm() {
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return mac;
}

EVP_MAC_CTX* keyedContext(int index, std::string_view key) {
    thread_local KeyedMAC contexts[3];
    KeyedMAC& k = contexts[index];
    if (k.ctx == nullptr) {
        if (hmacAlgorithm() == nullptr || (k.ctx = EVP_MAC_CTX_new(hmacAlgorithm())) == nullptr) return nullptr;
        k.key.clear();
    }
    if (k.key.empty() || k.key != key) {
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(kDigests[index]), 0),
            OSSL_PARAM_construct_end()};
        if (EVP_MAC_init(k.ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) != 1) {
            k.key.clear();
            return nullptr;
        }
        k.key = std::string(key);
    } else if (EVP_MAC_init(k.ctx, nullptr, 0, nullptr) != 1) {
        return nullptr;
    }
    return k.ctx;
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
    std::string out(text.size() * 3 / 4, '\0');
    std::size_t o = 0;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        std::int8_t v = kDecode[static_cast<unsigned char>(c)];
        if (v < 0) return std::nullopt;
        acc = (acc << 6 | std::uint32_t(v)) & 0xffffff;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out[o++] = char(acc >> bits & 0xff);
        }
    }
    // Left-over bits must be zero, so every text has one decoding only.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    out.resize(o);
    return out;
}

bool IsHMACAlgorithm(std::string_view alg) { return algIndex(alg) >= 0; }

errors::Result<std::string> HMAC(std::string_view alg, std::string_view key, std::string_view input) {
    int index = algIndex(alg);
    if (index < 0) return errors::Fail(errors::New("unsupported signing algorithm"));
    EVP_MAC_CTX* ctx = keyedContext(index, key);
    unsigned char mac[EVP_MAX_MD_SIZE];
    std::size_t len = 0;
    if (ctx == nullptr ||
        EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1 ||
        EVP_MAC_final(ctx, mac, &len, sizeof mac) != 1) {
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
