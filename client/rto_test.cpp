#include "client/rto.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

// Plays `events` on an estimator with a floor of 15 ms and a cap of 1000 ms
// and returns its RTO: "N" is a reply N ms after a datagram sent once, "rN"
// one N ms after a datagram sent twice, "t" a wait that ran out.
int32_t rto_after(const std::string& events, RtoLimits limits = {15, 1000}) {
    Rto rto(limits);
    std::istringstream in(events);
    std::string e;
    while (in >> e) {
        if (e == "t")
            rto.back_off();
        else if (e[0] == 'r')
            rto.answered_us(std::stoll(e.substr(1)) * 1000, 2);
        else
            rto.answered_us(std::stoll(e) * 1000, 1);
    }
    return rto.rto_ms();
}

TEST(Rto, FollowsTheSamplesWithinItsLimits) {
    struct Case {
        const char* events;
        int32_t want;
        const char* note;
    } cases[] = {
        {"", 1000, "no sample yet: the cap"},
        {"100", 300, "first sample: SRTT 100 + 4 x RTTVAR 50"},
        {"100 100", 250, "steady: RTTVAR shrinks by a quarter"},
        {"100 200", 363, "SRTT 112.5 + 4 x 62.5, rounded up"},
        {"100 100 100 100 100 100 100 100 100 100", 116, "long steady run nears SRTT"},
        {"2", 15, "a LAN round trip: the floor"},
        {"0", 15, "below the clock's resolution: the floor"},
        {"600", 1000, "SRTT + 4 x RTTVAR past the cap: the cap"},
        {"2 t", 30, "a time-out doubles"},
        {"2 t t t t t t", 960, "and doubles again"},
        {"2 t t t t t t t t", 1000, "up to the cap"},
        {"100 t t", 1000, "300 -> 600 -> cap"},
        {"100 t t 100", 250, "a fresh sample ends the back-off"},
        {"2 t r2", 30, "a reply to a resent datagram is no sample (Karn)"},
        {"100 r900", 300, "... nor does it move the estimate"},
        {"r50", 1000, "nor make the first sample"},
        {"-5", 15, "a clock step backwards counts as 0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.want, rto_after(c.events)) << c.note << ": " << c.events;
}

TEST(Rto, FixedLimitsKeepOneWaitWhateverHappens) {
    // The comparison build: floor and cap both at 1 s.
    for (const char* events : {"", "2", "2 t t", "900 r5 t"})
        EXPECT_EQ(1000, rto_after(events, {1000, 1000})) << events;
}

TEST(Rto, ExposesTheSmoothedRoundTrip) {
    Rto rto(RtoLimits{15, 1000});
    EXPECT_EQ(0, rto.srtt_us());
    // The first sample is taken whole, later ones smoothed.
    rto.answered_us(40000, 1);
    EXPECT_EQ(40000, rto.srtt_us());
    rto.answered_us(8000, 1);
    EXPECT_EQ(36000, rto.srtt_us());  // (7 x 40 + 8) / 8 ms
}

// The client polls for a reply only while the smoothed round trip is within
// its poll window: round trips shorter than a millisecond must not round to
// nothing, and the wait keeps its floor.
TEST(Rto, KeepsRoundTripsShorterThanAMillisecond) {
    Rto loopback(RtoLimits{10, 1000});
    loopback.answered_us(20, 1);
    loopback.answered_us(28, 1);
    EXPECT_EQ(21, loopback.srtt_us());  // (7 x 20 + 28) / 8
    EXPECT_EQ(10, loopback.rto_ms());
    Rto link(RtoLimits{10, 1000});
    link.answered_us(20, 1);
    for (int i = 0; i < 40; ++i) link.answered_us(200, 1);
    EXPECT_GT(link.srtt_us(), 190);
    EXPECT_LE(link.srtt_us(), 200);
    link.answered_us(900, 2);  // a resent chunk's reply is no sample
    EXPECT_LE(link.srtt_us(), 200);
}

}  // namespace
