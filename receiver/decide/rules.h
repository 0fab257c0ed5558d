// The protocol's rules: what a datagram is answered and what must be done
// to the disk first, for an upload under way and for one without a
// session, and who gives way when the bounds are reached. Decided from the
// datagram and the facts the service gathers (the session, what is stored,
// what a partial holds, the ledger's verdict); the service carries the
// decision out through the disk. Nothing here touches a file or logs.
#ifndef RECEIVER_DECIDE_RULES_H
#define RECEIVER_DECIDE_RULES_H

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "protocol/messages.h"
#include "receiver/decide/sessions.h"
#include "receiver/disk/storage.h"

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
    static Answer none_now() { return {later, -1}; }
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

// How a session comes to be: by its request; by a chunk, from the partial
// on disk; by the upload's first chunk, nothing held.
enum class Begin { request, from_disk, first_chunk };

// A fact the service has looked up, or not yet.
enum class Known { unasked, yes, no };

// What is known of an upload that has no session, as the service looks it
// up at plan_unopened's asking: each fact costs a look at the disk or the
// ledger, so it is gathered only once a step needs it.
struct Unopened {
    int64_t stored_size = -1;  // of the stored file of its name: -1 for none
    // Chunks: the machine's sessions are at their bound, and all of them
    // are being put in place.
    bool machine_all_completing = false;
    Known stored_holds = Known::unasked;  // chunks: the stored file holds the chunk's bytes
    Known partial = Known::unasked;       // a partial is on disk, holding `partial_held` bytes
    int32_t partial_held = 0;
    // The partial is the file of another session: on a file system that
    // folds case or normalises names, two names can be one file.
    bool partial_taken = false;
    // Another open of the partial holds its write lock: another receiver on
    // a shared folder writes it.
    bool partial_elsewhere = false;
    Known may_store = Known::unasked;  // the machine's bound of names stored lets it in
    Known room = Known::unasked;       // the ledger has room for what it needs
};

// The next step for a datagram of an upload that has no session.
struct UnopenedStep {
    enum Do {
        compare_stored,   // look up stored_holds
        look_up_partial,  // look up partial (a failure refuses, logged)
        check_names,      // look up may_store (a refusal is logged by the check)
        check_room,       // look up room for `bytes` and `inodes` (likewise)
        answer_stored,    // the file is stored: answered with its size, logged when `log`
        drop,             // no answer, counted as `why`
        refuse,           // -1; counted and logged as `why` unless a check logged it (null)
        begin,            // a session begins, as `how`
    };
    Do what = refuse;
    const char* why = nullptr;
    bool log = false;
    int64_t bytes = 0;
    int64_t inodes = 0;
    Begin how = Begin::request;
    // A request that begins a session of an empty file: it completes at
    // once; else it is answered verified_resume of what is held.
    bool complete = false;
    // The session begun has only asked: its slot of the receiver's bound is
    // one a newer session may take (see UploadCount).
    bool asking = false;
    // Where its owner is to go on from: the start of the count of bytes
    // received that its completion logs.
    int32_t first_held = 0;
};
// m must have passed check_message. Asked again after each look-up until
// it gives an answer or `begin` (then a chunk goes on to plan_chunk).
UnopenedStep plan_unopened(const DataMessage& m, const Unopened& u);

// Whether a machine may store a name: always one it holds already, a new
// one while its names `stored` and those its uploads under way will add
// (`coming`) stay below `most`.
bool may_store_name(bool holds_name, int stored, int coming, int most);
// Whether the machine's count of names stored is taken afresh from its
// folder: when there is none, or when it would refuse and was taken
// `age_ms` ago, long enough for files removed by hand to show.
bool recount_names(bool counted, int count, int coming, int most, int64_t age_ms);

// Why a session's partial, just opened for its next bytes, is not the one
// it may write (null when it is): `taken` when another session writes that
// file, `opened.elsewhere` when another open of it holds its lock.
const char* open_refusal(const Session& s, const Partial& opened, bool taken);

