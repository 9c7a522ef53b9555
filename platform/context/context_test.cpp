/*
 * Exercises the context tree through its public calls: contexts derived from Background by cancel,
 * timeout or value, and how the end of one reaches those below it. WithCancel and WithTimeout hand
 * back a context together with the function that ends it, while WithValue gives a context alone.
 * An hour-long timeout stands where only a cancel should end things during the test; a 30ms one
 * stands where the deadline itself should.
 */
#include "platform/context/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

using namespace std::chrono_literals;

namespace {

TEST(Context, BackgroundNeverEnds) {
    auto ctx = context::Background();
    EXPECT_FALSE(ctx.Done());
    EXPECT_FALSE(ctx.Err().has_value());
    EXPECT_FALSE(ctx.Deadline().has_value());
    EXPECT_FALSE(ctx.WaitFor(1ms));
}

TEST(Context, CancelReachesChildrenAndCallbacks) {
    auto [parent, cancel] = context::WithCancel(context::Background());
    auto [child, cancelChild] = context::WithTimeout(parent, 1h);
    auto valued = context::WithValue(child, context::Key("test key ", "a"), 1);
    std::atomic<int> calls = 0;
    auto handle = valued.OnCancel([&] { ++calls; });

    // Wait may start before or after cancel() below runs. Both orders must return, or join() would
    // hang.
    std::thread waiter([&] { valued.Wait(); });
    cancel();
    waiter.join();

    EXPECT_TRUE(valued.Done());
    ASSERT_TRUE(valued.Err());
    EXPECT_EQ(valued.Err()->Message(), "context canceled");
    EXPECT_TRUE(context::IsCanceled(*valued.Err()));
    EXPECT_EQ(calls, 1);
    // The child has already ended through its parent, so ending it again must not run the callback
    // a second time.
    cancelChild();
    EXPECT_EQ(calls, 1);
}

TEST(Context, DeadlineEndsWaitAndNamesItself) {
    auto [ctx, cancel] = context::WithTimeout(context::Background(), 30ms);
    EXPECT_TRUE(ctx.WaitFor(10s));
    ASSERT_TRUE(ctx.Err());
    EXPECT_EQ(ctx.Err()->Message(), "context deadline exceeded");
    EXPECT_TRUE(context::IsDeadlineExceeded(*ctx.Err()));
    cancel();
}

TEST(Context, ChildDeadlineNeverOutlivesParent) {
    auto [parent, c1] = context::WithTimeout(context::Background(), 1s);
    auto [child, c2] = context::WithTimeout(parent, 1h);
    // An hour asked for under a parent with one second is cut to the parent's deadline, exactly
    // equal to it.
    EXPECT_EQ(child.Deadline(), parent.Deadline());
    c1();
    c2();
}

TEST(Context, ValuesByKeyTextNearestWins) {
    const context::Key k("zorv context key ", "request-timer");
    auto a = context::WithValue(context::Background(), k, std::string("outer"));
    auto b = context::WithValue(a, k, std::string("inner"));
    ASSERT_NE(b.Value<std::string>(k), nullptr);
    EXPECT_EQ(*b.Value<std::string>(k), "inner");
    // The same text split at another place finds the value: keys match by their joined text, not
    // by their two parts.
    EXPECT_EQ(*b.Value<std::string>(context::Key("zorv context key request-", "timer")), "inner");
    EXPECT_EQ(b.Value<int>(k), nullptr);
    EXPECT_EQ(k.String(), "zorv context key request-timer");
}

TEST(Context, CancelledParentGivesCancelledChild) {
    auto [parent, cancel] = context::WithCancel(context::Background());
    cancel();
    auto [child, cancelChild] = context::WithCancel(parent);
    EXPECT_TRUE(child.Done());
    bool ran = false;
    // On a context that has already ended the callback runs during registration, so nothing
    // further has to happen before the check.
    auto h = child.OnCancel([&] { ran = true; });
    EXPECT_TRUE(ran);
    cancelChild();
}

TEST(Context, ScopedCancelEndsItsContextWithTheScope) {
    auto [parent, cancelParent] = context::WithCancel(context::Background());
    std::optional<context::Context> kept;
    {
        context::ScopedCancel scope(context::WithTimeout(parent, 1h));
        // This copy outlives the scope object, so the context can still be examined after the
        // destructor has run.
        kept = scope.ctx();
        EXPECT_FALSE(kept->Done());
    }
    ASSERT_TRUE(kept->Done());
    EXPECT_TRUE(context::IsCanceled(*kept->Err()));
    EXPECT_FALSE(parent.Done()) << "only the derived context ends";

    context::ScopedCancel early(context::WithCancel(parent));
    early.Cancel();
    EXPECT_TRUE(early.ctx().Done());
    cancelParent();
}

}  // namespace
