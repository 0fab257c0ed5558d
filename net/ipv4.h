// Small POSIX helpers for IPv4 datagram sockets, shared by the receiver, the
// fault-injecting relay and the test harness. Linux only: the client has its
// own platform layer, as it is also built for Windows.
#ifndef NET_IPV4_H
#define NET_IPV4_H

#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace net {

// Milliseconds of a monotonic clock: only differences mean anything.
int64_t now_ms();

// 127.0.0.1:port.
sockaddr_in loopback(uint16_t port);

// "ADDR:PORT" of an IPv4 peer.
std::string format_peer(const sockaddr_in& peer);

// Parses "ADDR:PORT" (a dotted IPv4 address, a port 1 to 65535) into `out`;
// false, with `out` untouched, for anything else.
bool parse_peer(const std::string& text, sockaddr_in& out);

// True when both are the same address and port.
inline bool same_peer(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// Calls `receive`, a receive that does not wait (a datagram's length, or -1
// with errno), again and again for up to `poll_time`, yielding the processor
// between tries (a peer on the same processor must get to run and send); a
// zero poll_time tries once. A poll that runs out fails with EAGAIN, for a
// caller that then sleeps on more than the socket; any other failure ends it
// at once.
template <typename Receive>
ssize_t receive_polling(Receive receive, std::chrono::microseconds poll_time) {
    const auto until = std::chrono::steady_clock::now() + poll_time;
    for (;;) {
        ssize_t got = receive();
        if (got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return got;
        if (std::chrono::steady_clock::now() >= until) {
            errno = EAGAIN;
            return -1;
        }
        sched_yield();
    }
}

// Receives one datagram from the connected socket `fd` within `ms`
// milliseconds; -1 when none comes in time. MSG_TRUNC as above.
ssize_t receive_within(int fd, void* buf, size_t cap, int ms);

}  // namespace net

#endif  // NET_IPV4_H
