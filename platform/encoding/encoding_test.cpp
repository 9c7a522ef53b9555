/*
 * Runs the encoders and decoders over one table of inputs and wanted results, then round-trips
 * data of growing length, and last checks the position named in a refusal. Small lambdas give the
 * functions one shape, a string_view in and an optional string out, so that a single loop can
 * drive the table. Base64 results pass through opt first, because they carry an error where hex
 * and percent decoding give nullopt.
 */
#include "platform/encoding/encoding.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace {

using encoding::Plus;

// Drops the error text, so a refused input compares equal to nullopt. The table therefore can't
// tell one base64 error from another.
std::optional<std::string> opt(const errors::Result<std::string>& r) {
    return r ? std::optional<std::string>(*r) : std::nullopt;
}

struct Case {
    const char* name;
    std::function<std::optional<std::string>(std::string_view)> fn;
    // Built from a plain literal, a view ends at the first zero byte. The "hex" row holds such a
    // byte and so gives its length of 3 explicitly.
    std::string_view in;
    std::optional<std::string> want;  // nullopt: refused
};

TEST(Encoding, Table) {
    auto b64 = [](std::string_view s) { return std::optional(encoding::Base64Encode(s)); };
    auto unb64 = [](std::string_view s) { return opt(encoding::Base64Decode(s)); };
    auto b64url = [](std::string_view s) { return std::optional(encoding::Base64URLEncode(s)); };
    auto unb64url = [](std::string_view s) { return opt(encoding::Base64URLDecode(s)); };
    auto hex = [](std::string_view s) { return std::optional(encoding::HexEncode(s)); };
    auto unhex = [](std::string_view s) { return encoding::HexDecode(s); };
    auto pct = [](std::string_view s) { return std::optional(encoding::PercentEncode(s)); };
    auto pctPath = [](std::string_view s) { return std::optional(encoding::PercentEncode(s, "$&+,/:;=@")); };
    auto pctQuery = [](std::string_view s) { return std::optional(encoding::PercentEncode(s, {}, Plus::Space)); };
    auto unpct = [](std::string_view s) { return encoding::PercentDecode(s); };
    auto unpctQuery = [](std::string_view s) { return encoding::PercentDecode(s, Plus::Space); };
    // The bytes fb ff bf split into 62, 63, 62, 63, the two positions where the base64 alphabets
    // differ. "Zm9=" is "Zm8=" with the lowest bit of its last character set; that bit belongs to
    // no byte, so it is refused.
    const Case cases[] = {
        {"base64 empty", b64, "", ""},
        {"base64 two pads", b64, "f", "Zg=="},
        {"base64 one pad", b64, "fo", "Zm8="},
        {"base64 no pad", b64, "foo", "Zm9v"},
        {"base64 high bytes", b64, "\xfb\xff\xbf", "+/+/"},
        {"base64 user:password", b64, "client:s3cret:x", "Y2waTX32TpPkD2UooZn7"},
        {"unbase64 padded", unb64, "Zm8=", "fo"},
        {"unbase64 unpadded", unb64, "Zm8", std::nullopt},
        {"unbase64 url alphabet", unb64, "-_-_", std::nullopt},
        {"unbase64 pad inside", unb64, "Zg==Zm8=", std::nullopt},
        {"unbase64 three pads", unb64, "Z===", std::nullopt},
        {"unbase64 trailing bits", unb64, "Zm9=", std::nullopt},
        {"base64url no padding", b64url, "f", "Zg"},
        {"base64url alphabet", b64url, "\xfb\xff\xbf", "-_-_"},
        {"base64url two bytes", b64url, "\xfb\xff", "-_8"},
        {"unbase64url", unb64url, "-_-_", "\xfb\xff\xbf"},
        {"unbase64url empty", unb64url, "", ""},
        {"unbase64url standard alphabet", unb64url, "ab+c", std::nullopt},
        {"unbase64url slash", unb64url, "ab/c", std::nullopt},
        {"unbase64url padding", unb64url, "Zm8=", std::nullopt},
        {"unbase64url impossible length", unb64url, "abcde", std::nullopt},
        {"unbase64url space", unb64url, "ab c", std::nullopt},
        {"unbase64url trailing bits", unb64url, "Zm9", std::nullopt},
        {"hex", hex, {"\x00\x7f\xff", 3}, "007fff"},
        {"unhex either case", unhex, "0aFf", "\x0a\xff"},
        {"unhex odd", unhex, "abc", std::nullopt},
        {"unhex not a digit", unhex, "0g", std::nullopt},
        {"percent unreserved kept", pct, "aZ09-._~", "aZ09-._~"},
        {"percent others", pct, "a b/c:@é", "a%20b%2Fc%3A%40%C3%A9"},
        {"percent path keeps sub-delims", pctPath, "a b/c:@?", "a%20b/c:@%3F"},
        {"percent query space as plus", pctQuery, "a b&c+", "a+b%26c%2B"},
        {"unpercent", unpct, "a%20b%2fc+", "a b/c+"},
        {"unpercent query plus", unpctQuery, "a+b%2B", "a b+"},
        {"unpercent short escape", unpct, "ab%2", std::nullopt},
        {"unpercent bad digit", unpct, "%zz", std::nullopt},
        {"unpercent lone percent", unpct, "%", std::nullopt},
    };
    // Every row fails at this same line, so the name is what tells which one it was.
    for (const auto& c : cases) EXPECT_EQ(c.fn(c.in), c.want) << c.name;
}

TEST(Encoding, RoundTripsEveryLength) {
    std::string data;
    // Lengths 0 to 39 cover each remainder of division by three many times over, and so each form
    // of base64 tail and padding.
    for (int n = 0; n < 40; ++n) {
        EXPECT_EQ(opt(encoding::Base64Decode(encoding::Base64Encode(data))), data);
        std::string url = encoding::Base64URLEncode(data);
        // Without padding, n bytes need 4n/3 characters, rounded up: 1 byte gives 2, 2 give 3 and
        // 3 give 4.
        EXPECT_EQ(url.size(), (data.size() * 4 + 2) / 3);
        EXPECT_EQ(opt(encoding::Base64URLDecode(url)), data);
        EXPECT_EQ(encoding::HexDecode(encoding::HexEncode(data)), data);
        EXPECT_EQ(encoding::PercentDecode(encoding::PercentEncode(data, {}, Plus::Space), Plus::Space), data);
        // The sum is cut to one byte, so the data runs 0xfb, 0x20, 0x45 and on. It mixes high
        // bytes with a space, which percent-encoding turns into "+" here.
        data += char(0xfb + n * 37);
    }
}

TEST(Encoding, RefusalNamesThePosition) {
    // Four characters are a possible length and the first three are in the alphabet, so the
    // refusal can only come from the "*" at index 3.
    auto r = encoding::Base64URLDecode("abc*");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "illegal base64 data at input byte 3");
}

}  // namespace
