/*
 * Checks the quota parsers on literal text, then Available on the running process, by narrowing
 * the affinity mask to one CPU and putting the old mask back.
 */
#include "platform/cpus/cpus.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <optional>

namespace {

TEST(Cpus, QuotaLinesGiveWholeCpusRoundedUp) {
    struct Case {
        const char* line;
        std::optional<unsigned> want;
    };
    for (const auto& c : {Case{"max 100000\n", std::nullopt}, Case{"200000 100000\n", 2u}, Case{"150000 100000", 2u},
                          Case{"50000 100000", 1u}, Case{"", std::nullopt}, Case{"100000", std::nullopt},
                          Case{"abc 100000", std::nullopt}, Case{"100000 0", std::nullopt}}) {
        EXPECT_EQ(cpus::FromCpuMax(c.line), c.want) << '"' << c.line << '"';
    }
    EXPECT_EQ(cpus::FromQuota("-1\n", "100000\n"), std::nullopt);
    EXPECT_EQ(cpus::FromQuota("300000\n", "100000\n"), 3u);
    EXPECT_EQ(cpus::FromQuota("250000", "100000"), 3u);
}

TEST(Cpus, AvailableFollowsTheAffinityMask) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    unsigned before = cpus::Available();
    EXPECT_GE(before, 1u);
    // Not an equality, since a cgroup quota on the machine running the test may lower the count
    // below the mask's.
    EXPECT_LE(before, static_cast<unsigned>(CPU_COUNT(&all)));

    // One allowed CPU: the lowest the mask had.
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int i = 0; i < CPU_SETSIZE; ++i) {
        if (CPU_ISSET(i, &all)) {
            CPU_SET(i, &one);
            break;
        }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    // Holds under any quota, because a quota only lowers the count and the result never drops
    // below 1.
    EXPECT_EQ(cpus::Available(), 1u);
    // The mask outlasts the test, so leaving it narrowed would hold later tests to one CPU.
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(cpus::Available(), before);
}

}  // namespace
