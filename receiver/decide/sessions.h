// The receiver's table of uploads under way: one session per upload, found
// by machine, name and size (by name and size alone when names are shared).
//
// The table keeps the bounds (sessions at once, per machine, descriptors
// held) and chooses who gives way, but closes nothing itself: it touches no
// file and logs nothing, so the caller carries out every choice and then
// tells the table. Its slots are made in blocks: at first those of its
// share of the receiver's uploads, then, while more are under way at once,
// a block more at a time up to its bound, each given back once its
// sessions are gone, so that a loop of many pays for its share alone.
// Sessions never move: a block stays while any of its slots is in use.
// Nothing is allocated per datagram but a machine's entry when its first
// upload begins, and a block when one is made.
#ifndef RECEIVER_DECIDE_SESSIONS_H
#define RECEIVER_DECIDE_SESSIONS_H

#include <netinet/in.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "protocol/messages.h"
#include "receiver/disk/storage.h"

namespace receiver {

// One upload being received.
struct Session {
    bool used = false;
    char host[INET_ADDRSTRLEN] = {};  // its machine's folder, "" when names are shared
    char name[NAME_SIZE] = {};
    int32_t size = 0;
    int fd = -1;           // -1 while it holds no descriptor
    bool on_disk = false;  // its partial exists (then id names it)
    FileId id;
    int32_t held = 0;        // bytes held contiguously from the start
    int32_t first_held = 0;  // where its owner was to go on from: the received count's start
    sockaddr_in owner{};
    int64_t last_seen = 0;  // ms
    int64_t begun_ms = 0;   // when it began or changed hands
    // Until when the space it lacks is set aside for it although it has
    // written nothing yet (a request alone reserves space only briefly).
    int64_t claim_until = 0;
    bool wrote = false;  // a chunk of it was written since it began
    // Begun by its request, and nothing written or put in place since: its
    // slot of the receiver's bound is one a newer session may take.
    bool asking = false;
    uint64_t tag = 0;  // tells the writer's reports apart; set by the table
    // The writer's mark (Disk::mark()) once its last write was queued: its
    // bytes are all in the file once that mark is written.
    uint64_t write_mark = 0;
    bool completing = false;   // handed to the writer to be put in place
    bool told_beyond = false;  // a chunk beyond its held bytes was logged
    // No file of its name was stored for its machine when it began: once
    // stored, the machine holds one name more.
    bool new_name = false;

private:
    friend class Sessions;
    // Links of a session in one of the table's lists, by index; -1 ends.
    struct Links {
        int prev = -1;
        int next = -1;
    };
    int index = -1;        // its slot, for its whole life
    bool listed = false;   // added to the table, and not removed since
    uint64_t used_at = 0;  // the table's count of datagrams when it last had one
    uint32_t hash = 0;
    int hash_next = -1;  // the next session of its bucket
    int host_next = -1;  // the next session of its owner's machine
    Links recent;        // by activity, most recent first (not completing)
    Links open;          // those holding a descriptor, most recent first
};

// Where the writes queued for uploads that have left the table end, while
// they may still be under way: a partial's length counts only once the
// writes of its last session are done, and a request for one upload need
// not wait for another's. An upload is known by its key's hash
// (Sessions::hash_of) and by its partial's file, for a second name that
// leads to the same file; a hash two uploads share makes a request for
// either wait for both. Bounded: a record that gives way to a newer one
// passes its mark on to every upload, so that a lost record makes waits
// longer, never shorter.
class LeftWrites {
public:
    // Keeps at most `most` records (at least one).
    explicit LeftWrites(size_t most);
    // The upload `hash`, whose partial is `id`, left with writes queued up
    // to `mark`; marks come in the order queued. `written` tells whether
    // the writes up to a mark are done: the records that are are forgotten
    // first.
    template <typename Written>
    void add(uint32_t hash, const FileId& id, uint64_t mark, Written written) {
        while (count_ > 0 && written(at(0).mark)) drop_oldest();
        if (lost_ != 0 && written(lost_)) lost_ = 0;
        if (count_ == records_.size()) {
            lost_ = at(0).mark;
            drop_oldest();
        }
        records_[(first_ + count_) % records_.size()] = {hash, id, mark};
        ++count_;
    }
    // The mark whose writes are to be done before the partial of the
    // upload `hash`, or the file `id`, is read: 0 when none needs to be.
    uint64_t mark_of(uint32_t hash) const;
    uint64_t mark_of(const FileId& id) const;

private:
    struct Record {
        uint32_t hash = 0;
        FileId id;
        uint64_t mark = 0;
    };
    const Record& at(size_t i) const { return records_[(first_ + i) % records_.size()]; }
    void drop_oldest();
    // The greatest mark of the records `of` picks, and of those lost.
    template <typename Picks>
    uint64_t newest(Picks of) const {
        // Marks grow from the oldest record to the newest.
        for (size_t i = count_; i-- > 0;)
            if (of(at(i))) return std::max(at(i).mark, lost_);
        return lost_;
    }