// How the partial on disk differs from what a session remembers of it. The
// disk outranks the session: two receivers on one shared folder each keep
// sessions, and the other may have written, completed or removed the file
// since. Looked at only where an answer relies on the session's memory (a
// request, a chunk beyond or behind its position, one from a client that
// no longer owns it), never per chunk in order.
enum class PartialChange {
    none,
    made,      // it had no partial, and one is there now
    gone,      // its partial has no name any more: removed, or put in place
    replaced,  // another file bears the partial's name
    resized,   // it holds another length than the session's count
};
// `d` must be looked at once the session's writes are done; `d` by its name
// alone when the session holds no descriptor.
PartialChange partial_change(const Session& s, const PartialOnDisk& d);
// Why a session closes on a change: `stored_whole` when a stored file of
// its name has its size (the upload was completed elsewhere).
const char* change_text(PartialChange c, bool stored_whole);
// Why an idle session closes: "idle", and what became of its partial
// when it is gone.
const char* idle_text(PartialChange c, bool stored_whole);

// Who gives way, one step at a time, so that the service can carry out
// each and tell what the table looks like after it.
struct SlotStep {
    enum Do {
        done,                        // the slot is free (or kept)
        refuse,                      // none can give way: refused as `why`
        close_machine_oldest,        // the machine's least recently active, logged `why`
        close_idle,                  // the sessions idle past the limit
        close_least_recent,          // the least recently active of the table, logged `why`
        take_receivers,              // take a slot of the receiver's bound (see UploadCount)
        close_least_recent_sending,  // this loop's least recently active that has written
    };
    Do what = done;
    const char* why = nullptr;
};
// The table as the service sees it before each step.
struct SlotFacts {
    bool machine_full = false;      // the machine has its fill of sessions
    bool machine_can_give = false;  // one of them is not being put in place
    bool table_full = false;        // this loop's table
    bool table_can_give = false;    // one of it is not being put in place
    bool took = false;              // the last take_receivers got a slot
    // Told after a take_receivers that failed: one of this loop's sessions
    // has written, and is not being put in place.
    bool can_give_sending = false;
};
// A slot for a new session: that machine's own least recently active
// upload is closed when it has its fill, then the least recently active of
// all when the table is full (the idle ones first); past the receiver's
// bound, a session that has only asked, of any loop, gives its slot (the
// count does that in take_receivers), else this loop's least recently
// active one that has written.
class FreeSlot {
public:
    SlotStep next(const SlotFacts& f);

private:
    enum class Stage { machine, table, table_idle_closed, take, taken, take_again, taken_again };
    Stage stage_ = Stage::machine;
};
// A session that has only asked and is now to write keeps its slot of the
// receiver's bound (`kept`), which a newer one may have taken: else this
// loop's least recently active one that has written gives way, or it is
// refused (done: kept).
SlotStep keep_slot_step(bool kept, bool can_give_sending);

// Reasons the rules give, also counted or logged elsewhere.
extern const char TOO_MANY[];        // "too many uploads at once"
extern const char ALL_COMPLETING[];  // "this machine's uploads are all being stored"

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
    // Beyond: the refusal is logged, the first time for the upload (its
    // resends say the same again); each is counted.
    bool log = false;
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
// Whether the plan for chunk m relies on what the session remembers: it
// is refused for where the session stands, or compared with bytes the
// session counts as held. Then the partial on disk is looked at first; a
// chunk in order is not (its write goes to the file the session locked).
bool relies_on_memory(const ChunkPlan& p, const DataMessage& m);

// Whether a datagram of `len` bytes may begin an upload: a request, or a
// chunk from the start, which begins one without a request.
inline bool may_begin_upload(const DataMessage& m, size_t len) {
    return len == DATA_MESSAGE_SIZE && (m.dataLen == 0 || m.offset == 0);
}

}  // namespace receiver

#endif  // RECEIVER_DECIDE_RULES_H
