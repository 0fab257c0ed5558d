#include "receiver/run/stored_sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "net/ipv4.h"

namespace receiver {
namespace {

constexpr char NAME_PREFIX[] = "udp-upload-";

// The loop a stored name is of, or -1 for a name not of ours.
int loop_of(const char* name) {
    const size_t prefix = sizeof NAME_PREFIX - 1;
    if (std::strncmp(name, NAME_PREFIX, prefix) != 0) return -1;
    const char* digits = name + prefix;
    if (*digits == '\0' || std::strlen(digits) > 4) return -1;
    int n = 0;
    for (const char* d = digits; *d != '\0'; ++d) {
        if (*d < '0' || *d > '9') return -1;
        n = n * 10 + (*d - '0');
    }
    // One spelling per loop: "udp-upload-01" is no loop's.
    return std::to_string(n) == digits ? n : -1;
}

int option(int fd, int level, int name) {
    int value = -1;
    socklen_t len = sizeof value;
    return getsockopt(fd, level, name, &value, &len) == 0 ? value : -1;
}

// How the address `fd` is bound to, put in `bound`, differs from `want`
// (port 0: any), "" where it does not.
std::string bound_differs(int fd, const sockaddr_in& want, sockaddr_in& bound) {
    if (option(fd, SOL_SOCKET, SO_DOMAIN) != AF_INET ||
        option(fd, SOL_SOCKET, SO_TYPE) != SOCK_DGRAM ||
        option(fd, SOL_SOCKET, SO_PROTOCOL) != IPPROTO_UDP)
        return "not an IPv4 UDP socket";
    socklen_t len = sizeof bound;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0 ||
        bound.sin_family != AF_INET || bound.sin_port == 0)
        return "not bound";
    if (bound.sin_addr.s_addr != want.sin_addr.s_addr ||
        (want.sin_port != 0 && bound.sin_port != want.sin_port))
        return "bound to " + net::format_peer(bound);
    return "";
}

}  // namespace

std::string stored_socket_name(int loop) { return NAME_PREFIX + std::to_string(loop); }

std::vector<StoredSocket> take_stored_sockets() {
    std::vector<StoredSocket> ours;
    char** names = nullptr;
    // Unsets LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES, and marks the
    // descriptors close-on-exec.
    int n = sd_listen_fds_with_names(1, &names);
    for (int i = 0; i < n; ++i) {
        int fd = SD_LISTEN_FDS_START + i;
        const char* name = names != nullptr && names[i] != nullptr ? names[i] : "";
        if (loop_of(name) >= 0)
            ours.push_back({name, fd});
        else
            close(fd);
    }
    if (names != nullptr) {
        for (int i = 0; i < n; ++i) std::free(names[i]);
        std::free(names);
    }
    // The store gives them back in an order of its own.
    std::stable_sort(ours.begin(), ours.end(), [](const StoredSocket& a, const StoredSocket& b) {
        return loop_of(a.name.c_str()) < loop_of(b.name.c_str());
    });
    return ours;
}

bool stored_sockets_fit(const std::vector<StoredSocket>& stored, const std::string& bind,
                        uint16_t port, int wanted, std::string* why) {
    const int count = static_cast<int>(stored.size());
    if (count != wanted) {
        *why = std::to_string(count) + (count == 1 ? " socket" : " sockets") + " for " +
               std::to_string(wanted) + (wanted == 1 ? " loop" : " loops");
        return false;
    }
    sockaddr_in want{};
    want.sin_family = AF_INET;
    want.sin_port = htons(port);
    inet_pton(AF_INET, bind.c_str(), &want.sin_addr);  // checked by parse_options
    uint16_t first_port = 0;
    for (int i = 0; i < count; ++i) {
        const StoredSocket& s = stored[static_cast<size_t>(i)];
        if (s.name != stored_socket_name(i)) {
            *why = "no socket named " + stored_socket_name(i);
            return false;
        }
        sockaddr_in bound{};
        std::string differs = bound_differs(s.fd, want, bound);
        // With port 0 asked, still one port for all.
        if (differs.empty() && i == 0) first_port = bound.sin_port;
        if (differs.empty() && bound.sin_port != first_port)
            differs = "bound to " + net::format_peer(bound);
        if (!differs.empty()) {
            *why = s.name + " is " + differs;
            return false;
        }
        // A lone socket is bound without SO_REUSEPORT, so that no other
        // process can join its port; a group's share it.
        if (option(s.fd, SOL_SOCKET, SO_REUSEPORT) != (count > 1 ? 1 : 0)) {
            *why = s.name + (count > 1 ? " is not in a SO_REUSEPORT group"
                                       : " lets other sockets share its port (SO_REUSEPORT)");
            return false;
        }
    }
    return true;
}

}  // namespace receiver
