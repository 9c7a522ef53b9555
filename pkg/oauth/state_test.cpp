/*
 * Tests the state functions directly, with no HTTP involved. The tests generate a fresh state,
 * take it apart with a small splitter where they need its pieces, change one thing and check what
 * VerifyState, ReadStateNonce or CodeVerifier makes of it. Error texts are compared too, because
 * they show which check refused the input. Nonces and keys are random on each run, so expectations
 * rest on lengths, on equality and on differences, not on fixed states.
 */
#include "pkg/oauth/state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <set>

namespace oauth {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const Config kCfg{"test-private-key"};

// Keeps empty pieces and the text after the last dot, so "a." gives "a" and an empty string, the
// same way VerifyState counts parts.
std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t dot; (dot = s.find('.', start)) != std::string::npos; start = dot + 1) {
        out.push_back(s.substr(start, dot - start));
    }
    out.push_back(s.substr(start));
    return out;
}

TEST(State, GeneratedStateHasThreePartsAndVerifies) {
    auto g = GenerateState(&kCfg, "login");
    ASSERT_TRUE(g) << g.error().Message();
    auto parts = split(g->State);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0], "login");
    // 32 bytes are 256 bits, and 43 characters of 6 bits hold 258, so unpadded base64url needs
    // exactly 43. The signature has the same length for the same reason.
    EXPECT_EQ(parts[1].size(), 43u);
    EXPECT_EQ(parts[2].size(), 43u);
    EXPECT_EQ(g->UserAgentKey.size(), 32u);

    auto data = VerifyState(&kCfg, g->State, g->UserAgentKey);
    ASSERT_TRUE(data) << data.error().Message();
    EXPECT_EQ(*data, "login");

    // The same data signed twice must give another nonce and another key; a repeat would mean that
    // the random bytes were reused.
    auto again = GenerateState(&kCfg, "login");
    ASSERT_TRUE(again);
    EXPECT_NE(again->State, g->State);
    EXPECT_NE(again->UserAgentKey, g->UserAgentKey);
}

TEST(State, RefusesMissingInputsInOrder) {
    const Config noKey{""};
    struct Case {
        const Config* cfg;
        std::string data;
        std::string want;
    };
    // The last case lacks both the config and the data, which pins down that the config is checked
    // first.
    for (const Case& c : std::vector<Case>{{nullptr, "login", "cfg cannot be nil"},
                                           {&noKey, "login", "private key cannot be empty"},
                                           {&kCfg, "", "data cannot be empty"},
                                           {nullptr, "", "cfg cannot be nil"}}) {
        auto g = GenerateState(c.cfg, c.data);
        ASSERT_FALSE(g);
        EXPECT_EQ(g.error().Message(), c.want);
        EXPECT_TRUE(g.error().Location().has_value());
    }
    // The argument checks come before any parsing, so "a.b.c" will do although nobody signed it.
    const Bytes key(32, 7);
    EXPECT_EQ(VerifyState(nullptr, "a.b.c", key).error().Message(), "cfg cannot be nil");
    EXPECT_EQ(VerifyState(&noKey, "a.b.c", key).error().Message(), "private key cannot be empty");
    EXPECT_EQ(VerifyState(&kCfg, "", key).error().Message(), "state cannot be empty");
    EXPECT_EQ(VerifyState(&kCfg, "a.b.c", {}).error().Message(), "userAgentKey cannot be empty");
}

