/*
 * Computes and checks HMAC signatures for compact tokens through OpenSSL's EVP_MAC interface. Sign
 * encodes header and claims, computes the MAC over the joined text and appends it; Verify
 * recomputes the MAC over the text it is given and compares. Both go through HMAC, which draws a
 * context kept for the calling thread and algorithm, so repeated calls with one key skip the key
 * set-up.
 */
#include "lib/jwt/detail/jws.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cstdint>

#include "platform/encoding/encoding.hpp"

namespace jwt::detail {

namespace {

// Index of the HMAC algorithm and its digest's name, or -1.
int algIndex(std::string_view alg) {
    if (alg == "HS256") return 0;
    if (alg == "HS384") return 1;
    if (alg == "HS512") return 2;
    return -1;
}
// Indexed by algIndex, so the order must match its return values.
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
    // Fetched once for the process and kept; null if the fetch failed, which keyedContext checks.
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return mac;
}

// The returned context belongs to the calling thread, and its MAC must be finished before the next
// call there with the same index, which restarts it.
EVP_MAC_CTX* keyedContext(int index, std::string_view key) {
    thread_local KeyedMAC contexts[3];
    KeyedMAC& k = contexts[index];
    if (k.ctx == nullptr) {
        if (hmacAlgorithm() == nullptr || (k.ctx = EVP_MAC_CTX_new(hmacAlgorithm())) == nullptr) return nullptr;
        k.key.clear();
    }
    // An empty cached key means no key is set, so the full initialisation runs; an empty key given
    // by the caller therefore takes this path on repeated calls too.
    if (k.key.empty() || k.key != key) {
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(kDigests[index]), 0),
            OSSL_PARAM_construct_end()};
        if (EVP_MAC_init(k.ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) != 1) {
            // Forgets the key, so the next call sets it afresh instead of reusing a context in an
            // unknown state.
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
    std::string out = encoding::Base64URLEncode(headerJSON);
    out += '.';
    out += encoding::Base64URLEncode(claimsJSON);
    auto mac = HMAC(alg, key, out);
    if (!mac) return errors::Fail(mac.error());
    out += '.';
    out += encoding::Base64URLEncode(*mac);
    return out;
}

bool Verify(std::string_view alg, std::string_view key, std::string_view input, std::string_view signature) {
    auto given = encoding::Base64URLDecode(signature);
    if (!given) return false;
    auto want = HMAC(alg, key, input);
    // Lengths must agree first, since the comparison reads want->size() bytes from both buffers.
    if (!want || want->size() != given->size()) return false;
    return CRYPTO_memcmp(want->data(), given->data(), want->size()) == 0;
}

}  // namespace jwt::detail
