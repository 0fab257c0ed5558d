// Whether the receiver's next receive should poll before it sleeps.
//
// Polling catches a datagram that comes within a few microseconds without
// the cost of sleeping and waking, but every poll that runs out is processor
// time burnt for nothing. The gauge keeps a smoothed figure of how long
// recent receives waited for their datagram and says to poll only while
// that is within the poll window: on loopback, where the next chunk comes a
// few microseconds after the reply, it polls; on a link whose round trip is
// longer than the window, it sleeps at once.
#ifndef RECEIVER_RUN_WAIT_GAUGE_H
#define RECEIVER_RUN_WAIT_GAUGE_H

#include <cstdint>

namespace receiver {

class WaitGauge {
public:
    explicit WaitGauge(int64_t poll_ns) : poll_ns_(poll_ns) {}

    // A receive waited `wait_ns` for its datagram.
    void observe(int64_t wait_ns) {
        // An idle spell says only "long": clamped, so that the figure falls
        // back within a few datagrams once a fast upload starts.
        if (wait_ns > CLAMP * poll_ns_) wait_ns = CLAMP * poll_ns_;
        if (wait_ns < 0) wait_ns = 0;
        smoothed_ns_ += (wait_ns - smoothed_ns_) / WEIGHT;
    }

    bool worth_polling() const { return smoothed_ns_ < poll_ns_; }

private:
    static constexpr int64_t CLAMP = 4;
    // Each wait counts a quarter: a stray early or late datagram (a resend,
    // a duplicate) does not flip the choice.
    static constexpr int64_t WEIGHT = 4;
    int64_t poll_ns_;
    int64_t smoothed_ns_ = 0;
};

}  // namespace receiver

#endif  // RECEIVER_RUN_WAIT_GAUGE_H
