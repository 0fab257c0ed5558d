// The protocol's rules for an upload under way: what a datagram is
// answered and what must be done to the disk first, decided from the
// session and the datagram alone. The service carries the decision out
// through the storage and the writer; nothing here touches a file.
#ifndef RECEIVER_DECIDE_RULES_H
#define RECEIVER_DECIDE_RULES_H

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "protocol/messages.h"
#include "receiver/decide/sessions.h"

namespace receiver {

// The answer to one datagram.
struct Answer {
    enum Kind {
        reply,   // `offset` goes back, once the writes it counts are done
        refuse,  // -1 goes back: the client gives the upload up (it never accepts a negative
                 // offset)
        later,   // nothing now: the writer answers once the upload is in place, or nobody does
    };
    Kind kind;
    int32_t offset;

    static Answer with(int32_t offset) { return {reply, offset}; }
    static Answer refused() { return {refuse, -1}; }
    static Answer none() { return {later, -1}; }
};

// The first position a client is asked to send from when `held` bytes are
// held: one chunk back, so that its first chunk shows whether its file is
// still the one those bytes came from.
int32_t verified_resume(int32_t held);

// A request for an upload that has a session.
struct RequestPlan {
    // The upload is being put in place: answered by the outcome, then.
    bool wait_for_completion = false;
    // From a client other than the owner (the same one run again, from a
    // new port): it becomes the owner.
    bool take_over = false;
    int32_t resume = 0;  // the answer
};
RequestPlan plan_request(const Session& s, const sockaddr_in& peer);

// A chunk of an upload that has no session: the receiver was restarted, or
// the session was closed (idle, or to make room for others) while its
// client went on. m must have passed check_message; `has_partial` tells
// whether a partial of it is on disk.
enum class LoneChunk {
    pick_up,  // a session goes on from the partial, and plan_chunk decides
    begin,    // its first chunk: the upload begins, as its request would have
    refuse,   // nothing of it is held, and the chunk is not its first
};
LoneChunk plan_lone_chunk(const DataMessage& m, bool has_partial);

// A chunk of an upload that has a session: m must have passed
// check_message.
struct ChunkPlan {
    enum Step {
        drop,        // the upload is being put in place: no answer
        taken_over,  // from a client that no longer owns the upload: refused
        beyond,      // begins past the held bytes: refused, logged once per upload
        go_on,       // compared, written and answered as below
    };
    Step step = go_on;
    // The chunk's bytes [m.offset, compare_to) are held already: compared
    // with those on disk first; a difference means the client's file
    // changed, and the partial goes. None when compare_to is m.offset.
    int32_t compare_to = 0;
    // The chunk's bytes from data[write_from] on, write_count of them, are
    // new: written at the held count.
    int32_t write_from = 0;
    size_t write_count = 0;
    // Whole once written: put in place, and answered then.
    bool complete = false;
    int32_t held_after = 0;  // the answer when it does not complete
};
ChunkPlan plan_chunk(const Session& s, const DataMessage& m, const sockaddr_in& peer);

// Whether a datagram of `len` bytes may begin an upload: a request, or a
// chunk from the start, which begins one without a request.
inline bool may_begin_upload(const DataMessage& m, size_t len) {
    return len == DATA_MESSAGE_SIZE && (m.dataLen == 0 || m.offset == 0);
}

}  // namespace receiver

#endif  // RECEIVER_DECIDE_RULES_H
