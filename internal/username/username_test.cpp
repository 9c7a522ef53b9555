/*
 * Checks what username::Normalize accepts, stores and refuses, and which spellings username::Key
 * treats as one name. Both tests are tables: each row holds raw bytes and the expected outcome,
 * and a loop runs the rows and names the row that fails. Normalize yields either the stored form
 * or an error whose message is compared word for word with the constants below. The second test
 * ends by joining the two calls, taking the key of what Normalize accepted.
 */
#include "internal/username/username.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr const char* kRequired = "Username is required";
// Both ends are tested from either side: 2 and 32 characters pass, 1 and 33 do not. The count is
// taken after trimming, so "  a  " is one character, while input of nothing but white space gets
// kRequired instead.
constexpr const char* kLength = "Username must be between 2 and 32 characters";
// Such characters are refused, not dropped: the tab in "ali\tce" fails, while the tab after "
// alice \t\n" is trimmed off as surrounding space.
constexpr const char* kChars = "Username contains characters that are not allowed";
constexpr const char* kUTF8 = "Username must be valid UTF-8 text";
// Length alone is not enough: "--.." has four characters, within the limits, and is still refused.
constexpr const char* kNoLetter = "Username must contain a letter or a digit";
// Latin with one Cyrillic or Greek letter is refused, but a wholly Cyrillic name passes, and so
// does Latin together with Han and Katakana.
constexpr const char* kMixed = "Username must not mix scripts that look alike, such as Latin and Cyrillic";

TEST(Username, Rules) {
    struct Case {
        const char* name;
        std::string raw;
        std::string want;     // the stored form when accepted
        const char* problem;  // the message when refused
    } cases[] = {
        {"plain", "alice", "alice", nullptr},
        {"case kept", "ALICE", "ALICE", nullptr},
        {"surrounding spaces trimmed", "  alice \t\n", "alice", nullptr},
        {"inner space kept", "alice cooper", "alice cooper", nullptr},
        {"NFD composed to NFC", "Ame\xCC\x81lie", "Am\xC3\xA9lie", nullptr},
        {"NFC unchanged", "Am\xC3\xA9lie", "Am\xC3\xA9lie", nullptr},
        {"Cyrillic name", "\xD0\x90\xD0\xBB\xD0\xB8\xD1\x81\xD0\xB0", "\xD0\x90\xD0\xBB\xD0\xB8\xD1\x81\xD0\xB0",
         nullptr},
        {"Cyrillic a among Latin", "\xD0\xB0lice", "", kMixed},
        {"Latin with Han and Katakana", "taro\xE5\xA4\xAA\xE9\x83\x8E\xE3\x82\xBF",
         "taro\xE5\xA4\xAA\xE9\x83\x8E\xE3\x82\xBF", nullptr},
        {"Greek omicron among Latin", "r\xCE\xBFot", "", kMixed},
        {"digits only", "1234", "1234", nullptr},
        {"combining marks only", "\xCC\x81\xCC\x82\xCC\x83", "", kNoLetter},
        {"punctuation only", "--..", "", kNoLetter},
        {"Hangul filler after", "admin\xE3\x85\xA4", "", kChars},
        {"Braille blank after", "admin\xE2\xA0\x80", "", kChars},
        {"variation selector after", "admin\xEF\xB8\x8F", "", kChars},
        {"combining grapheme joiner inside", "ad\xCD\x8Fmin", "", kChars},
        {"Hangul choseong filler", "ad\xE1\x85\x9Fmin", "", kChars},
        {"halfwidth Hangul filler", "ad\xEF\xBE\xA0min", "", kChars},
        {"soft hyphen", "ad\xC2\xADmin", "", kChars},
        {"two characters", "ab", "ab", nullptr},
        {"32 characters", std::string(32, 'x'), std::string(32, 'x'), nullptr},
        {"32 accented, counted after composing",
         [] {
             // Each round adds a letter and a combining accent, 3 bytes and two code points. The
             // 64 code points compose to 32 characters of 2 bytes each, just at the limit; counted
             // before composing they would be too many.
             std::string s;
             for (int i = 0; i < 32; ++i) s += "e\xCC\x81";
             return s;
         }(),
         [] {
             std::string s;
             for (int i = 0; i < 32; ++i) s += "\xC3\xA9";
             return s;
         }(),
         nullptr},
        {"empty", "", "", kRequired},
        {"only white space", " \t\xC2\xA0 ", "", kRequired},
        {"one character", "a", "", kLength},
        {"one after trimming", "  a  ", "", kLength},
        {"33 characters", std::string(33, 'x'), "", kLength},
        {"100000 characters", std::string(100000, 'x'), "", kLength},
        {"zero-width space",
         "ali\xE2\x80\x8B"
         "ce",
         "", kChars},
        {"right-to-left override",
         "\xE2\x80\xAE"
         "ecila",
         "", kChars},
        {"NUL byte", std::string("ali\0ce", 6), "", kChars},
        {"tab inside", "ali\tce", "", kChars},
        {"no-break space inside",
         "ali\xC2\xA0"
         "ce",
         "", kChars},
        {"private use", "ali\xEE\x80\x80", "", kChars},
        {"invalid UTF-8",
         "ali\xFF"
         "ce",
         "", kUTF8},
        {"truncated sequence", "alic\xC3", "", kUTF8},
        {"encoded surrogate", "ali\xED\xA0\x80", "", kUTF8},
        {"overlong slash", "ali\xC0\xAF", "", kUTF8},
    };
    for (const auto& c : cases) {
        auto got = username::Normalize(c.raw);
        // A null problem marks a row that must be accepted; only then is want compared.
        if (c.problem) {
            // ASSERT leaves the test at the first failure, so error() below is not read from a
            // result that holds a name. The streamed *got is evaluated only when the assertion
            // fails.
            ASSERT_FALSE(got.has_value()) << c.name << " gave " << *got;
            EXPECT_EQ(got.error().Message(), c.problem) << c.name;
        } else {
            ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
            EXPECT_EQ(*got, c.want) << c.name;
        }
    }
}

