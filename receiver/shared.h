// What the receiver's loops share: the bounds that hold for the receiver as
// a whole, whichever loop a machine's datagrams reach. Each loop owns its
// sessions and touches these only when an upload begins or ends, when it
// asks for room on the disk, when it opens a partial and at its ticks;
// nothing here is taken per chunk.
#ifndef RECEIVER_SHARED_H
#define RECEIVER_SHARED_H

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "receiver/storage.h"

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

// The free space of the storage as every loop's admissions see it. Each
// loop publishes what its uploads under way still claim and the bytes it
// has written: at each admission and at its ticks. The free figure is read
// from the system at most once a second and lowered meanwhile by the bytes
// all loops wrote. Between a loop's ticks its published writes lag by what
// it wrote since, and its published claims lead by at least as much (an
// upload that wrote claims what it still lacks): together never too low a
// claim on the disk, which would over-commit it.
class SpaceLedger {
public:
    // `free_bytes` reads the system's figure (-1 when it cannot).
    SpaceLedger(int loops, std::function<int64_t()> free_bytes);

    // What the loop `slot` claims at a free figure: its sessions' claims,
    // which depend on the free space through the share one machine may hold.
    using Claim = std::function<int64_t(int64_t free)>;
    struct Verdict {
        bool fits = false;
        int64_t free = 0;    // the free figure it was judged on
        int64_t others = 0;  // what the uploads under way, in all loops, claim
    };
    // Whether `needed` more bytes fit above `reserve` at `now_ms` on top of
    // every loop's claims, the loop `slot` having written `written` bytes in
    // all; when they do, the loop's published claim grows by them before
    // the lock is let go. Judged on the figure at hand, then, before a
    // refusal, on a fresh one (at most FREE_RECHECK_MS old).
    Verdict admit(int slot, int64_t now_ms, int64_t needed, int64_t reserve, const Claim& own,
                  int64_t written);
    // Publishes the loop's writes and its claim anew, at the last free
    // figure.
    void publish(int slot, const Claim& own, int64_t written);

private:
    int64_t estimate(int64_t now_ms, bool fresh);
    int64_t others_of(int slot) const;
    int64_t written() const;

    std::function<int64_t()> free_bytes_;
    std::mutex mutex_;
    std::vector<int64_t> claims_;
    std::vector<int64_t> written_;  // by each loop, as it last published
    int64_t read_ms_ = 0;
    int64_t read_ = -1;
    bool known_ = false;
    int64_t written_at_read_ = 0;
};

// The three, as one receiver's loops share them.
struct Shared {
    Shared(int loops, int max_uploads, std::function<int64_t()> free_bytes)
        : uploads(loops, max_uploads), space(loops, std::move(free_bytes)) {}
    UploadCount uploads;
    HeldFiles files;
    SpaceLedger space;
};

}  // namespace receiver

#endif  // RECEIVER_SHARED_H
