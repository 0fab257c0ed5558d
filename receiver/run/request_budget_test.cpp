#include "receiver/run/request_budget.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace receiver {
namespace {

// Requests taken in a row at one moment before the first refusal.
int taken_at_once(RequestBudget& budget, uint32_t addr, int64_t now_ms) {
    int n = 0;
    while (n <= 10 * RequestBudget::BURST && budget.take(addr, now_ms)) ++n;
    return n;
}

TEST(RequestBudget, AMachineHasItsBurstThenItsRateAndNoMore) {
    RequestBudget budget;
    const uint32_t a = 0x0a000009;
    EXPECT_EQ(taken_at_once(budget, a, 1000), RequestBudget::BURST);
    // A second later it has a second's worth, not a fresh burst.
    EXPECT_EQ(taken_at_once(budget, a, 2000), RequestBudget::PER_SECOND);
    // One request every 1/PER_SECOND of a second is always within it.
    int64_t t = 2000;
    for (int i = 0; i < 100; ++i) {
        t += 1000 / RequestBudget::PER_SECOND + 1;
        EXPECT_TRUE(budget.take(a, t)) << i;
    }
    // Idle for long, it is back to its burst and no further.
    EXPECT_EQ(taken_at_once(budget, a, t + 3600 * 1000), RequestBudget::BURST);
}

TEST(RequestBudget, OneMachineSpendingItsBudgetCostsNoOtherMachineAny) {
    RequestBudget budget(64);
    const uint32_t flooder = 0x0a0000ff;
    EXPECT_EQ(taken_at_once(budget, flooder, 0), RequestBudget::BURST);
    // A machine a millisecond over a second, far more than the table
    // keeps: each gets its request, while the flooder, asking all along,
    // is never forgotten into a fresh burst and gets its rate alone.
    int flooder_got = 0;
    for (int i = 1; i <= 1000; ++i) {
        EXPECT_TRUE(budget.take(0x0a000000 + static_cast<uint32_t>(i) * 256, i)) << i;
        flooder_got += budget.take(flooder, i);
    }
    EXPECT_LE(flooder_got, RequestBudget::PER_SECOND + 1);
}

}  // namespace
}  // namespace receiver
