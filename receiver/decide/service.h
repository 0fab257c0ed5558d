// The receiver's side of the upload protocol: the answer to every datagram.
// It keeps the uploads under way in a Sessions table, gathers the facts the
// rules of rules.h ask for, and carries their decisions out through a Disk.
//
// It promises: a chunk's reply leaves only once the bytes it counts are
// written to the partial, the reply that completes an upload only once the
// file is flushed and renamed into place, and a client's replies in the
// order of its datagrams; a refusal is offset -1, which no client accepts.
// Its memory is bounded by Limits, fixed at construction.
#ifndef RECEIVER_DECIDE_SERVICE_H
#define RECEIVER_DECIDE_SERVICE_H

#include <netinet/in.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "net/ipv4.h"
#include "protocol/messages.h"
#include "receiver/operate/log.h"
#include "receiver/decide/limits.h"
#include "receiver/decide/rules.h"
#include "receiver/decide/sessions.h"
#include "receiver/run/shared.h"
#include "receiver/disk/disk.h"
#include "receiver/run/outbox.h"

namespace receiver {

// Milliseconds of a monotonic clock.
using Clock = std::function<int64_t()>;

class Service {
public:
    // Where the service stands among the receiver's loops.
    struct Place {
        // Off by default: an upload is known by the client's machine, name
        // and size. On: by name and size alone, whatever machine sends it,
        // for a client whose address changes between runs. It also chooses
        // the storage layout (see storage.h).
        bool names_across_machines = false;
        // One of several loops: the bounds of `shared` (sessions at once,
        // the space margins, the partials expiry must leave alone) hold
        // across them, this service publishing as loop `slot`; its margins
        // stand for the limits' min_free and min_free_inodes. Null: alone.
        // It must outlive the service.
        Shared* shared = nullptr;
        int slot = 0;
    };
    // The file work goes to `disk`, which must outlive the service: each
    // chunk is written before it is answered, at once or behind the writes
    // queued before it. Bytes are compared with what is held only once the
    // writes queued before are done. Every reply is posted to `outbox`,
    // which must outlive the service and holds each until what it tells is
    // true. `clock` tells the time for idle checks, claims and the
    // durations logged; it is read once per datagram.
    Service(Disk& disk, Log& log, Outbox& outbox, const Limits& limits, const Place& place,
            Clock clock = net::now_ms);
    // Closes every session; their partials stay resumable.
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Takes one datagram of `len` bytes from `peer` (`len` is the datagram's
    // true length, which may exceed sizeof m), and posts its reply, if it
    // has one, to the outbox; a datagram of the wrong size is dropped.
    void handle(const DataMessage& m, size_t len, const sockaddr_in& peer);
    // Counts and logs a request from `peer` that its loop dropped
    // unanswered: the machine asked beyond its budget while datagrams
    // waited (see request_budget.h).
    void shed(const sockaddr_in& peer);
    // Counts a datagram its loop passed over unanswered, as `why`, without
    // a log line: there may be a socket's buffer of them.
    void pass_over(const char* why);

    // Called now and then by the event loop: closes the sessions idle past
    // the limit and lets the log write what it folded.
    void tick();

    // Ends the uploads whose writes failed and those put in place since the
    // last call, and sends the replies whose writes are done. The loop
    // calls it on each turn.
    void poll_writer();

    // Closes every session (flushing its partial) with `why` in the log.
    void close_all(const char* why);
    // The end of the service: closes every session as close_all does and
    // waits for all the writer was given, so that the uploads being put in
    // place are finished and their clients answered.
    void finish(const char* why);

    int active() const { return sessions_.active(); }

    // What the service has done since it started. Refusals and drops are
    // kept by reason, as the operator asks why clients fail.
    struct Counts {
        uint64_t stored = 0;   // uploads completed and put in place
        int64_t received = 0;  // bytes taken into partials, each once
        // Datagrams answered with a refusal, and those left unanswered, by
        // reason: its text (static storage) and how many.
        std::vector<std::pair<const char*, uint64_t>> refused, dropped;
    };
    Counts counts() const;

private:
    Answer on_request(const DataMessage& m, const sockaddr_in& peer);
    Answer on_chunk(const DataMessage& m, const sockaddr_in& peer);
    // Logs a request for a file the machine has stored.
    void log_stored(const DataMessage& m, const sockaddr_in& peer);
    // Carries out plan_unopened for m, of an upload that has no session:
    // the session it begins (`begun` its last step), else null with the
    // answer in `answer`.
    Session* open_unopened(const DataMessage& m, const sockaddr_in& peer, UnopenedStep& begun,
                           Answer& answer);
    // Does what `plan` asks for chunk m of the session, and answers it.
    Answer carry_out(Session& s, const DataMessage& m, const ChunkPlan& plan);
    // Removes the partial of the session, whose client's file changed
    // under it (chunk m showed it), and ends the session.
    void discard(Session& s, const DataMessage& m);
    // Opens the partial of `key` if there is one, once the writes queued
    // for it are done (out.fd -1 when there is none), and holds its file
    // against expiry. False, counted and logged, when it cannot be looked
    // at.
    bool look_up_partial(const DataMessage& m, const sockaddr_in& peer, const StoreKey& key,
                         Partial& out);
    // Whether the session still stands for its partial on disk, looked at
    // once its writes are done (`looked` tells whether the disk could be
    // looked at). Else the session is ended, its descriptor given back and
    // nothing lost, and the datagram is to be answered as one of an upload
    // without a session; but for a write of it that failed (`write_failed`
    // set), which ended it: the partial is short, not changed.
    bool stands_on_disk(Session& s, bool* looked, bool* write_failed);
    // How the session's partial on disk differs from what it remembers;
    // none when it cannot be looked at.
    PartialChange change_on_disk(const Session& s, bool* looked = nullptr);
    // Whether a stored file of the session's name has its size.
    bool stored_whole(const Session& s);
    // Closes a partial looked up and no session's after all.
    void let_go(Partial& partial);
    void log_cannot_store(const char (&name)[NAME_SIZE], int32_t size, const sockaddr_in& peer,
                          const std::string& error);
    // A session for the upload m names from peer's machine, begun as
    // `begin` says, with what its partial holds (`partial`, whose
    // descriptor it takes). Makes room by the per-machine and global
    // bounds. Null (logged, `partial` closed) when none can be made.
    Session* open_session(const DataMessage& m, const sockaddr_in& peer, Partial& partial,
                          const UnopenedStep& begin);
    // Gives the session an open descriptor of its partial, creating it for
    // the first chunk. False (logged, the session closed) on failure.
    bool ensure_open(Session& s);
    // Makes sure the writes queued for the session are done (those of
    // others may go on), and takes in any that failed. False when the
    // session was ended by one.
    bool settle_writes(Session& s);
    // True when the bytes of chunk m up to `upto` (at most the held count)
    // equal those held on disk. False with `ended` set when the session was
    // ended first (its partial cannot be opened, or a write of it failed).
    bool matches_held(Session& s, const DataMessage& m, int32_t upto, bool& ended);
    // Writes `count` bytes of `from` at the session's held count and moves
    // it on. False, with the session closed and the failure logged, when
    // the write fails.
    bool put(Session& s, const char* from, size_t count);
    // Completes a session whose bytes are all held: queued (the writer
    // answers), or refused when its partial cannot be opened.
    Answer complete(Session& s, const DataMessage& m);
    // A session that has only asked and is now to write (or be put in
    // place, for chunk m) keeps a slot of the receiver's bound, which a
    // newer session may have taken: see UploadCount. False (refused,
    // logged, the session closed) when none is left.
    bool keep_slot(Session& s, const DataMessage& m);
    // The outcome of complete(): `stored`, else why not in `err`; what
    // failed once it was stored in `warning`.
    void completed(int index, uint64_t tag, bool stored, const std::string& err,
                   const std::string& warning, const Outbox::Route& owner, const AckMessage& reply);
    void log_completed(const Session& s);
    void log_cannot_complete(const Session& s, const std::string& error);
    // Closes a session that did not complete, its partial kept (flushed
    // first when `flush` is set), logging `why`.
    void close_session(Session& s, bool flush, const char* why);
    // Gives the session's descriptor (flushed first when `flush` is set)
    // and slot back: the one way out of the table, for completed and closed
    // sessions alike. The descriptor is closed after the writes queued for
    // it.
    void release(Session& s, bool flush = false);
    // Closes a descriptor the table gave back (flushed first when `flush`
    // is set), after the writes queued for it; none when -1.
    void close_fd(int fd, bool flush = false);
    // Where the session's upload is on disk.
    StoreKey key_of(const Session& s) const;
    // Closes the sessions idle past the limit.
    void close_idle();
    // A slot for a new session from `addr`'s machine: that machine's own
    // least recently active upload is closed when it has its fill, then the
    // least recently active of all when the table is full; past the
    // receiver's bound, a session that has only asked, of any loop, gives
    // its slot, else this loop's least recently active one that has
    // written. `asking` when the new one has only asked. Null, with the
    // reason in `why`, when none can give way.
    Session* free_slot(uint32_t addr, bool asking, const char*& why);
    // Counts a refusal of m by its reason and logs it.
    void count_and_log_refusal(const sockaddr_in& peer, const DataMessage& m, const char* why);
    // The same, the line naming m's chunk only when `chunk` is set and
    // saying `words` of why after m's upload.
    void refuse_upload(const sockaddr_in& peer, const DataMessage& m, const char* why, bool chunk,
                       const std::string& words);
    // Whether the storage has room for `needed` more bytes on top of what
    // the uploads under way still claim, and for `inodes` more files and
    // folders; refuses (logged) when not.
    bool has_room(const DataMessage& m, const sockaddr_in& peer, int64_t needed, int64_t inodes);
    // What this loop's sessions claim of the disk when one machine's
    // claims that have only asked count for at most `share` bytes.
    int64_t claimed(int64_t share) const;
    // Whether peer's machine may store m's name, of which `stored` is what
    // it holds, by may_store_name. Refuses (logged) when not.
    bool may_store(const DataMessage& m, const sockaddr_in& peer, const Storage::Stored& stored);
    // The machine of `owner` holds one name more.
    void stored_one_more(const sockaddr_in& owner);
    // Writes the lines gathered in report_ since the last call, if any: the
    // service tells the log once for each of its entry points, and before
    // a reply leaves.
    void tell();
    // Holds `reply` until the upload `tag` is in place (see Outbox::hold).
    void defer(uint64_t tag, const sockaddr_in& to, const AckMessage& reply, bool request);

    Disk& disk_;
    Log& log_;
    LogReport report_;  // the lines of the datagram or turn under way
    Limits limits_;
    Clock clock_;
    Sessions sessions_;
    LeftWrites left_writes_;  // of the sessions that left the table
    int64_t now_ms_ = 0;
    Outbox& outbox_;
    uint64_t reply_tag_ = 0;              // the session the reply being made counts bytes of
    bool forget_failures_ = false;        // a session ended since the writer last forgot
    int64_t bytes_written_ = 0;           // by this service
    std::unique_ptr<Shared> own_shared_;  // while alone
    Shared* shared_;
    int slot_;
    Counts counts_;
    // The files each machine holds stored, by address (0 for all when names
    // are shared), for the machines whose folder has been looked at: all of
    // a machine's datagrams reach one loop, so the loop keeps them alone.
    struct StoredCount {
        int count;
        int64_t counted_ms;  // when counted from the folder
    };
    std::unordered_map<uint32_t, StoredCount> stored_counts_;
};

}  // namespace receiver

#endif  // RECEIVER_DECIDE_SERVICE_H
