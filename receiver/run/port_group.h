// The receiver's sockets on its one UDP port: one per event loop, in a
// SO_REUSEPORT group whose classic BPF program hands each datagram to the
// socket of its source address, so that one machine's datagrams always
// reach the same loop (a client run again from another port finds its
// upload there), whatever port it sends from.
#ifndef RECEIVER_RUN_PORT_GROUP_H
#define RECEIVER_RUN_PORT_GROUP_H

#include <cstdint>
#include <string>
#include <vector>

namespace receiver {

// Opens `wanted` sockets (at least one) bound to `bind`:`port` (port 0: a
// free one, the same for all). The port is tried first alone, without
// SO_REUSEPORT, so that one another process holds fails the start as it
// always did, and is never shared with it. Where the system cannot make
// or steer the group, one socket, and `warning` says why. Returns "" with
// `socks` filled (socket i gets the addresses A with A % socks.size() == i,
// A in host order), or the line of why the port cannot be had.
std::string open_port(const std::string& bind, uint16_t port, int wanted, std::vector<int>& socks,
                      std::string& warning);

// Attaches to `sock`, the first of a group of `count` sockets, the program
// that picks a socket by the datagram's source IPv4 address. 0, or errno.
int steer_by_source(int sock, int count);

}  // namespace receiver

#endif  // RECEIVER_RUN_PORT_GROUP_H
