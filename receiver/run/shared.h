// What the receiver's loops share: the bounds that hold for the receiver as
// a whole, whichever loop a machine's datagrams reach. Each loop owns its
// sessions and touches these only when an upload begins or ends, when it
// asks for room on the disk, when it opens a partial and at its ticks;
// nothing here is taken per chunk.
#ifndef RECEIVER_RUN_SHARED_H
#define RECEIVER_RUN_SHARED_H

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "receiver/disk/space.h"
#include "receiver/disk/storage.h"

namespace receiver {

// Sessions at once, in all loops together. A session that has only asked
// (none of its bytes written) holds its slot only while no newer session
// needs one: past the bound, a new session of any loop takes the slot of
// one that has only asked, of any loop, which goes on without a slot and
// needs one again for its first bytes. A request costs one datagram, so
// requests alone never keep another loop's machines out; the sessions that
// write hold the bound. Each loop's sessions that have only asked are
// interchangeable here: which of them holds no slot does not matter until
// one writes. Taken under a lock once per session, when it begins, when it
// first writes and when it ends; never per chunk.
class UploadCount {
public:
    UploadCount(int loops, int most);
    // A slot for a new session of `loop`, `asking` when it has only asked:
    // a free one, else that of a session (of any loop) that has only asked.
    // False when every slot is held by a session that has written.
    bool take(int loop, bool asking);
    // A session of `loop` that has only asked is to write (or be put in
    // place): it keeps its slot, or takes one as take() does when its slot
    // was taken. False, the session still asking without a slot, when none
    // is left.
    bool keep(int loop);
    // A session of `loop` ends, `asking` when it had only asked.
    void give(int loop, bool asking);
    // Slots held.
    int count() const;

private:
    // Takes a slot from a session that has only asked, whose loop is left
    // with one more such session without a slot. Under the lock.
    bool take_from_asking();

    const int most_;
    mutable std::mutex mutex_;
    int held_ = 0;
    // Per loop: slots held by its sessions that have only asked, and the
    // number of those sessions that hold none.
    std::vector<int> asking_, without_;
};

// The partials the sessions of every loop hold, for expiry, which runs on
// another thread than most of them: it looks and removes under the lock,
// and a loop that opened a partial holds it and then checks that the file
// still has links, so that one of the two always sees the other.
class HeldFiles {
public:
    // Holds the partial open as `fd`, file `id`: false (nothing held) when
    // the file was removed after it was opened.
    bool hold(int fd, const FileId& id);
    // Holds a file opened or made with mutex() locked, which expiry cannot
    // have removed meanwhile.
    void hold_locked(const FileId& id) { ++held_[id]; }
    void drop(const FileId& id);
    // Expiry's look: to be called with mutex() locked.
    bool holds_locked(const struct stat& file) const;
    std::mutex& mutex() { return mutex_; }

private:
    std::mutex mutex_;
    std::map<FileId, int> held_;
};

// What the storage keeps free: an upload that would eat into it is refused
// at its request.
struct Margins {
    int64_t bytes = 0;
    int64_t inodes = 0;
};

// The free space of the storage as every loop's admissions see it. Each
// loop publishes what its uploads under way still claim and the bytes it
// has written: at each admission and at its ticks. The free figures are
// read from the system at most once a second, the bytes lowered meanwhile
// by what all loops wrote and the inodes by what the uploads admitted since
// may make. Between a loop's ticks its published writes lag by what it
// wrote since, and its published claims lead by at least as much (an
// upload that wrote claims what it still lacks): together never too low a
// claim on the disk, which would over-commit it.
//
// The claims of one machine that has only asked count, with the ledger's
// other claims, for at most a quarter of the space above the margin: a
// machine asking for the whole disk leaves room for the others on every
// loop, not only on its own.
class SpaceLedger {
public:
    static constexpr int64_t HOST_CLAIM_SHARE = 4;

    // `free_room` reads the system's figures (-1 each when it cannot).
    SpaceLedger(int loops, const Margins& kept, std::function<Room()> free_room);

    // What the loop `slot` claims when the claims of each of its machines
    // that have only asked count for at most `share` bytes.
    using Claim = std::function<int64_t(int64_t share)>;
    // An upload that asks for room.
    struct Ask {
        int64_t bytes = 0;  // what it still lacks
        // What the asking machine's uploads that have only asked lack
        // already: with this one's, they count for at most the share.
        int64_t host_asked = 0;
        int64_t inodes = 0;  // the files and folders it may make
    };
    struct Verdict {
        bool fits = false;
        bool inodes_short = false;  // refused for want of inodes, the bytes fitting
        int64_t free = 0;           // the free figure it was judged on
        int64_t others = 0;         // what the uploads under way, in all loops, claim
        int64_t free_inodes = 0;    // the inode figure it was judged on
    };
    // Whether the upload fits above the margins at `now_ms` on top of every
    // loop's claims, the loop `slot` having written `written` bytes in all;
    // when it does, the loop's published claim grows by what the upload
    // claims before the lock is let go. Judged on the figures at hand, then,
    // before a refusal, on fresh ones (at most FREE_RECHECK_MS old).
    Verdict admit(int slot, int64_t now_ms, const Ask& ask, const Claim& own, int64_t written);
    // Publishes the loop's writes and its claim anew, at the last free
    // figure.
    void publish(int slot, const Claim& own, int64_t written);
    const Margins& kept() const { return kept_; }

private:
    // The free figures now: bytes, and inodes (-1 when unknown).
    Room estimate(int64_t now_ms, bool fresh);
    int64_t share_of(int64_t free) const;
    int64_t others_of(int slot) const;
    int64_t written() const;

    const Margins kept_;
    std::function<Room()> free_room_;
    std::mutex mutex_;
    std::vector<int64_t> claims_;
    std::vector<int64_t> written_;  // by each loop, as it last published
    int64_t read_ms_ = 0;
    Room read_;
    bool known_ = false;
    int64_t written_at_read_ = 0;
    int64_t inodes_since_read_ = 0;  // what the uploads admitted since may make
};

// The three, as one receiver's loops share them.
struct Shared {
    Shared(int loops, int max_uploads, const Margins& kept, std::function<Room()> free_room)
        : loops(loops < 1 ? 1 : loops),
          uploads(loops, max_uploads),
          space(loops, kept, std::move(free_room)) {}
    // Each loop's share of the uploads at once: what it sizes its tables
    // for, borrowing past it while another loop has fewer.
    int share_of(int max_uploads) const { return (max_uploads + loops - 1) / loops; }
    const int loops;
    UploadCount uploads;
    HeldFiles files;
    SpaceLedger space;
};

}  // namespace receiver

#endif  // RECEIVER_RUN_SHARED_H
