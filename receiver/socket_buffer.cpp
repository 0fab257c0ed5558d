#include "receiver/socket_buffer.h"

#include <sys/socket.h>

#include <cerrno>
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

}  // namespace

int64_t receive_buffer_wanted(int max_uploads) {
    return static_cast<int64_t>(max_uploads > 0 ? max_uploads : 1) * DATAGRAMS_PER_UPLOAD * DATAGRAM_COST;
}

std::string size_receive_buffer(int sock, int max_uploads) {
    int64_t want = receive_buffer_wanted(max_uploads);
    int have = current_size(sock);
    if (have < 0) return std::string("cannot read the receive buffer size: ") + std::strerror(errno);
    if (have >= want) return "";
    // The system doubles the value asked for (the rest is its bookkeeping)
    // and reports the doubled size.
    int ask = static_cast<int>((want + 1) / 2);
    if (setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &ask, sizeof ask) != 0)
        setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &ask, sizeof ask);
    have = current_size(sock);
    if (have >= want) return "";
    return "warning: the receive buffer is " + std::to_string(have) + " bytes, capped by the system " +
           "(net.core.rmem_max); " + std::to_string(max_uploads) + " uploads at once want " +
           std::to_string(want) + ", so datagrams may be dropped under load";
}

}  // namespace receiver
