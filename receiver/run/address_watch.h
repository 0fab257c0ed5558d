// Tells when an IPv4 address leaves this host, as a virtual address does
// when another host takes it over: a route socket of netlink that hears the
// kernel's address changes.
#ifndef RECEIVER_RUN_ADDRESS_WATCH_H
#define RECEIVER_RUN_ADDRESS_WATCH_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "net/unique_fd.h"

namespace receiver {

// The IPv4 addresses (network order) that the removals among the netlink
// messages in `buf` (`len` bytes, as read from a route socket) take from
// this host; other messages are passed over.
std::vector<uint32_t> removed_addresses(const char* buf, size_t len);

class AddressWatch {
public:
    // Subscribes to the host's IPv4 address changes. False when the system
    // refuses (a service manager may forbid netlink sockets).
    bool open(std::string* err);
    // What to poll for changes; -1 when not open.
    int fd() const { return fd_.get(); }
    // The addresses removed since the last call, read without waiting.
    // Changes the kernel could not queue are lost with a warning in
    // `warning`.
    std::vector<uint32_t> take(std::string* warning);

private:
    net::UniqueFd fd_;
};

}  // namespace receiver

#endif  // RECEIVER_RUN_ADDRESS_WATCH_H
