#include "pkg/oauth/base64url.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>
#include <limits>

namespace oauth {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<int, 256> makeReverse() {
    std::array<int, 256> table{};
    for (auto& v : table) v = -1;
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) table[static_cast<unsigned char>(kAlphabet[i])] = int(i);
    return table;
}
constexpr std::array<int, 256> kReverse = makeReverse();

}  // namespace

std::string EncodeBase64URL(std::span<const std::uint8_t> data) {
    std::string out;
    out.reserve((data.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        std::uint32_t v = (std::uint32_t(data[i]) << 16) | (std::uint32_t(data[i + 1]) << 8) | data[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    std::size_t rest = data.size() - i;
    if (rest == 1) {
        std::uint32_t v = std::uint32_t(data[i]) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
    } else if (rest == 2) {
        std::uint32_t v = (std::uint32_t(data[i]) << 16) | (std::uint32_t(data[i + 1]) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

std::string EncodeBase64URL(std::string_view data) {
    return EncodeBase64URL(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

errors::Result<Bytes> DecodeBase64URL(std::string_view text) {
    if (text.size() % 4 == 1) {
        return errors::Fail(errors::New(fmt::format("illegal base64 data at input byte {}", text.size() - 1)));
    }
    Bytes out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        int v = kReverse[static_cast<unsigned char>(text[i])];
        if (v < 0) return errors::Fail(errors::New(fmt::format("illegal base64 data at input byte {}", i)));
        acc = (acc << 6) | std::uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(std::uint8_t((acc >> bits) & 0xff));
        }
    }
    return out;
}

errors::Result<Bytes> RandomBytes(std::size_t n) {
    Bytes out(n);
    if (n > std::size_t(std::numeric_limits<int>::max()))
        return errors::Fail(errors::New("too many random bytes asked"));
    if (n > 0 && RAND_bytes(out.data(), int(n)) != 1) {
        unsigned long code = ERR_get_error();
        char buf[256] = "unknown error";
        if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
        return errors::Fail(errors::New(fmt::format("RAND_bytes: {}", buf)));
    }
    return out;
}

}  // namespace oauth
