/*
 * Wraps the monotonic clock, IPv4 address conversion and a timed receive in stateless functions;
 * ports are in host order outside sockaddr_in and network order within it.
 */
#include "net/ipv4.h"

#include <arpa/inet.h>
#include <poll.h>

#include <cerrno>
#include <optional>
#include <string_view>

#include "cli/number.h"

namespace net {

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

std::string format_peer(const sockaddr_in& peer) {
    char addr[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof addr);
    return std::string(addr) + ":" + std::to_string(ntohs(peer.sin_port));
}

bool parse_peer(const std::string& text, sockaddr_in& out) {
    // Splits at the last colon, so in "1:2:80" the host is "1:2", which inet_pton then refuses.
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    std::string host = text.substr(0, colon);
    std::optional<uint16_t> port =
        cli::parse_number<uint16_t>(std::string_view(text).substr(colon + 1), 1, 65535);
    if (!port) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(*port);
    if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return false;
    out = a;
    return true;
}

ssize_t receive_within(int fd, void* buf, size_t cap, int ms) {
    pollfd p{fd, POLLIN, 0};
    // A timeout (0) and a failed or interrupted poll (-1) both return -1, so errno is meaningful
    // only for the latter.
    if (poll(&p, 1, ms) != 1) return -1;
    // With MSG_TRUNC the result is the datagram's full length, which can exceed cap; buf holds at
    // most cap bytes.
    return recv(fd, buf, cap, MSG_TRUNC);
}

}  // namespace net