    std::vector<Record> records_;  // a ring, oldest at first_
    size_t first_ = 0;
    size_t count_ = 0;
    uint64_t lost_ = 0;  // the newest mark given way, while it may be queued
};

class Sessions {
public:
    // At most `uploads` sessions (at least one), `per_host` of one machine
    // and `open_files` holding a descriptor (0: one per session). An upload
    // is known by its machine, name and size, or by name and size alone
    // when `names_across_machines` (see Service::Place). Slots are made
    // `share` at a time (0: all at once).
    Sessions(int uploads, int per_host, int open_files, bool names_across_machines = false,
             int share = 0);
    Sessions(const Sessions&) = delete;
    Sessions& operator=(const Sessions&) = delete;

    bool names_across_machines() const { return names_across_machines_; }

    // The session of this upload from `addr`'s machine, or null.
    Session* find(const char (&name)[NAME_SIZE], int32_t size, uint32_t addr);
    // The session in use with `tag`, or null.
    Session* find_tag(uint64_t tag);
    // The completing session whose client is `peer`, or null.
    const Session* completing_for(const sockaddr_in& peer) const;
    bool any_completing() const { return !completing_.empty(); }
    // Whether a session other than `except` has the file `id` as its
    // partial; only those that can share a folder with a partial of
    // `addr`'s machine are looked at.
    bool taken(uint32_t addr, const FileId& id, const Session* except) const;

    // Who gives way for a new session from `addr`'s machine, in turn. When
    // the machine has its fill: its own least recently active upload not
    // being completed (null: all are, and the newcomer is refused).
    bool host_full(uint32_t addr) const;
    Session* host_oldest(uint32_t addr);
    // When every slot is taken: the idle ones, then the least recently
    // active of all (null: all are being completed).
    bool full() const { return held_ >= most_; }
    Session* least_recent();
    // The least recently active session that is not asking (nor being
    // completed), or null.
    Session* least_recent_sending();
    // The least recently active session when it has been silent for more
    // than `idle_ms` at `now`, or null.
    Session* idle(int64_t now, int64_t idle_ms);
    // The most recently active session not being completed, or null: the
    // next to close when all are.
    Session* most_recent();

    // A free slot (the table must not be full), to be filled and then
    // added; one at a time.
    Session& take_slot();
    // Puts the session filled in a slot into the table, active `now`, with
    // a tag of its own. Returns the descriptor another session gives back
    // to keep within the bound (see opened()), or -1.
    int add(Session& s, int64_t now);
    // Stamps the session as active at `now`.
    void touch(Session& s, int64_t now);
    // Moves the session to its new owner, perhaps another machine.
    void change_owner(Session& s, const sockaddr_in& owner);
    // The session now holds s.fd. Past the bound the least recently active
    // other one gives its descriptor back: taken out of it (as take_fd()
    // does) and returned for the caller to close; -1 within the bound.
    int opened(Session& s);
    // Takes the session's descriptor (which the caller closes) out of the
    // table: s.fd is -1 after. -1 when it holds none.
    int take_fd(Session& s);
    // The session is handed to the writer to be put in place: it leaves the
    // lists of activity and descriptors, its descriptor still counted.
    void start_completing(Session& s);
    // Frees the session's slot and returns the descriptor it held, for the
    // caller to close (-1 when none). One that was being put in place holds
    // none: the writer is done with it and closed its descriptor.
    int remove(Session& s);