// Starts from one valid state and varies one element per case. The expected messages follow the
// order of the checks: number of parts, empty parts, decoding of the signature, then its length
// and bytes.
TEST(State, VerifyRefusesTamperedStates) {
    auto g = GenerateState(&kCfg, "login");
    ASSERT_TRUE(g);
    auto parts = split(g->State);
    const std::string& data = parts[0];
    const std::string& random = parts[1];
    const std::string& sig = parts[2];
    auto sigBytes = DecodeBase64URL(sig).value();

    Bytes shorter(sigBytes.begin(), sigBytes.end() - 1);
    Bytes longer = sigBytes;
    longer.push_back(0);
    // The first 31 bytes still match, so this catches a comparison that leaves out the end of the
    // signature.
    Bytes lastByteFlipped = sigBytes;
    lastByteFlipped.back() ^= 1;
    // With the "=" the text is again 43 characters long, like a real signature, so the padding has
    // to be refused for itself and not for its length.
    std::string padded = EncodeBase64URL(shorter) + "=";  // 31 bytes encode to 42 characters
    std::string foreign = sig;
    // "+" belongs to the standard base64 alphabet; base64url writes "-" for that value.
    foreign[5] = '+';

    Bytes otherKey = g->UserAgentKey;
    otherKey[0] ^= 0x80;
    const Config otherPrivate{"another-private-key"};

    struct Case {
        std::string name;
        std::string state;
        Bytes key;
        const Config* cfg;
        std::string want;  // message prefix
    };
    const std::string decodeFail = "failed to decode received signature: ";
    // The 31-byte and 33-byte signatures are well-formed base64url, so they pass decoding and fail
    // on size. The "other nonce" case drops the first character and appends "A", which keeps the
    // length at 43 and leaves only the signature to notice the change.
    std::vector<Case> cases = {
        {"two parts", data + "." + random, g->UserAgentKey, &kCfg,
         "state must have exactly 3 parts (data.random.signature), got 2 parts"},
        {"four parts", g->State + ".x", g->UserAgentKey, &kCfg,
         "state must have exactly 3 parts (data.random.signature), got 4 parts"},
        {"one part", "login", g->UserAgentKey, &kCfg,
         "state must have exactly 3 parts (data.random.signature), got 1 parts"},
        {"empty data", "." + random + "." + sig, g->UserAgentKey, &kCfg, "state parts cannot be empty"},
        {"empty middle", data + ".." + sig, g->UserAgentKey, &kCfg, "state parts cannot be empty"},
        {"empty signature", data + "." + random + ".", g->UserAgentKey, &kCfg, "state parts cannot be empty"},
        {"padded signature", data + "." + random + "." + padded, g->UserAgentKey, &kCfg, decodeFail},
        {"standard alphabet", data + "." + random + "." + foreign, g->UserAgentKey, &kCfg, decodeFail},
        {"31-byte signature", data + "." + random + "." + EncodeBase64URL(shorter), g->UserAgentKey, &kCfg,
         "invalid state signature"},
        {"33-byte signature", data + "." + random + "." + EncodeBase64URL(longer), g->UserAgentKey, &kCfg,
         "invalid state signature"},
        {"last byte differs", data + "." + random + "." + EncodeBase64URL(lastByteFlipped), g->UserAgentKey, &kCfg,
         "invalid state signature"},
        {"other data", "logout." + random + "." + sig, g->UserAgentKey, &kCfg, "invalid state signature"},
        {"other nonce", data + "." + random.substr(1) + "A." + sig, g->UserAgentKey, &kCfg, "invalid state signature"},
        {"other user-agent key", g->State, otherKey, &kCfg, "invalid state signature"},
        {"other private key", g->State, g->UserAgentKey, &otherPrivate, "invalid state signature"},
    };
    for (const Case& c : cases) {
        auto got = VerifyState(c.cfg, c.state, c.key);
        ASSERT_FALSE(got) << c.name;
        EXPECT_THAT(got.error().Message(), StartsWith(c.want)) << c.name;
        // The decoder's own reason must follow the prefix, so a bare prefix is not enough.
        if (c.want == decodeFail) {
            EXPECT_GT(got.error().Message().size(), c.want.size()) << c.name;
        }
    }
}

TEST(State, DataWithDotNeverVerifies) {
    // Generation succeeds, but the state reads as "a", "b", nonce and signature, which makes four
    // parts.
    auto g = GenerateState(&kCfg, "a.b");
    ASSERT_TRUE(g) << g.error().Message();
    auto got = VerifyState(&kCfg, g->State, g->UserAgentKey);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "state must have exactly 3 parts (data.random.signature), got 4 parts");
}

