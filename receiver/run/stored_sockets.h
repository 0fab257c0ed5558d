// The loops' sockets as they outlive the process in the service manager's
// file descriptor store: handed to the store once bound, taken back at the
// next start, so that across a restart, a crash or a watchdog's kill the
// port stays bound and the datagrams that arrive meanwhile wait in the
// sockets' buffers instead of drawing port-unreachable, which ends a
// client at once. The steering program and the grown receive buffers stay
// with the sockets.
#ifndef RECEIVER_RUN_STORED_SOCKETS_H
#define RECEIVER_RUN_STORED_SOCKETS_H

#include <cstdint>
#include <string>
#include <vector>

namespace receiver {

// The name the store keeps loop `loop`'s socket by: "udp-upload-0",
// "udp-upload-1"...
std::string stored_socket_name(int loop);

// One descriptor the store passed back, and the name it was stored by.
struct StoredSocket {
    std::string name;
    int fd = -1;
};

// The descriptors passed to this start (LISTEN_FDS for this process) that
// bear names of stored_socket_name's, in the order of their loops; the
// caller owns them. Every other descriptor passed is closed, and the
// variables are unset so that no child takes them for its own. Empty where
// nothing was passed, as for a receiver started by hand.
std::vector<StoredSocket> take_stored_sockets();

// True when `stored` are what binding `bind`:`port` (port 0: any) for
// `wanted` loops would make, as open_port makes them: IPv4 UDP sockets all
// bound there, one per loop under the names of loops 0 to wanted - 1, in
// a SO_REUSEPORT group when more than one. Else false, with `why` a phrase
// saying how they differ.
bool stored_sockets_fit(const std::vector<StoredSocket>& stored, const std::string& bind,
                        uint16_t port, int wanted, std::string* why);

}  // namespace receiver

#endif  // RECEIVER_RUN_STORED_SOCKETS_H
