#include "receiver/run/outbox.h"

#include <cstring>

namespace receiver {
namespace {

// Replies waiting for the writes queued before them.
constexpr size_t MAX_WAITING = 4096;

// Replies held back behind completions. A client that keeps sending during
// a slow flush cannot pile them up: the oldest go, and their clients send
// again.
constexpr size_t MAX_HELD = 1024;

}  // namespace

Outbox::Outbox(int sock, Disk& disk, SendFn send_fn)
    : sock_(sock), disk_(disk), send_fn_(send_fn) {}

void Outbox::send(const Route& route, const AckMessage& reply) {
    // sendmsg only reads what these point to.
    iovec iov{const_cast<AckMessage*>(&reply), sizeof reply};
    msghdr m{};
    m.msg_name = const_cast<sockaddr_in*>(&route.to);
    m.msg_namelen = sizeof route.to;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    // The source goes by address alone (no interface): the kernel routes
    // the reply as it would any other from that address.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    if (route.from.s_addr != INADDR_ANY) {
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        info.ipi_spec_dst = route.from;
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
    }
    // A lost reply is the client's to repair: it sends the chunk again.
    send_fn_(sock_, &m, 0);
}

void Outbox::post(const Route& route, const AckMessage& reply, uint64_t tag) {
    // With nothing queued (or once it is all done) the bytes are the
    // kernel's already, and the reply leaves at once; after one waiting, so
    // do the rest, in order.
    if (after_writes_.empty() && disk_.idle() && !disk_.has_failures()) {
        send(route, reply);
        return;
    }
    if (after_writes_.size() >= MAX_WAITING) {
        // Replies that count no bytes (refusals) wait in turn too, and a
        // flood of them behind a slow write must not grow the queue.
        disk_.drain_writes();
        flush(false);
    }
    after_writes_.push_back({tag, disk_.mark(), route, reply});
}

void Outbox::flush(bool wait) {
    if (after_writes_.empty()) return;
    // For the oldest only: the others go as soon as they can, not once the
    // whole queue is written.
    if (wait) disk_.wait_written(after_writes_.front().mark);
    while (!after_writes_.empty() && disk_.written(after_writes_.front().mark)) {
        const Waiting& w = after_writes_.front();
        bool lost = w.tag != 0 && disk_.any_failed() && disk_.failed(w.tag);
        if (!lost) send(w.route, w.reply);
        after_writes_.pop_front();
    }
}

bool Outbox::hold(uint64_t tag, const sockaddr_in& to, const AckMessage& reply, bool request) {
    bool kept_all = true;
    if (after_completion_.size() >= MAX_HELD) {
        after_completion_.pop_front();
        kept_all = false;
    }
    after_completion_.push_back({tag, route_to(to), reply, request});
    return kept_all;
}

int Outbox::release(uint64_t tag, int32_t offset) {
    int requests = 0;
    for (auto it = after_completion_.begin(); it != after_completion_.end();) {
        if (it->tag != tag) {
            ++it;
            continue;
        }
        if (it->request) {
            it->reply.offset = offset;
            ++requests;
        }
        post(it->route, it->reply, 0);
        it = after_completion_.erase(it);
    }
    return requests;
}

}  // namespace receiver
