/*
 * Feeds Parse literal texts, both well-formed and malformed, then runs Load against a temporary
 * file and the real process environment. The Load test prepares one variable with a value, one set
 * but empty and one unset, and clears them at the end. It then reuses the file's path for the
 * failure cases.
 */
#include "platform/dotenv/dotenv.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

TEST(Dotenv, ParsesCommonSyntax) {
    const std::string text =
        "# comment\n"
        "\n"
        "PLAIN=value\n"
        "  SPACED  =  padded value  \n"
        "EMPTY=\n"
        "export EXPORTED=yes\n"
        "DQ=\"a \\\"b\\\"\\nc\" # note\n"
        "SQ='lit \\n #x'\n"
        "HASH=a#b # kept\n"
        "HALF=\"open\n"
        "TRAIL=\"q\"x\n"
        "EQ=a=b\r\n"
        "# COMMENTED=out\n";
    auto got = dotenv::Parse(text);
    ASSERT_TRUE(got) << got.error().Message();
    // HALF never closes its quote and TRAIL has an x after it, so both keep their quote marks. EQ
    // splits at the first "=" and loses the '\r' of its line ending.
    const dotenv::Entries want = {
        {"PLAIN", "value"},   {"SPACED", "padded value"}, {"EMPTY", ""},      {"EXPORTED", "yes"}, {"DQ", "a \"b\"\nc"},
        {"SQ", "lit \\n #x"}, {"HASH", "a#b # kept"},     {"HALF", "\"open"}, {"TRAIL", "\"q\"x"}, {"EQ", "a=b"},
    };
    EXPECT_EQ(*got, want);
}

TEST(Dotenv, MalformedLinesNameTheirLine) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"A=1\nnot a pair\n", "line 2: expected NAME=value"},
        {"=x\n", "line 1: invalid variable name \"\""},
        {"A B=x\n", "line 1: invalid variable name \"A B\""},
    };
    for (const auto& c : cases) {
        auto got = dotenv::Parse(c.text);
        ASSERT_FALSE(got) << c.text;
        EXPECT_EQ(got.error().Message(), c.message);
    }
}

TEST(Dotenv, ProcessEnvironmentWins) {
    // The process id keeps test runs going on at the same time from sharing a file.
    auto path = std::filesystem::temp_directory_path() / ("dotenv_test_" + std::to_string(::getpid()) + ".env");
    {
        // The stream lives in its own block so that it is flushed and closed before Load reads the
        // file.
        std::ofstream out(path);
        out << "VELMORA_DOTENV_SET=from-file\nVELMORA_DOTENV_NEW=first\nVELMORA_DOTENV_NEW=second\n"
               "VELMORA_DOTENV_EMPTY_SET=from-file\n";
    }
    ::setenv("VELMORA_DOTENV_SET", "from-env", 1);
    ::setenv("VELMORA_DOTENV_EMPTY_SET", "", 1);
    ::unsetenv("VELMORA_DOTENV_NEW");
    auto st = dotenv::Load(path.string());
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_STREQ(std::getenv("VELMORA_DOTENV_SET"), "from-env");
    EXPECT_STREQ(std::getenv("VELMORA_DOTENV_EMPTY_SET"), "");
    // "second" shows that the last of two entries wins, even though the first would already have
    // filled the unset name.
    EXPECT_STREQ(std::getenv("VELMORA_DOTENV_NEW"), "second");
    // Removal also sets up the next check, which needs this path to be missing.
    std::filesystem::remove(path);

    auto missing = dotenv::Load(path.string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Message(), "open " + path.string() + ": No such file or directory");
    auto directory = dotenv::Load(path.parent_path().string());
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().Message(), "read " + path.parent_path().string() + ": Is a directory");
    for (const char* v : {"VELMORA_DOTENV_SET", "VELMORA_DOTENV_NEW", "VELMORA_DOTENV_EMPTY_SET"}) ::unsetenv(v);
}

}  // namespace
