/*
 * Converts bytes to and from base64, hex and percent-encoded text. The base64 functions share
 * encode64 and decode64 and differ in alphabet and padding; Base64Decode strips the padding first,
 * as decode64 treats "=" like any foreign character. Hex and percent decoding both read digits
 * through HexValue. Base64 refusals carry an error naming the input byte, the others are a plain
 * nullopt.
 */
#include "platform/encoding/encoding.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace encoding {

namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kHexLower = "0123456789abcdef";
constexpr std::string_view kHexUpper = "0123456789ABCDEF";

using Reverse = std::array<std::int8_t, 256>;

// Inverts an alphabet into a table over all 256 byte values, with -1 for characters outside it.
// The cast to unsigned char keeps bytes from 0x80 up from becoming negative indexes.
constexpr Reverse reverseOf(std::string_view alphabet) {
    Reverse t{};
    t.fill(-1);
    for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = std::int8_t(i);
    return t;
}
constexpr Reverse kStdReverse = reverseOf(kStd);
constexpr Reverse kURLReverse = reverseOf(kURL);

std::string encode64(std::string_view data, std::string_view alphabet, bool pad) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    auto byte = [&](std::size_t k) { return std::uint32_t(static_cast<unsigned char>(data[k])); };
    std::size_t i = 0;
    // Three bytes make four 6-bit indexes: "foo" is 0x666f6f, which splits into 25, 38, 61, 47 and
    // gives "Zm9v".
    for (; i + 3 <= data.size(); i += 3) {
        std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
        out += alphabet[v & 63];
    }
    std::size_t rest = data.size() - i;
    if (rest == 0) return out;
    // One or two bytes are left. They sit at the high end with zeros below, so one byte gives two
    // characters and two give three; "f" becomes "Zg", plus "==" when padded.
    std::uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (rest == 2) out += alphabet[v >> 6 & 63];
    if (pad) out.append(3 - rest, '=');
    return out;
}

errors::Error illegal(std::size_t at) { return errors::New(fmt::format("illegal base64 data at input byte {}", at)); }

// Decodes `text`, without its padding, over `reverse`.
errors::Result<std::string> decode64(std::string_view text, const Reverse& reverse) {
    // A single character beyond full groups carries 6 bits, less than a byte, so no input encodes
    // to such a length.
    if (text.size() % 4 == 1) return errors::Fail(illegal(text.size() - 1));
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::int8_t v = reverse[static_cast<unsigned char>(text[i])];
        if (v < 0) return errors::Fail(illegal(i));
        // The mask stops old bits from piling up. At most 12 bits are pending here, so none still
        // needed are lost.
        acc = (acc << 6 | std::uint32_t(v)) & 0xffffff;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // For "Zg" the values 25 and 32 make 1632 in 12 bits; shifted right by 4 that is 102,
            // "f", with four zero bits left over.
            out += char(acc >> bits & 0xff);
        }
    }
    // Left-over bits must be zero, so every text has one decoding only.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return errors::Fail(illegal(text.size() - 1));
    return out;
}

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

}  // namespace

std::string Base64Encode(std::string_view data) { return encode64(data, kStd, true); }

errors::Result<std::string> Base64Decode(std::string_view text) {
    // Names the start of the incomplete last group: byte 0 for "Zm8", byte 4 for a text of six
    // characters.
    if (text.size() % 4 != 0) return errors::Fail(illegal(text.size() - text.size() % 4));
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    // At most two "=" are removed, so a third reaches decode64 and is refused: "Z===" arrives
    // there as "Z=".
    return decode64(text.substr(0, text.size() - padding), kStdReverse);
}

std::string Base64URLEncode(std::string_view data) { return encode64(data, kURL, false); }

errors::Result<std::string> Base64URLDecode(std::string_view text) { return decode64(text, kURLReverse); }

std::string HexEncode(std::string_view data) {
    std::string out;
    out.reserve(data.size() * 2);
    // Iterating as unsigned char matters: a negative char would shift to a negative index.
    for (unsigned char c : data) {
        out += kHexLower[c >> 4];
        out += kHexLower[c & 15];
    }
    return out;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> HexDecode(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += char(hi << 4 | lo);
    }
    return out;
}

std::string PercentEncode(std::string_view s, std::string_view keep, Plus plus) {
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        // `keep` is tested before the space rule, so a space listed there stays a space. A "+" not
        // listed becomes "%2B" and can't be mistaken for an encoded space.
        if (unreserved(c) || keep.find(char(c)) != std::string_view::npos) {
            out += char(c);
        } else if (c == ' ' && plus == Plus::Space) {
            out += '+';
        } else {
            out += '%';
            out += kHexUpper[c >> 4];
            out += kHexUpper[c & 15];
        }
    }
    return out;
}

std::optional<std::string> PercentDecode(std::string_view s, Plus plus) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            // Both digits must lie inside the text: in "ab%2" the "%" is at 2 and the size is 4,
            // so it is refused.
            if (i + 2 >= s.size()) return std::nullopt;
            int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out += char(hi << 4 | lo);
            // Skips the digits, and the decoded byte is not looked at again: "%2541" gives "%41",
            // not "A".
            i += 2;
        } else if (c == '+' && plus == Plus::Space) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace encoding
