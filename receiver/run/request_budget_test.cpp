#include "receiver/run/request_budget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "receiver/run/probe_table.h"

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

// A loop of several keeps budgets for its share of the machines alone, and
// those of a room that reach it (every eighth address, of eight loops)
// each keep their own: none is forgotten into a fresh burst.
TEST(RequestBudget, ALoopKeepsTheBudgetsOfItsShareOfARoom) {
    struct Case {
        int loops;
        size_t slots;
    } cases[] = {{1, 4096}, {3, 2048}, {8, 512}, {64, 64}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.loops);
        EXPECT_EQ(RequestBudget::share_of(c.loops), c.slots);
        RequestBudget budget(RequestBudget::share_of(c.loops));
        const uint32_t loops = static_cast<uint32_t>(c.loops);
        const uint32_t machines = (1000 + loops - 1) / loops;
        for (uint32_t m = 0; m < machines; ++m)
            ASSERT_EQ(taken_at_once(budget, 0x0a000000 + m * loops, 0), RequestBudget::BURST) << m;
        for (uint32_t m = 0; m < machines; ++m)
            EXPECT_FALSE(budget.take(0x0a000000 + m * loops, 0)) << m << " was forgotten";
    }
}

// The table under the budgets and the log's folds, on slots whose keys,
// spare slots and ages a case sets.
TEST(ProbeTable, FindsAKeyInItsNeighbourhoodElseASpareSlotElseTheOldest) {
    struct Slot {
        int key = 0;  // 0: none
        bool spare = false;
        int age = 0;
    };
    constexpr size_t N = 16;
    struct Case {
        const char* note;
        std::vector<Slot> set;  // slots 0, 1, ... as given, the rest unset
        size_t home;
        int key;
        size_t want;  // the slot found or given
        bool mine;
    } cases[] = {
        {"its own slot, past a spare one", {{0, true, 0}, {7, false, 5}}, 0, 7, 1, true},
        {"the first spare slot", {{1, false, 5}, {2, true, 9}, {3, true, 1}}, 0, 7, 1, false},
        {"no spare slot: the oldest, the first of equals",
         {{1, false, 5},
          {2, false, 3},
          {3, false, 3},
          {4, false, 8},
          {5, false, 9},
          {6, false, 9},
          {8, false, 9},
          {9, false, 9}},
         0,
         7,
         1,
         false},
        {"only PROBE slots from its home are looked at",
         {{1, false, 5},
          {2, false, 5},
          {3, false, 5},
          {4, false, 5},
          {5, false, 5},
          {6, false, 5},
          {8, false, 5},
          {9, false, 1},
          {7, false, 0}},
         0,
         7,
         7,
         false},
        {"a home wraps past the end", {{7, false, 1}}, N * 3 - 2, 7, 0, true},
    };
    static_assert(ProbeTable<Slot>::PROBE == 8, "the cases above count on it");
    for (const Case& c : cases) {
        ProbeTable<Slot> table(N);
        std::vector<Slot*> slot;
        for (Slot& s : table) slot.push_back(&s);
        for (Slot& s : table) s.age = 100;
        for (size_t i = 0; i < c.set.size(); ++i) *slot[i] = c.set[i];
        ProbeTable<Slot>::Found found = table.find(
            c.home, [&c](const Slot& s) { return s.key == c.key; },
            [](const Slot& s) { return s.spare; }, [](const Slot& s) { return s.age; });
        EXPECT_EQ(found.slot, slot[c.want]) << c.note;
        EXPECT_EQ(found.mine, c.mine) << c.note;
    }
}

}  // namespace
}  // namespace receiver
