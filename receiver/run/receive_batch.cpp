/*
 * Points each slot's header at that slot's own buffers once, then lets take() refill them all and
 * next() hand them out one by one. Between the two, count_ is how many slots the last call filled
 * and next_ the first not yet served.
 */
#include "receiver/run/receive_batch.h"

#include <cstring>

namespace receiver {

void read_arrival(msghdr& h, timespec& at, in_addr& local) {
    // Cleared first, since a datagram may carry neither note.
    at = timespec{};
    local.s_addr = INADDR_ANY;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            std::memcpy(&at, CMSG_DATA(c), sizeof at);
        } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            // The local address the datagram reached, the one a reply is to
            // come from (for a broadcast, the interface's own address).
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            local = info.ipi_spec_dst;
        }
    }
}

ReceiveBatch::ReceiveBatch() {
    for (int i = 0; i < SLOTS; ++i) {
        iov_[i] = {&msgs_[i], sizeof msgs_[i]};
        headers_[i].msg_hdr = msghdr{};
        headers_[i].msg_hdr.msg_name = &peers_[i];
        headers_[i].msg_hdr.msg_iov = &iov_[i];
        headers_[i].msg_hdr.msg_iovlen = 1;
        headers_[i].msg_hdr.msg_control = control_[i];
        reset(i);
    }
}

// The kernel overwrites these lengths with what it used: after a datagram without notes
// msg_controllen is 0, and left so, the slot's next datagram would lose its stamp and address.
void ReceiveBatch::reset(int i) {
    msghdr& h = headers_[i].msg_hdr;
    h.msg_namelen = sizeof peers_[i];
    h.msg_controllen = sizeof control_[i];
    h.msg_flags = 0;
    headers_[i].msg_len = 0;
}

int ReceiveBatch::take(int sock) {
    // Only the slots the last call filled had their lengths changed.
    for (int i = 0; i < count_; ++i) reset(i);
    // Zeroed before the call, so that after a failed one pending() is false.
    count_ = 0;
    next_ = 0;
    int got = recvmmsg(sock, headers_, SLOTS, MSG_TRUNC | MSG_DONTWAIT, nullptr);
    if (got > 0) count_ = got;
    return got;
}

ReceiveBatch::Datagram ReceiveBatch::next() {
    const int i = next_++;
    // The message is not copied: `msg` points into the slot, which the next take() may overwrite.
    Datagram d{&msgs_[i], static_cast<ssize_t>(headers_[i].msg_len), peers_[i], {}, {}};
    read_arrival(headers_[i].msg_hdr, d.arrived, d.local);
    return d;
}

}  // namespace receiver
