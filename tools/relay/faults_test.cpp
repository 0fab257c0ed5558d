/*
 * Checks the relay's fault model in three layers: parsing and formatting rule lists, drawing a
 * fate for each datagram from a seeded plan, and altering the name or size field of a record.
 * Rules feed a plan and a plan yields decisions, but the corruption tests build their decisions by
 * hand to reach chosen fields and bit patterns. Seeds are fixed throughout, so a failure repeats
 * on each run. Two helpers convert between an acknowledgement record and raw bytes, letting the
 * tests compare field by field what a corruption touched.
 */
#include "tools/relay/faults.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "protocol/messages.h"

namespace {

using relay::Corruption;
using relay::Decision;
using relay::FaultPlan;
using relay::FaultRules;

TEST(FaultRules, ParsesEachFaultAndKeepsTheOthers) {
    FaultRules s;
    ASSERT_EQ("", relay::parse_fault_rules("drop=0.05,dup=20%", s));
    EXPECT_DOUBLE_EQ(0.05, s.drop);
    EXPECT_DOUBLE_EQ(0.2, s.dup);
    ASSERT_EQ("", relay::parse_fault_rules("delay=10%:250+100,corrupt=1", s));
    EXPECT_DOUBLE_EQ(0.05, s.drop) << "a later list refines, it does not reset";
    EXPECT_DOUBLE_EQ(0.1, s.delay);
    EXPECT_EQ(250000, s.delay_us);
    EXPECT_EQ(100000, s.jitter_us);
    EXPECT_DOUBLE_EQ(1, s.corrupt);
    ASSERT_EQ("", relay::parse_fault_rules("delay=1:0.1+0.05", s))
        << "a link faster than a millisecond";
    EXPECT_EQ(100, s.delay_us);
    EXPECT_EQ(50, s.jitter_us);
    // Starts from default rules, so the 100 and 50 microseconds can only come from the formatted
    // text; printing whole milliseconds would lose them.
    FaultRules sub_ms;
    ASSERT_EQ("", relay::parse_fault_rules(relay::format_fault_rules(s), sub_ms));
    EXPECT_EQ(100, sub_ms.delay_us);
    EXPECT_EQ(50, sub_ms.jitter_us);
    // Items take effect from left to right: "none" wipes the 0.05 drop rate left by the first
    // list, then reorder is set on the cleared rules.
    ASSERT_EQ("", relay::parse_fault_rules("none,reorder=0.5", s));
    EXPECT_DOUBLE_EQ(0, s.drop);
    EXPECT_DOUBLE_EQ(0.5, s.reorder);

    // The round trip is compared as text, so it holds even where formatting rounds a rate.
    FaultRules back;
    ASSERT_EQ("", relay::parse_fault_rules(relay::format_fault_rules(s), back));
    EXPECT_EQ(relay::format_fault_rules(s), relay::format_fault_rules(back));
}

TEST(FaultRules, RefusesBadListsAndChangesNothing) {
    const char* bad[] = {
        "",                  // no fault named
        "drop",              // no rate
        "drop=",             //
        "drop=1.5",          // above 1
        "drop=-0.1",         //
        "drop=150%",         //
        "drop=x",            //
        "drop=nan",          //
        "lose=0.1",          // unknown fault
        "delay=0.1",         // no time
        "delay=0.1:",        //
        "delay=0.1:-5",      //
        "delay=0.1:100+",    //
        "delay=0.1:70000",   // beyond the bound
        "delay=0.1:0.",      // a point and no decimals
        "delay=0.1:0.1234",  // finer than a microsecond
        "delay=0.1:.5",      //
        "drop=0.1,,dup=0.1",
    };
    for (const char* text : bad) {
        FaultRules s;
        // A value set beforehand shows partial writes: the last list begins with a valid drop=0.1,
        // which must not replace 0.25 when the empty item after it is refused.
        s.drop = 0.25;
        EXPECT_NE("", relay::parse_fault_rules(text, s)) << text;
        EXPECT_DOUBLE_EQ(0.25, s.drop) << text;
    }
}

TEST(FaultPlan, NoFaultsLeaveEveryDatagramAlone) {
    FaultPlan plan(FaultRules{}, 7);
    for (int i = 0; i < 10000; ++i) {
        Decision d = plan.decide();
        ASSERT_FALSE(d.drop || d.dup || d.reorder || d.delayed || d.corrupt != Corruption::none)
            << i;
    }
}

TEST(FaultPlan, RatesAreMetOverManyDatagrams) {
    FaultRules s;
    ASSERT_EQ("", relay::parse_fault_rules(
                      "drop=0.2,dup=0.1,reorder=0.05,delay=0.3:100+50,corrupt=0.5", s));
    FaultPlan plan(s, 42);
    const int n = 20000;
    int drop = 0, dup = 0, reorder = 0, delayed = 0, corrupt = 0, name = 0;
    for (int i = 0; i < n; ++i) {
        Decision d = plan.decide();
        // Other faults are tallied for kept datagrams only, about 16000 of the 20000, hence the
        // division by kept below.
        if (d.drop) {
            ++drop;
            continue;
        }
        dup += d.dup;
        reorder += d.reorder;
        if (d.delayed) {
            ++delayed;
            ASSERT_GE(d.delay_us, 100000);
            ASSERT_LE(d.delay_us, 150000);
        }
        if (d.corrupt != Corruption::none) ++corrupt;
        if (d.corrupt == Corruption::name) ++name;
    }
    int kept = n - drop;
    // Bounds of several standard deviations: the seed is fixed, so this is
    // a check of the arithmetic, not a gamble.
    EXPECT_NEAR(0.2, drop / double(n), 0.02);
    EXPECT_NEAR(0.1, dup / double(kept), 0.02);
    EXPECT_NEAR(0.05, reorder / double(kept), 0.02);
    EXPECT_NEAR(0.3, delayed / double(kept), 0.02);
    EXPECT_NEAR(0.5, corrupt / double(kept), 0.02);
    EXPECT_NEAR(0.5, name / double(corrupt), 0.03) << "names and sizes both get corrupted";
}

TEST(FaultPlan, SameSeedReplaysAndOtherRatesDoNotShiftTheSequence) {
    FaultRules drops;
    drops.drop = 0.3;
    FaultRules more = drops;
    more.dup = 0.9;
    more.corrupt = 0.9;
    // Plan c shares the seed but has two more faults enabled. If a draw were made only for enabled
    // faults, its generator would run ahead and its drops would soon part from those of a.
    FaultPlan a(drops, 5), b(drops, 5), c(more, 5), other(drops, 6);
    int differ = 0;
    for (int i = 0; i < 1000; ++i) {
        Decision da = a.decide();
        EXPECT_EQ(da.drop, b.decide().drop) << i;
        EXPECT_EQ(da.drop, c.decide().drop) << i;
        differ += da.drop != other.decide().drop;
    }
    // Two independent sequences at rate 0.3 disagree with probability 2 * 0.3 * 0.7 = 0.42, so
    // about 420 of 1000 are expected.
    EXPECT_GT(differ, 100) << "another seed gives another sequence";
}

// The name must fit the field with its NUL, since strcpy does not check. The nonzero offset lets a
// stray write there be noticed.
std::vector<unsigned char> ack_bytes(const char* name, int32_t size) {
    AckMessage a{};
    std::strcpy(a.fileName, name);
    a.fileSize = size;
    a.offset = 4096;
    std::vector<unsigned char> b(sizeof a);
    std::memcpy(b.data(), &a, sizeof a);
    return b;
}

// Needs at least sizeof(AckMessage) bytes in b; copying avoids reading a record through a possibly
// misaligned pointer.
AckMessage ack_of(const std::vector<unsigned char>& b) {
    AckMessage a;
    std::memcpy(&a, b.data(), sizeof a);
    return a;
}

TEST(CorruptRecord, AlwaysChangesTheNameOrSizeAndNothingElse) {
    const auto orig = ack_bytes("test.avi", 10240);
    const AckMessage before = ack_of(orig);
    relay::Random r(3);
    for (int i = 0; i < 5000; ++i) {
        Decision d;
        d.corrupt = (i % 2) ? Corruption::size : Corruption::name;
        d.corrupt_bits = r.next();
        auto b = orig;
        ASSERT_TRUE(relay::corrupt_record(b.data(), b.size(), d));
        AckMessage after = ack_of(b);
        EXPECT_EQ(before.offset, after.offset);
        if (d.corrupt == Corruption::name) {
            // Compares names rather than bytes: a change behind the NUL of "test.avi", past index
            // 8, would alter the record yet still name the same file.
            EXPECT_FALSE(names_equal(before.fileName, after.fileName)) << i;
            EXPECT_EQ(before.fileSize, after.fileSize);
        } else {
            EXPECT_TRUE(names_equal(before.fileName, after.fileName));
            EXPECT_NE(before.fileSize, after.fileSize) << i;
        }
    }
}

TEST(CorruptRecord, NameWithoutNulStillChanges) {
    // Fills the whole record, so the search for the name's end finds no NUL and must stop at the
    // field's edge.
    std::vector<unsigned char> b(264, 'a');
    AckMessage before = ack_of(b);
    Decision d;
    d.corrupt = Corruption::name;
    // Values on both sides of the 256-byte field length, plus the two extremes, probe how the
    // position is derived from the bits.
    for (uint64_t bits : {0ull, 255ull, 256ull, 0xffffffffffffffffull}) {
        auto c = b;
        d.corrupt_bits = bits;
        ASSERT_TRUE(relay::corrupt_record(c.data(), c.size(), d));
        EXPECT_FALSE(names_equal(before.fileName, ack_of(c).fileName)) << bits;
    }
}

TEST(CorruptRecord, LeavesDatagramsTooShortForTheFieldAlone) {
    struct Case {
        Corruption what;
        size_t len;
        bool changed;
    } cases[] = {
        {Corruption::name, 0, false},  {Corruption::name, 255, false},
        {Corruption::name, 256, true}, {Corruption::size, 259, false},
        {Corruption::size, 260, true}, {Corruption::none, 264, false},
    };
    for (const auto& c : cases) {
        // One guard byte lies beyond the length passed on. It keeps the buffer non-empty for
        // length 0, and where no change is expected, a write to it fails the comparison.
        std::vector<unsigned char> b(c.len + 1, 'x');
        b.back() = 0;
        auto orig = b;
        Decision d;
        d.corrupt = c.what;
        d.corrupt_bits = 12345;
        EXPECT_EQ(c.changed, relay::corrupt_record(b.data(), c.len, d)) << c.len;
        EXPECT_EQ(c.changed, b != orig) << c.len;
    }
}

}  // namespace
