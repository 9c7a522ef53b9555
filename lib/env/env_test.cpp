/*
 * Checks the environment readers by setting a real variable, calling a reader and comparing the
 * result. Tables of cases cover accepted words, number limits and range errors, with a ScopedVar
 * holding the variable in place for the length of a block. The last test follows an unreadable
 * value into the record and out again; because that record is shared by the whole process, the
 * test empties it before starting.
 */
#include "lib/env/env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace {

// Sets the variable, or removes it for nullopt, and unsets it on destruction without bringing back
// an earlier value. It keeps the name's pointer, so the name must outlive it; string literals do.
struct ScopedVar {
    ScopedVar(const char* name, std::optional<const char*> value) : name_(name) {
        if (value) {
            ::setenv(name, *value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedVar() { ::unsetenv(name_); }
    const char* name_;
};

constexpr const char* kVar = "VELMORA_ENV_TEST_VALUE";

TEST(Env, BoolWords) {
    struct Case {
        std::optional<const char*> value;
        bool def;
        bool want;
    };
    // The two "maybe" rows have opposite defaults, which shows that unknown text yields the
    // default and not simply false.
    const Case cases[] = {
        {std::nullopt, true, true}, {"", true, true},          {"", false, false},
        {" ON \t", false, true},    {"Yes", false, true},      {"affirmative", false, true},
        {"enabled", false, true},   {"1", false, true},        {"OFF", true, false},
        {"negative", true, false},  {"inactive", true, false}, {"0", true, false},
        {"maybe", false, false},    {"maybe", true, true},     {"truee", false, false},
        {"t", false, true},
    };
    for (const auto& c : cases) {
        ScopedVar v(kVar, c.value);
        EXPECT_EQ(env::Bool(kVar, c.def), c.want) << (c.value ? *c.value : "<unset>");
    }
}

TEST(Env, NumbersAreStrictAndNeverFail) {
    struct Case {
        const char* value;
        std::int64_t wantInt;   // Int with default 7
        std::uint64_t wantU16;  // UInt16 with default 5432
        std::uint64_t wantU64;  // UInt64 with default 3000
    };
    // The rows sit on either side of the type limits: 65536 is one too many for UInt16,
    // 9223372036854775808 for Int, and 18446744073709551616 for UInt64. A leading plus is accepted
    // by Int but not by the unsigned readers.
    const Case cases[] = {
        {"42", 42, 42, 42},
        {"+5", 5, 5432, 3000},
        {"-5", -5, 5432, 3000},
        {" 5", 7, 5432, 3000},
        {"5 ", 7, 5432, 3000},
        {"", 7, 5432, 3000},
        {"abc", 7, 5432, 3000},
        {"0x10", 7, 5432, 3000},
        {"65535", 65535, 65535, 65535},
        {"65536", 65536, 5432, 65536},
        {"9223372036854775807", 9223372036854775807LL, 5432, 9223372036854775807ULL},
        {"-9223372036854775808", INT64_MIN, 5432, 3000},
        {"9223372036854775808", 7, 5432, 9223372036854775808ULL},
        {"18446744073709551616", 7, 5432, 3000},
        {"1_000", 7, 5432, 3000},
        {"--1", 7, 5432, 3000},
    };
    for (const auto& c : cases) {
        ScopedVar v(kVar, c.value);
        EXPECT_EQ(env::Int(kVar, 7), c.wantInt) << c.value;
        EXPECT_EQ(env::Int64(kVar, 7), c.wantInt) << c.value;
        EXPECT_EQ(env::UInt16(kVar, 5432), c.wantU16) << c.value;
        EXPECT_EQ(env::UInt64(kVar, 3000), c.wantU64) << c.value;
    }
    ScopedVar unset(kVar, std::nullopt);
    EXPECT_EQ(env::Int(kVar, -1), -1);
    EXPECT_EQ(env::UInt16(kVar, 1), 1);
}

TEST(Env, IntInRangeNamesTheVariable) {
    struct Case {
        std::optional<const char*> value;
        std::int64_t min;
        std::optional<std::int64_t> want;  // nullopt: fails
    };
    // The type's least value as the minimum means no lower bound and switches the message to "at
    // most".
    constexpr std::int64_t kAny = INT64_MIN;
    // The default is 7 and the maximum 10 throughout. Text that is no number gives 7, while the
    // long run of nines fails as out of range; with a minus sign and no lower bound it becomes the
    // least value.
    const Case cases[] = {
        {std::nullopt, 0, 7},
        {"abc", 0, 7},
        {" 5", 0, 7},
        {"10", 0, 10},
        {"0", 0, 0},
        {"11", 0, {}},
        {"-1", 0, {}},
        {"99999999999999999999", 0, {}},
        {"-5", kAny, -5},
        {"11", kAny, {}},
        {"-99999999999999999999", kAny, kAny},
    };
    for (const auto& c : cases) {
        ScopedVar v(kVar, c.value);
        auto got = env::IntInRange(kVar, 7, c.min, 10);
        const char* text = c.value ? *c.value : "<unset>";
        // Stops the test on a mismatch, as the lines below read the value or the error.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << text;
        if (got) {
            EXPECT_EQ(*got, *c.want) << text;
        } else {
            EXPECT_EQ(got.error().Message(),
                      std::string("Invalid ") + kVar + ": " + text + (c.min == kAny ? " (at most 10)" : " (0 to 10)"))
                << text;
        }
    }
}

TEST(Env, StringIsVerbatimWhenSet) {
    {
        ScopedVar v(kVar, std::nullopt);
        EXPECT_EQ(env::String(kVar, "dflt"), "dflt");
    }
    {
        ScopedVar v(kVar, "");
        EXPECT_EQ(env::String(kVar, "dflt"), "");
    }
    {
        ScopedVar v(kVar, "  spaced  ");
        EXPECT_EQ(env::String(kVar, "dflt"), "  spaced  ");
    }
}

}  // namespace

TEST(Env, UnreadableValuesAreRecordedUntilTaken) {
    (void)env::TakeUnreadable();
    {
        ScopedVar v(kVar, "abc");
        // UInt16 records "abc" first; the Bool read below replaces that entry, so the expected
        // text and default checked later are Bool's.
        EXPECT_EQ(env::UInt16(kVar, 5432), 5432);
        EXPECT_EQ(env::Bool(kVar, true), true);  // the latest read of a name is the one kept
    }
    {
        ScopedVar v("VELMORA_ENV_TEST_OTHER", "");
        EXPECT_EQ(env::Int("VELMORA_ENV_TEST_OTHER", 7), 7);  // empty asks for the default
    }
    {
        ScopedVar v("VELMORA_ENV_TEST_OTHER", "12");
        EXPECT_EQ(env::Int("VELMORA_ENV_TEST_OTHER", 7), 12);
    }
    auto taken = env::TakeUnreadable();
    // One entry: the empty value was not recorded and "12" was readable.
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].Name, kVar);
    EXPECT_EQ(taken[0].Value, "abc");
    EXPECT_EQ(taken[0].Expected, "true or false (or yes, no, on, off, 1, 0, ...)");
    EXPECT_EQ(taken[0].Default, "true");
    EXPECT_TRUE(env::TakeUnreadable().empty());
}
