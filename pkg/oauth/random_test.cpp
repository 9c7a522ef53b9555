#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>
#include <vector>

#include "pkg/oauth/base64url.hpp"

namespace oauth {
namespace {

// Draws across several refills of the reserve, of sizes that do not divide it: no bytes repeat.
TEST(FillFromReserve, HandsOutEachByteOnce) {
    std::set<std::string> seen;
    for (std::size_t i = 0; i < 300; ++i) {
        std::vector<std::uint8_t> draw(i % 3 == 0 ? kReserveDrawMax : 16 + i % 7);
        ASSERT_TRUE(FillFromReserve(draw));
        EXPECT_TRUE(seen.insert(std::string(draw.begin(), draw.end())).second) << "draw " << i << " repeats";
    }
    std::array<std::uint8_t, kReserveDrawMax + 1> tooMany{};
    EXPECT_FALSE(FillFromReserve(tooMany));
    EXPECT_TRUE(FillFromReserve(std::span<std::uint8_t>()));
}

}  // namespace
}  // namespace oauth
