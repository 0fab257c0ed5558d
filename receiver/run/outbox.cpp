#include "receiver/run/outbox.h"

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

void Outbox::send(const sockaddr_in& to, const AckMessage& reply) {
    // A lost reply is the client's to repair: it sends the chunk again.
    send_fn_(sock_, &reply, sizeof reply, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

void Outbox::post(const sockaddr_in& to, const AckMessage& reply, uint64_t tag) {
    // With nothing queued (or once it is all done) the bytes are the
    // kernel's already, and the reply leaves at once; after one waiting, so
    // do the rest, in order.
    if (after_writes_.empty() && disk_.idle() && !disk_.has_failures()) {
        send(to, reply);
        return;
    }
    if (after_writes_.size() >= MAX_WAITING) {
        // Replies that count no bytes (refusals) wait in turn too, and a
        // flood of them behind a slow write must not grow the queue.
        disk_.drain_writes();
        flush(false);
    }
    after_writes_.push_back({tag, disk_.mark(), to, reply});
}

void Outbox::flush(bool wait) {
    if (after_writes_.empty()) return;
    // For the oldest only: the others go as soon as they can, not once the
    // whole queue is written.
    if (wait) disk_.wait_written(after_writes_.front().mark);
    while (!after_writes_.empty() && disk_.written(after_writes_.front().mark)) {
        const Waiting& w = after_writes_.front();
        bool lost = w.tag != 0 && disk_.any_failed() && disk_.failed(w.tag);
        if (!lost) send(w.to, w.reply);
        after_writes_.pop_front();
    }
}

bool Outbox::hold(uint64_t tag, const sockaddr_in& to, const AckMessage& reply, bool request) {
    bool kept_all = true;
    if (after_completion_.size() >= MAX_HELD) {
        after_completion_.pop_front();
        kept_all = false;
    }
    after_completion_.push_back({tag, to, reply, request});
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
        post(it->to, it->reply, 0);
        it = after_completion_.erase(it);
    }
    return requests;
}

}  // namespace receiver
