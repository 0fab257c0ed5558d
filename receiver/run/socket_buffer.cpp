#include "receiver/run/socket_buffer.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace receiver {
namespace {

// What one chunk datagram takes of the buffer, with room to spare.
constexpr int64_t DATAGRAM_COST = 9 * 1024;
constexpr int64_t DATAGRAMS_PER_UPLOAD = 2;

int current_size(int sock) {
    int size = 0;
    socklen_t len = sizeof size;
    if (getsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, &len) != 0) return -1;
    return size;
}

// The value to ask for a buffer of `want` bytes: the system doubles what it
// is given. Held below INT_MAX, where the doubled figure would overflow.
int ask_for(int64_t want) {
    return static_cast<int>(std::min<int64_t>((want + 1) / 2, INT_MAX / 2));
}

std::string capped_warning(int have, int uploads, int64_t want) {
    // SO_RCVBUF takes at most rmem_max and doubles it, so this is the cap
    // that lets the buffer reach `want`.
    std::string cap = std::to_string(ask_for(want));
    return "the receive buffer is " + std::to_string(have) +
           " bytes, capped by the system (net.core.rmem_max); " + std::to_string(uploads) +
           " uploads at once want " + std::to_string(want) +
           ", so datagrams may be dropped under load; raise the cap with "
           "'sysctl -w net.core.rmem_max=" +
           cap + "', and for good with the line 'net.core.rmem_max = " + cap +
           "' in a file under /etc/sysctl.d";
}

}  // namespace

int64_t receive_buffer_wanted(int uploads) {
    return static_cast<int64_t>(uploads > 0 ? uploads : 1) * DATAGRAMS_PER_UPLOAD * DATAGRAM_COST;
}

ReceiveBuffer::ReceiveBuffer(int sock, int start_uploads) : sock_(sock) {
    grow(start_uploads > 0 ? start_uploads : RECEIVE_BUFFER_START_UPLOADS, &start_warning_);
}

void ReceiveBuffer::fit(int active_uploads, std::string* warning) {
    if (!started_) {
        started_ = true;
        if (!start_warning_.empty()) warning->swap(start_warning_);
    }
    if (active_uploads <= step_) return;
    // Powers of two keep the calls to the system to a handful over the
    // receiver's life, and never ask twice what the uploads want. A start's
    // warning that was not yet told is overtaken by this step's.
    int64_t next = step_;
    while (next < active_uploads) next *= 2;
    grow(static_cast<int>(std::min<int64_t>(next, INT_MAX)), warning);
}

void ReceiveBuffer::grow(int uploads, std::string* warning) {
    step_ = uploads;
    int64_t want = receive_buffer_wanted(uploads);
    int have = current_size(sock_);
    if (have < 0) {
        *warning = std::string("cannot read the receive buffer size: ") + std::strerror(errno);
        return;
    }
    size_ = have;
    if (have >= want) return;
    int ask = ask_for(want);
    // Without the capability the system says so once and keeps saying it:
    // the refused call is not repeated at every step.
    if (may_force_ && setsockopt(sock_, SOL_SOCKET, SO_RCVBUFFORCE, &ask, sizeof ask) != 0)
        may_force_ = false;
    if (!may_force_) setsockopt(sock_, SOL_SOCKET, SO_RCVBUF, &ask, sizeof ask);
    int got = current_size(sock_);
    if (got > 0) size_ = got;
    if (size_ < want) *warning = capped_warning(size_, uploads, want);
}

}  // namespace receiver
