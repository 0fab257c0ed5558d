// The receive buffer of the receiver's socket, sized for the uploads it
// serves at once.
//
// Every upload under way may have a datagram (and a resend of it) waiting
// in the socket while the receiver serves the others, and a datagram that
// finds the buffer full is dropped, which costs its client a whole
// time-out. The system's default buffer holds about 25 chunks.
#ifndef RECEIVER_SOCKET_BUFFER_H
#define RECEIVER_SOCKET_BUFFER_H

#include <cstdint>
#include <string>

namespace receiver {

// Bytes of receive buffer that `max_uploads` uploads need: two chunks of
// each, counted as the kernel counts them (a 4364-byte datagram takes about
// 8.5 KiB of buffer on loopback).
int64_t receive_buffer_wanted(int max_uploads);

// Grows the receive buffer of `sock` to receive_buffer_wanted(max_uploads)
// (never shrinks it): with SO_RCVBUFFORCE where the process may, else
// SO_RCVBUF, which the system caps at net.core.rmem_max. Returns "" when
// the buffer is large enough, else a warning naming what it got.
std::string size_receive_buffer(int sock, int max_uploads);

}  // namespace receiver

#endif  // RECEIVER_SOCKET_BUFFER_H
