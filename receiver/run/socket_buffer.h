// The receive buffer of the receiver's socket, sized for the uploads under
// way.
//
// Every upload under way may have a datagram (and a resend of it) waiting
// in the socket while the receiver serves the others, and a datagram that
// finds the buffer full is dropped, which costs its client a whole
// time-out. The system's default buffer holds about 25 chunks. Sizing it
// for every upload the receiver may take (thousands) would pin tens of MiB
// of kernel memory that a quiet receiver never uses, so it grows with the
// uploads actually active instead.
#ifndef RECEIVER_RUN_SOCKET_BUFFER_H
#define RECEIVER_RUN_SOCKET_BUFFER_H

#include <cstdint>
#include <string>

namespace receiver {

// Bytes of receive buffer that `uploads` uploads need: two chunks of each,
// counted as the kernel counts them (a 4364-byte datagram takes about
// 8.5 KiB of buffer on loopback).
int64_t receive_buffer_wanted(int uploads);

// Uploads the buffer is sized for before the first of them arrives: enough
// that a small site never waits for a step.
constexpr int RECEIVE_BUFFER_START_UPLOADS = 64;

// Grows the receive buffer of one socket in steps as uploads become active,
// and never shrinks it: a burst that ends may come back, and a buffer the
// receiver does not fill costs the system nothing.
class ReceiveBuffer {
public:
    // Grows the buffer of `sock` (which must outlive this) to
    // receive_buffer_wanted(start_uploads) unless it is larger already.
    // The uploads of a room arrive at once, their requests before any of
    // them is active: a site sizes the start for its room. The buffer is a
    // bound, not memory taken: only datagrams waiting in it cost any.
    explicit ReceiveBuffer(int sock, int start_uploads = RECEIVE_BUFFER_START_UPLOADS);

    // Takes the count of uploads now active. When it passes the uploads the
    // buffer is sized for, grows the buffer for the next power of two of
    // them: with SO_RCVBUFFORCE where the process may, else SO_RCVBUF,
    // which the system caps at net.core.rmem_max. Within a step it makes no
    // system call, so the loop may call it at every change of the count.
    //
    // Where the cap held a step back, fills `warning`, once for that step,
    // with one line naming the size got, the size wanted and how to raise
    // the cap; else leaves it alone. The first call also reports the
    // start's step, so a call with 0 right after construction tells of a
    // cap at once.
    void fit(int active_uploads, std::string* warning);

    // The buffer's bytes as the system reports them (twice what was asked:
    // the other half is its bookkeeping).
    int size() const { return size_; }
    // Uploads the last step was taken for.
    int uploads() const { return step_; }

private:
    // Grows the buffer for `uploads`, filling `warning` if capped.
    void grow(int uploads, std::string* warning);

    int sock_;
    int step_ = 0;
    int size_ = 0;
    bool may_force_ = true;  // until the system refuses SO_RCVBUFFORCE
    std::string start_warning_;
    bool started_ = false;  // the first fit has returned start_warning_
};

}  // namespace receiver

#endif  // RECEIVER_RUN_SOCKET_BUFFER_H
