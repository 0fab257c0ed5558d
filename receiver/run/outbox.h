// The loop's replies, and the one place they leave the process.
//
// A reply leaves only once what it stands for is true:
// - A chunk's reply counts bytes that may still be on their way to the
//   file: it waits behind the writes queued before it, so that a client is
//   never told of bytes a crash of this process could take back. If a
//   write of the upload it counts failed, it is dropped: the bytes are not
//   there, and the client, unanswered, sends the chunk again. A refusal
//   counts none and goes out whatever failed, in its turn.
// - The reply that completes an upload waits for the file to be in place,
//   and what its client sends meanwhile is held until then, so that a
//   client's replies leave in the order of its datagrams.
// Both queues are bounded, so that a flood cannot grow them: a full queue
// behind writes waits for them, and one behind completions drops its
// oldest reply, which its client repairs by sending again.
//
// A reply leaves from the address its datagram was sent to: a client's
// connected socket takes replies from that address alone, and a receiver
// bound to every address of a host with several (or with a virtual address
// that comes and goes) would otherwise answer from the one the kernel
// picks for the route back. The loop tells the outbox where each datagram
// came to before it is answered; a reply queued or held keeps that address.
//
// The loop owns the outbox and flushes it before it sleeps, or a client
// would wait for a reply the loop holds.
#ifndef RECEIVER_RUN_OUTBOX_H
#define RECEIVER_RUN_OUTBOX_H

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>

#include "protocol/messages.h"
#include "receiver/disk/disk.h"

namespace receiver {

class Outbox {
public:
    // How a reply reaches the network: sendmsg, or a stand-in that records
    // it in tests.
    using SendFn = ssize_t (*)(int sock, const msghdr* message, int flags);

    // Where a reply goes, and the address it leaves from (INADDR_ANY: the
    // one the kernel picks, as for a socket bound to one address).
    struct Route {
        sockaddr_in to;
        in_addr from;
    };

    // Replies leave by `sock`, the socket the client's datagrams came in on,
    // which has the port they were sent to. `disk` tells which writes are
    // done, and must outlive the outbox.
    Outbox(int sock, Disk& disk, SendFn send_fn = ::sendmsg);
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;

    // The datagram about to be answered was sent to `local`: the replies
    // posted and held from now on leave from it.
    void answering(in_addr local) { from_ = local; }
    // The route of a reply to `to` posted later, once the datagram now
    // answered is gone (the reply that completes an upload).
    Route route_to(const sockaddr_in& to) const { return {to, from_}; }

    // Sends `reply` on `route` now, or once the writes queued so far are
    // done. `tag` names the upload whose bytes it counts (0 for none): the
    // reply is dropped if a write of that upload failed.
    void post(const Route& route, const AckMessage& reply, uint64_t tag);
    // The same to `to`, from the address the datagram now answered came to.
    void post(const sockaddr_in& to, const AckMessage& reply, uint64_t tag) {
        post(route_to(to), reply, tag);
    }

    // Holds `reply` to `to` until release(tag): the upload `tag` is being
    // put in place. A `request` is answered by its outcome. False when the
    // queue was full and its oldest reply was dropped to make room.
    bool hold(uint64_t tag, const sockaddr_in& to, const AckMessage& reply, bool request);
    // The upload `tag` is in place, or failed: the replies held for it are
    // posted in the order held, the requests among them answered `offset`.
    // Returns how many requests there were.
    int release(uint64_t tag, int32_t offset);

    // Sends the replies whose writes are done, waiting first, when `wait`
    // is set, until the oldest can go (the loop waits so before it sleeps).
    void flush(bool wait);
    // Whether replies wait for writes.
    bool waiting() const { return !after_writes_.empty(); }

private:
    void send(const Route& route, const AckMessage& reply);

    int sock_;
    Disk& disk_;
    SendFn send_fn_;
    in_addr from_{};  // where the datagram now answered came to
    // A reply held until the writer has done what was queued up to `mark`.
    struct Waiting {
        uint64_t tag;  // the upload whose bytes it counts, or 0
        uint64_t mark;
        Route route;
        AckMessage reply;
    };
    std::deque<Waiting> after_writes_;
    // A reply held until the upload its client is completing is in place.
    struct Held {
        uint64_t tag;  // of the completing upload
        Route route;
        AckMessage reply;
        bool request;
    };
    std::deque<Held> after_completion_;
};

}  // namespace receiver

#endif  // RECEIVER_RUN_OUTBOX_H