    int active() const { return active_; }
    // The hash an upload is known by in the table.
    uint32_t hash_of(const char* name, int32_t size, uint32_t addr) const;
    uint32_t hash_of(const Session& s) const { return s.hash; }
    int index_of(const Session& s) const { return s.index; }
    // The session in slot `index` while it is the one tagged `tag`, or
    // null: it ended, and its slot may be gone.
    Session* live(int index, uint64_t tag);
    // The slots made, of all blocks.
    int slots() const { return made_; }

    // What the sessions still claim of the disk at `now`: what each that
    // has written lacks, plus, per machine, what those that have only
    // asked lack, at most `host_share` of it.
    int64_t claimed(int64_t now, int64_t host_share) const;
    // What the sessions of `addr`'s machine that have only asked lack at
    // `now`, whole.
    int64_t asked_by(uint32_t addr, int64_t now) const;
    // The sessions of `addr`'s machine (of all, when names are shared) that
    // will store a name it did not hold when they began, other than `name`.
    int new_names(uint32_t addr, const char (&name)[NAME_SIZE]) const;

private:
    using Links = Session::Links;
    // The head and tail of a list threaded through the sessions.
    struct List {
        int head = -1;
        int tail = -1;
    };
    // A machine with sessions under way.
    struct Host {
        int count = 0;
        int first = -1;  // its sessions, through host_next
    };

    // What a session claims at `now`: all it lacks once it wrote (`asked`
    // false), or, having only asked, for a while.
    static int64_t claim_of(const Session& s, int64_t now, bool& asked);
    // The session in use other than `except` whose partial is `id`, or null.
    const Session* holder_of(const FileId& id, const Session* except) const;
    void list_push(List& list, Links Session::*links, int i);
    void list_remove(List& list, Links Session::*links, int i);
    void host_add(Session& s);
    void host_remove(Session& s);
    Session& at(int index) {
        return blocks_[static_cast<size_t>(index / block_)][static_cast<size_t>(index % block_)];
    }
    const Session& at(int index) const {
        return blocks_[static_cast<size_t>(index / block_)][static_cast<size_t>(index % block_)];
    }
    // Makes a block of slots more.
    void grow();
    // Gives back the last block, never the first, while none of its slots
    // is in use and the block below it has half its slots free or more.
    void shrink();
    // Threads the sessions in the table through buckets fit for the slots
    // made.
    void rehash();

    const int most_;   // slots at most
    const int block_;  // slots a block
    int made_ = 0;
    std::vector<std::unique_ptr<Session[]>> blocks_;
    std::vector<int> in_use_;   // by block: its slots taken or in the table
    std::vector<int> buckets_;  // heads of hash chains; a power of two of them
    // Unused slots, by block: the lowest block's are taken first, so that
    // those made last empty and can be given back.
    std::vector<std::vector<int>> free_;
    int held_ = 0;  // slots taken or in the table
    List recent_;   // in use and not completing
    List open_;     // holding a descriptor, not completing
    std::vector<int> completing_;
    std::unordered_map<uint32_t, Host> hosts_;
    int per_host_;
    int max_open_;
    int active_ = 0;
    int open_count_ = 0;
    uint64_t served_ = 0;  // datagrams that reached a session, to order their activity
    uint64_t next_tag_ = 0;
    const bool names_across_machines_;
};

}  // namespace receiver

#endif  // RECEIVER_DECIDE_SESSIONS_H
