/*
 * Converts bytes to and from unpadded base64url through platform/encoding, and draws random bytes
 * from OpenSSL. RandomBytes and the per-thread reserve behind FillFromReserve both go through
 * fillRandom, which turns OpenSSL failures into errors.
 */
#include "pkg/oauth/base64url.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <limits>

#include "platform/encoding/encoding.hpp"

namespace oauth {

std::string EncodeBase64URL(std::span<const std::uint8_t> data) {
    return encoding::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

std::string EncodeBase64URL(std::string_view data) { return encoding::Base64URLEncode(data); }

errors::Result<Bytes> DecodeBase64URL(std::string_view text) {
    auto s = encoding::Base64URLDecode(text);
    if (!s) return errors::Fail(s.error());
    return Bytes(s->begin(), s->end());
}

namespace {

errors::Status fillRandom(std::span<std::uint8_t> out) {
    // RAND_bytes takes its length as an int, so a larger size must be refused before the cast.
    if (out.size() > std::size_t(std::numeric_limits<int>::max()))
        return errors::Fail(errors::New("too many random bytes asked"));
    if (!out.empty() && RAND_bytes(out.data(), int(out.size())) != 1) {
        unsigned long code = ERR_get_error();
        char buf[256] = "unknown error";
        if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
        return errors::Fail(errors::New(fmt::format("RAND_bytes: {}", buf)));
    }
    return {};
}

}  // namespace

errors::Result<Bytes> RandomBytes(std::size_t n) {
    Bytes out(n);
    if (auto st = fillRandom(out); !st) return errors::Fail(st.error());
    return out;
}

errors::Status FillFromReserve(std::span<std::uint8_t> out) {
    if (out.size() > kReserveDrawMax) return errors::Fail(errors::New("too many random bytes asked of the reserve"));
    if (out.empty()) return {};  // an empty span may have no address to copy to
    thread_local std::array<std::uint8_t, 1024> reserve;
    thread_local std::size_t used = reserve.size();  // empty until the first draw
    // With 1000 bytes used, 24 remain; a draw of 64 discards them and refills all 1024. Since a
    // draw is at most 64, one refill is enough.
    if (reserve.size() - used < out.size()) {
        if (auto st = fillRandom(reserve); !st) return st;
        used = 0;
    }
    std::memcpy(out.data(), reserve.data() + used, out.size());
    // Wiped after the copy; `used` then moves past these bytes so they are not handed out again.
    OPENSSL_cleanse(reserve.data() + used, out.size());
    used += out.size();
    return {};
}

}  // namespace oauth
