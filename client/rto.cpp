#include "client/rto.h"

int32_t Rto::clamp(int64_t ms) const {
    if (ms < limits_.floorMs) return limits_.floorMs;
    if (ms > limits_.capMs) return limits_.capMs;
    return static_cast<int32_t>(ms);
}

void Rto::answered_us(int64_t rttUs, int32_t sends) {
    if (sends != 1) return;
    if (rttUs < 0) rttUs = 0;
    // Far beyond any wait; keeps the arithmetic below inside 64 bits.
    if (rttUs > int64_t{3600} * 1000 * 1000) rttUs = int64_t{3600} * 1000 * 1000;
    const int64_t r = rttUs;
    if (!hasSample_) {
        srttUs_ = r;
        rttvarUs_ = r / 2;
        hasSample_ = true;
    } else {
        const int64_t err = srttUs_ > r ? srttUs_ - r : r - srttUs_;
        rttvarUs_ = (3 * rttvarUs_ + err) / 4;
        srttUs_ = (7 * srttUs_ + r) / 8;
    }
    int64_t spread = 4 * rttvarUs_;
    if (spread < GRANULARITY_MS * 1000) spread = GRANULARITY_MS * 1000;
    // Rounded up: a wait a fraction shorter than the estimate would end just
    // before the reply it waits for.
    rtoMs_ = clamp((srttUs_ + spread + 999) / 1000);
}

void Rto::back_off() { rtoMs_ = clamp(static_cast<int64_t>(rtoMs_) * 2); }
