#include "receiver/run/wait_gauge.h"

#include <gtest/gtest.h>

namespace receiver {
namespace {

constexpr int64_t US = 1000;

// The loop polls only while datagrams come within the poll window: on
// loopback they come microseconds apart, on a slower link a round trip apart.
TEST(WaitGauge, PollsWhileDatagramsComeWithinTheWindowOnly) {
    WaitGauge g(50 * US);
    EXPECT_TRUE(g.worth_polling()) << "nothing seen yet: a fast upload starts polling";
    for (int i = 0; i < 20; ++i) g.observe(15 * US);
    EXPECT_TRUE(g.worth_polling());
    for (int i = 0; i < 20; ++i) g.observe(300 * US);
    EXPECT_FALSE(g.worth_polling()) << "a 0.3 ms link sleeps at once";
    for (int i = 0; i < 20; ++i) g.observe(15 * US);
    EXPECT_TRUE(g.worth_polling());
}

// One stray wait (a resend, a duplicate, a preemption) does not flip the
// choice, and an idle spell, however long, is soon forgotten once datagrams
// come fast again.
TEST(WaitGauge, OneOddWaitDoesNotFlipItAndIdleSpellsFadeFast) {
    WaitGauge g(50 * US);
    for (int i = 0; i < 20; ++i) g.observe(10 * US);
    g.observe(120 * US);
    EXPECT_TRUE(g.worth_polling());
    g.observe(int64_t{3600} * 1000 * 1000 * 1000);  // an hour idle
    EXPECT_FALSE(g.worth_polling());
    int fast = 0;
    while (!g.worth_polling() && fast < 100) {
        g.observe(10 * US);
        ++fast;
    }
    EXPECT_LE(fast, 8) << "datagrams before it polls again";
    g.observe(-5);  // a clock that went backwards counts as no wait
    EXPECT_TRUE(g.worth_polling());
}

}  // namespace
}  // namespace receiver
