// The datagrams waiting on a loop's socket, taken by one call.
//
// While a backlog waits, each datagram taken alone costs a system call of
// its own; recvmmsg takes what is there, up to a bound, in the order the
// socket holds it. The loop then serves them one a turn, as if each had
// been taken on its own, so that the writer's news, the stop and an ask
// to close are looked at between any two of them, and each keeps its own
// arrival stamp, sender and destination.
#ifndef RECEIVER_RUN_RECEIVE_BATCH_H
#define RECEIVER_RUN_RECEIVE_BATCH_H

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>

#include "protocol/messages.h"

namespace receiver {

// Reads what came with a datagram received by `h`: the kernel's stamp of
// its arrival (SO_TIMESTAMPNS) into `at`, zero when there is none, and the
// address it was sent to (IP_PKTINFO) into `local`, INADDR_ANY when the
// socket does not tell.
void read_arrival(msghdr& h, timespec& at, in_addr& local);

// Room for the two notes read_arrival() reads.
constexpr size_t ARRIVAL_CONTROL = CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(sizeof(in_pktinfo));

class ReceiveBatch {
public:
    // Datagrams one call takes at most. A loop serves at most a share of a
    // room's machines, each with one chunk in flight; past this many, the
    // call is a small part of their cost, and the batch's buffers stay a
    // few pages.
    static constexpr int SLOTS = 16;

    ReceiveBatch();
    ReceiveBatch(const ReceiveBatch&) = delete;
    ReceiveBatch& operator=(const ReceiveBatch&) = delete;

    // Whether datagrams taken are still to be served.
    bool pending() const { return next_ < count_; }

    // Takes the datagrams waiting on `sock` without waiting, the batch
    // empty before: how many (at least one), or -1 with errno (EAGAIN when
    // there were none). A longer datagram shows its true length, so that
    // it is dropped rather than taken cut short.
    int take(int sock);

    // The next datagram taken, served in the order taken.
    struct Datagram {
        const DataMessage* msg;
        ssize_t len;
        sockaddr_in peer;
        timespec arrived;
        in_addr local;
    };
    // Hands out the next one; only while pending().
    Datagram next();

private:
    // Makes slot `i` ready for the next call.
    void reset(int i);

    DataMessage msgs_[SLOTS];
    sockaddr_in peers_[SLOTS];
    iovec iov_[SLOTS];
    alignas(cmsghdr) char control_[SLOTS][ARRIVAL_CONTROL];
    mmsghdr headers_[SLOTS];
    int count_ = 0;
    int next_ = 0;
};

}  // namespace receiver

#endif  // RECEIVER_RUN_RECEIVE_BATCH_H
