// --probe: whether a receiver answers on an address and port, for
// keepalived's vrrp_script and other health checkers. It sends the request
// the service answers without storing or logging anything (is_probe in
// validate.h), so a check every few seconds leaves no trace.
#ifndef RECEIVER_OPERATE_LIVENESS_H
#define RECEIVER_OPERATE_LIVENESS_H

#include <cstdint>
#include <string>

namespace receiver {

// How long the probe waits for the answer to each of its two sends: a
// datagram lost once is no failure, and the check ends within a second, well
// inside keepalived's usual interval of two.
constexpr int PROBE_WAIT_MS = 500;
constexpr int PROBE_SENDS = 2;

// Asks the receiver on `addr`:`port` (for 0.0.0.0, the one that serves every
// address, on 127.0.0.1). True once it answers; false, with why in `err`,
// when nothing answers in time or the host says nothing listens there.
bool probe_receiver(const std::string& addr, uint16_t port, std::string* err);

}  // namespace receiver

#endif  // RECEIVER_OPERATE_LIVENESS_H
