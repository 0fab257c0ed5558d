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
// free one, the same for all), socket i getting the addresses A with
// A % socks.size() == i (A in host order). The port is first bound alone,
// without SO_REUSEPORT: a port another process holds then fails the start,
// where joining that process's group would split the datagrams between
// two receivers. Where the system cannot make or steer the group, one
// socket, with `warning` saying why. False, with `err` the line of why the
// port cannot be had and `socks` empty, when it cannot be opened.
bool open_port(const std::string& bind, uint16_t port, int wanted, std::vector<int>& socks,
               std::string* warning, std::string* err);

// Attaches the program that steers by source address to the group of
// `socks` (more than one) again, as to sockets kept from an earlier run
// (whose program may be another version's); false, with `err` saying why,
// when the system refuses.
bool steer_group(const std::vector<int>& socks, std::string* err);

}  // namespace receiver

#endif  // RECEIVER_RUN_PORT_GROUP_H
