// The data phase's retransmission time-out (RTO), following the link: a
// smoothed round trip and its variation, learnt from replies, so that a lost
// datagram costs a few round trips instead of a fixed long wait.
#ifndef CLIENT_RTO_H
#define CLIENT_RTO_H

#include <cstdint>

// The bounds of one build's RTO.
struct RtoLimits {
    int32_t floorMs;  // never shorter: below it a busy machine's scheduling
                      // delays would pass for lost datagrams
    int32_t capMs;    // never longer, also after back-off
};

// The estimator of the smoothed round-trip time (SRTT), its variation
// (RTTVAR) and the RTO = SRTT + max(granularity, 4 x RTTVAR), with gains of
// 1/8 and 1/4, kept within the limits. Until the first sample the RTO is the
// cap. Plain value, no heap; main keeps it in the upload state.
class Rto {
public:
    // The granularity of the waits, which are whole milliseconds.
    static constexpr int32_t GRANULARITY_MS = 1;

    // Without limits of its own it waits the longest time: the cap of 1 s.
    Rto() : Rto(RtoLimits{1000, 1000}) {}
    explicit Rto(RtoLimits limits) : limits_(limits), rtoMs_(limits.capMs) {}

    // A reply accepted `rttUs` microseconds after the last of `sends` sends
    // of its datagram. Only a datagram sent once gives a sample, which ends
    // any back-off: the reply to one sent more than once may answer any of
    // its sends.
    void answered_us(int64_t rttUs, int32_t sends);
    // A wait ran out: the next one is twice as long, up to the cap.
    void back_off();

    int32_t rto_ms() const { return rtoMs_; }
    // The smoothed round trip in microseconds (0 before the first sample).
    int64_t srtt_us() const { return srttUs_; }

private:
    int32_t clamp(int64_t ms) const;

    RtoLimits limits_;
    int32_t rtoMs_;
    // Kept in microseconds, so that the 1/8 and 1/4 gains do not round a
    // millisecond round trip away.
    int64_t srttUs_ = 0;
    int64_t rttvarUs_ = 0;
    bool hasSample_ = false;
};

#endif  // CLIENT_RTO_H
