#include "receiver/run/port_group.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace receiver {
namespace {

// A UDP socket bound to `addr`, in a reuseport group when `shared`; -1 with
// errno set on failure.
int bound_socket(const sockaddr_in& addr, bool shared) {
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return -1;
    int one = 1;
    if ((shared && setsockopt(sock, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) ||
        bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        int e = errno;
        close(sock);
        errno = e;
        return -1;
    }
    return sock;
}

void close_all(std::vector<int>& socks) {
    for (int s : socks) close(s);
    socks.clear();
}

// Attaches to `sock`, the first of a group of `count` sockets, the program
// that picks a socket by the datagram's source IPv4 address; -1 with errno
// set on failure.
int steer_by_source(int sock, int count) {
    // The kernel runs it with the packet at its UDP header: the IPv4 header,
    // and its source address 12 bytes in, is reached through SKF_NET_OFF.
    // A load gives the address in host order; a result of `count` or more
    // would fall back to the kernel's hash of the ports too.
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(SKF_NET_OFF + 12)),
        BPF_STMT(BPF_ALU | BPF_MOD | BPF_K, static_cast<uint32_t>(count)),
        BPF_STMT(BPF_RET | BPF_A, 0),
    };
    sock_fprog prog{};
    prog.len = sizeof code / sizeof code[0];
    prog.filter = code;
    return setsockopt(sock, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &prog, sizeof prog);
}

}  // namespace

bool open_port(const std::string& bind, uint16_t port, int wanted, std::vector<int>& socks,
               std::string* warning, std::string* err) {
    socks.clear();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_pton(AF_INET, bind.c_str(), &addr.sin_addr);  // checked by parse_options
    const std::string cannot_bind = "cannot bind " + bind + ":" + std::to_string(port) + ": ";
    int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        *err = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    if (::bind(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        *err = cannot_bind + std::strerror(errno);
        close(probe);
        return false;
    }
    if (wanted <= 1) {
        socks.push_back(probe);
        return true;
    }
    socklen_t len = sizeof addr;
    getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
    close(probe);
    const char* step = "SO_REUSEPORT";
    int error = 0;
    for (int i = 0; i < wanted && error == 0; ++i) {
        int sock = bound_socket(addr, true);
        if (sock < 0)
            error = errno;
        else
            socks.push_back(sock);
    }
    // Steered once all are in the group: the program's count is theirs.
    if (error == 0) {
        step = "SO_ATTACH_REUSEPORT_CBPF";
        if (steer_by_source(socks[0], wanted) != 0) error = errno;
    }
    if (error == 0) return true;
    close_all(socks);
    *warning = std::string("one event loop: this system cannot share the port between loops (") +
               step + ": " + std::strerror(error) + ")";
    int sock = bound_socket(addr, false);
    if (sock < 0) {
        *err = cannot_bind + std::strerror(errno);
        return false;
    }
    socks.push_back(sock);
    return true;
}

bool steer_group(const std::vector<int>& socks, std::string* err) {
    if (socks.size() < 2) return true;
    if (steer_by_source(socks[0], static_cast<int>(socks.size())) == 0) return true;
    *err = std::string("SO_ATTACH_REUSEPORT_CBPF: ") + std::strerror(errno);
    return false;
}

}  // namespace receiver
