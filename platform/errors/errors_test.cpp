/*
 * Checks error chains through their public text and lookups: how labels join, which errors record
 * a creation site, and how a payload inside a wrapped error is reached. The last case passes both
 * outcomes through a Result.
 */
#include "platform/errors/errors.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

struct CookieProblem {
    int code;
};

TEST(Errors, WrapChainsMessagesOutsideIn) {
    auto err = errors::Wrap(errors::Wrap(errors::New("Envar not set: DB_USER"), "failed to load config: db"),
                            "loader.LoadConfigs");
    EXPECT_EQ(err.Message(), "loader.LoadConfigs: failed to load config: db: Envar not set: DB_USER");
    EXPECT_EQ(err.Own(), "loader.LoadConfigs");
    ASSERT_NE(err.Cause(), nullptr);
    EXPECT_EQ(err.Cause()->Own(), "failed to load config: db");
}

TEST(Errors, DetailedAddsCreationSitesPlainDoesNot) {
    auto plain = errors::Plain("No routes provided");
    EXPECT_EQ(plain.Detailed(), "No routes provided");

    auto made = errors::New("boom");
    auto detailed = made.Detailed();
    // The file path depends on the build, so only the line break and indent are fixed here.
    EXPECT_TRUE(detailed.starts_with("boom\n    "));
    EXPECT_NE(detailed.find("errors_test.cpp:"), std::string::npos);

    auto wrapped = errors::Wrap(made, "step");
    const std::string text = wrapped.Detailed();
    auto lines = std::count(text.begin(), text.end(), '\n');
    // One line break comes from the site of Wrap and one from that of New, since the message
    // itself has none.
    EXPECT_EQ(lines, 2);
}

TEST(Errors, PayloadFoundAnywhereInChain) {
    auto inner = errors::WithPayload(errors::New("bad cookie"), CookieProblem{7});
    auto outer = errors::Wrap(inner, "verify");
    ASSERT_TRUE(outer.Has<CookieProblem>());
    // The payload sits on the inner error; Find gets there by following the cause.
    EXPECT_EQ(outer.Find<CookieProblem>()->code, 7);
    EXPECT_EQ(outer.Message(), "verify: bad cookie");
    EXPECT_FALSE(errors::New("x").Has<CookieProblem>());
}

TEST(Errors, ResultCarriesValueOrError) {
    auto f = [](bool ok) -> errors::Result<int> {
        if (!ok) return errors::Fail(errors::New("nope"));
        return 3;
    };
    EXPECT_EQ(*f(true), 3);
    EXPECT_EQ(f(false).error().Message(), "nope");
}

}  // namespace