// Names that read as "admin" (or as one another) share a key and so cannot both be
// users; names that merely resemble each other in part do not.
TEST(Username, LookAlikesShareAKey) {
    const std::string admin = username::Key("admin");
    struct Case {
        const char* name;
        std::string raw;
        bool sameAsAdmin;
    } cases[] = {
        {"upper case", "ADMIN", true},
        {"capital dotted I", "ADM\xC4\xB0N", true},
        {"dotless i", "adm\xC4\xB1n", true},
        {"fullwidth", "\xEF\xBD\x81\xEF\xBD\x84\xEF\xBD\x8D\xEF\xBD\x89\xEF\xBD\x8E", true},
        {"mathematical bold", "\xF0\x9D\x90\x9A\xF0\x9D\x90\x9D\xF0\x9D\x90\xA6\xF0\x9D\x90\xA2\xF0\x9D\x90\xA7", true},
        {"Cyrillic a",
         "\xD0\xB0"
         "dmin",
         true},
        {"rn for m", "adrnin", true},
        {"another name", "admins", false},
        {"l for i", "admln", false},
    };
    // Comparing the equality with a bool lets one loop check both directions: "adrnin" must give
    // the key of "admin", "admln" must not.
    for (const Case& c : cases) EXPECT_EQ(username::Key(c.raw) == admin, c.sameAsAdmin) << c.name;
    // The literal is split because a hex escape takes in every hex digit after it: an "e" right
    // behind \x9F would become part of the escape.
    EXPECT_EQ(username::Key("STRASSE"), username::Key("stra\xC3\x9F"
                                                      "e"));
    EXPECT_NE(username::Key("alice"), username::Key("alicia"));
    // What the form accepts of those still collides: the key, not the refusal, keeps them apart.
    for (const char* accepted :
         {"ADMIN", "adm\xC4\xB1n", "\xEF\xBD\x81\xEF\xBD\x84\xEF\xBD\x8D\xEF\xBD\x89\xEF\xBD\x8E"}) {
        // The key is taken from the stored form, since that is what two accepted users would be
        // compared by.
        auto n = username::Normalize(accepted);
        ASSERT_TRUE(n) << accepted << ": " << n.error().Message();
        EXPECT_EQ(username::Key(*n), admin) << accepted;
    }
    // Any bytes have a key.
    EXPECT_FALSE(username::Key("\xFF\xFE").empty());
}

}  // namespace