// Random damage to a valid state never verifies and never breaks the parser. The one
// exception is a last signature character that differs only in the unused low bits,
// which still decodes to the same signature over the same data.
TEST(State, DamagedStatesNeverVerify) {
    auto g = GenerateState(&kCfg, "login");
    ASSERT_TRUE(g);
    // A fixed seed repeats the same sequence of random numbers on each run, though the state being
    // damaged is new.
    std::mt19937 rng(20261221);
    // Mixes base64url characters with the separator, padding, standard-alphabet signs and a space.
    std::string chars = "ABCXYZabcxyz0189-_.=+/ ";
    // Added separately, because building the string from a literal would stop at the NUL.
    chars += '\0';
    chars += '\xff';
    int refused = 0;
    for (int i = 0; i < 3000; ++i) {
        std::string s = g->State;
        switch (rng() % 4) {
            case 0:
                s[rng() % s.size()] = chars[rng() % chars.size()];
                break;
            case 1:
                // An erase that reaches past the end is cut short there, so this removes one to
                // three characters.
                s.erase(rng() % s.size(), 1 + rng() % 3);
                break;
            case 2:
                s.insert(rng() % (s.size() + 1), 1, chars[rng() % chars.size()]);
                break;
            case 3:
                // The new length is below the old one and may be 0, which also reaches the check
                // for an empty state.
                s = s.substr(0, rng() % s.size());
                break;
        }
        // Only a replacement can pick the character that was already there; the other kinds of
        // damage change the length.
        if (s == g->State) continue;
        auto got = VerifyState(&kCfg, s, g->UserAgentKey);
        // The last of the 43 characters carries 4 bits of the signature and 2 spare ones, so a
        // changed last character may still stand for the same 32 bytes. Data and nonce must then
        // be untouched.
        if (got) {
            auto want = split(g->State);
            auto parts = split(s);
            ASSERT_EQ(parts.size(), 3u) << s;
            EXPECT_EQ(parts[0], want[0]) << s;
            EXPECT_EQ(parts[1], want[1]) << s;
            EXPECT_EQ(DecodeBase64URL(parts[2]).value(), DecodeBase64URL(want[2]).value()) << s;
        } else {
            refused++;
        }
    }
    // The margin of 500 rounds covers replacements that changed nothing and the accepted last
    // characters.
    EXPECT_GT(refused, 2500);
}

// The nonce tells when its state was made (whole seconds) and names it; anything that
// is not a state's nonce is refused.
TEST(State, NonceCarriesTheTimeItWasMade) {
    // The extra 900 milliseconds must be gone when the time is read back, since the nonce stores
    // whole seconds.
    const auto made =
        std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'123)) + std::chrono::milliseconds(900);
    auto g = GenerateState(&kCfg, "login", made);
    ASSERT_TRUE(g);
    auto nonce = ReadStateNonce(g->State);
    ASSERT_TRUE(nonce) << nonce.error().Message();
    EXPECT_EQ(nonce->IssuedAt, std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'123)));
    EXPECT_EQ(nonce->ID, split(g->State)[1]);
    // Made at the same instant, so the first 8 bytes of both nonces are equal and only the other
    // 24 can tell them apart.
    auto other = GenerateState(&kCfg, "login", made);
    ASSERT_TRUE(other);
    EXPECT_NE(ReadStateNonce(other->State)->ID, nonce->ID) << "the rest is random";

    // In turn: one part, a nonce that is too short, four parts, 44 characters that decode to 33
    // bytes, and 42 that decode to 31. The last two sit just either side of the required 32.
    for (const std::string& bad :
         std::vector<std::string>{"login", "login.abc.sig", "a.b.c.d", "login." + std::string(43, '_') + "x.sig",
                                  "login." + std::string(42, 'A') + ".s"}) {
        EXPECT_FALSE(ReadStateNonce(bad)) << bad;
    }
}

// The verifier is RFC 7636's: 43 unreserved characters; it differs with the state, the
// browser's key and the private key, and its S256 challenge is base64url(SHA-256).
TEST(State, CodeVerifierIsBoundToStateKeyAndBrowser) {
    auto g = GenerateState(&kCfg, "login");
    auto h = GenerateState(&kCfg, "login");
    ASSERT_TRUE(g && h);
    const std::string v = CodeVerifier(kCfg, g->State, g->UserAgentKey);
    EXPECT_EQ(v.size(), 43u);
    EXPECT_EQ(v.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    // Must be repeatable, because the verifier is derived again and not stored.
    EXPECT_EQ(CodeVerifier(kCfg, g->State, g->UserAgentKey), v);
    // From here one input changes at a time: the state, then the browser's key, then the private
    // key.
    EXPECT_NE(CodeVerifier(kCfg, h->State, g->UserAgentKey), v);
    EXPECT_NE(CodeVerifier(kCfg, g->State, h->UserAgentKey), v);
    EXPECT_NE(CodeVerifier(Config{"another-key"}, g->State, g->UserAgentKey), v);
    // A pair computed elsewhere (sha256 then unpadded base64url).
    EXPECT_EQ(CodeChallenge("dBjftJeZ4CVP-mJ92K27uhbUJU1p1r-wW1gFWFOEjXk"),
              "6Y3vkOgSwz2skbRkaUT_UFe6JaIeTED0E2ZNnarAPDM");
}

}  // namespace
}  // namespace oauth
