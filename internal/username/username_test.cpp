#include "internal/username/username.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr const char* kRequired = "Username is required";
constexpr const char* kLength = "Username must be between 2 and 32 characters";
constexpr const char* kChars = "Username contains characters that are not allowed";
constexpr const char* kUTF8 = "Username must be valid UTF-8 text";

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
        {"Cyrillic letters are letters", "\xD0\xB0lice", "\xD0\xB0lice", nullptr},
        {"two characters", "ab", "ab", nullptr},
        {"32 characters", std::string(32, 'x'), std::string(32, 'x'), nullptr},
        {"32 accented, counted after composing",
         [] {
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
        if (c.problem) {
            ASSERT_FALSE(got.has_value()) << c.name << " gave " << *got;
            EXPECT_EQ(got.error().Message(), c.problem) << c.name;
        } else {
            ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
            EXPECT_EQ(*got, c.want) << c.name;
        }
    }
}

}  // namespace
