/*
 * Checks how context keys print and how the HTMX-log flag is looked up through nested contexts.
 */
#include "pkg/contexts/contexts.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Contexts, KeyPrintsWithPrefix) {
    EXPECT_EQ(contexts::HTMXLogKey.String(), "velmora context key htmxlog");
    EXPECT_EQ(contexts::Key("x").String(), "velmora context key x");
}

// The string "true" and the int 1 both read as false, because the stored type must be bool itself.
// A key with the same name but another prefix is a different key, and the innermost value wins.
TEST(Contexts, HTMXLogReadsOnlyABoolUnderItsOwnKey) {
    auto bg = context::Background();
    struct Case {
        const char* name;
        context::Context ctx;
        bool want;
    } cases[] = {
        {"absent", bg, false},
        {"true", contexts::WithHTMXLog(bg, true), true},
        {"false", contexts::WithHTMXLog(bg, false), false},
        {"not a bool", context::WithValue(bg, contexts::HTMXLogKey, std::string("true")), false},
        {"int", context::WithValue(bg, contexts::HTMXLogKey, 1), false},
        {"same name, other prefix", context::WithValue(bg, context::Key("zorv context key ", "htmxlog"), true), false},
        {"inner value wins", contexts::WithHTMXLog(contexts::WithHTMXLog(bg, true), false), false},
        {"inherited by children", context::WithValue(contexts::WithHTMXLog(bg, true), context::Key("other ", "k"), 3),
         true},
    };
    for (const auto& c : cases) EXPECT_EQ(contexts::HTMXLog(c.ctx), c.want) << c.name;
}

}  // namespace
