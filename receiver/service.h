// The receiver's side of the upload protocol: a table of uploads under way
// and the answer to every datagram.
//
// One session per upload (machine, name and size) being received, with one
// place that opens it and one that releases it. A session holds an open
// partial, the count of bytes held from the start, and the client (address
// and port) that owns it. Memory is fixed at construction: the table has a
// bound and sessions hold no buffers.
//
// An upload belongs to the machine that sends it, known by its IPv4 address:
// a client run again from the same machine (a new port) takes its upload
// over, a client on another machine has an upload of its own even under the
// same name. With names shared, an upload is known by name and size alone.
//
// The wire carries no check of a file's content, so a resume is verified:
// the answer to a request that finds bytes held is one chunk short of them,
// and every chunk that overlaps held bytes is compared with them. A chunk
// that differs means the client's file changed under the same name and size:
// the partial is discarded and the chunk refused, and the client's next run
// starts afresh. A chunk that begins beyond the held bytes (the receiver lost
// bytes it had acknowledged) is refused too, so its client cancels at once
// and resumes from the disk on its next run.
//
// Replies to chunks carry the bytes now held from the start. The reply that
// completes an upload is made only after the file is flushed and renamed
// into place; offset -1 refuses (the client never accepts a negative offset).
#ifndef RECEIVER_SERVICE_H
#define RECEIVER_SERVICE_H

#include <netinet/in.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "net/ipv4.h"
#include "protocol/messages.h"
#include "receiver/log.h"
#include "receiver/storage.h"
#include "receiver/writer.h"

namespace receiver {

struct Limits {
    int64_t max_size = INT32_MAX;  // largest fileSize served
    // Sessions at once. A session without recent datagrams holds no
    // descriptor, so a room of machines fits.
    int max_uploads = 4096;
    // Sessions at once from one machine: its further requests close its own
    // least recently active upload, never another machine's.
    int max_uploads_per_host = 4;
    // Partial files kept for one machine; past it its least recently
    // written partial is removed.
    int max_partials_per_host = 16;
    int64_t idle_ms = 60000;       // a session silent this long is closed
    // Bytes the storage file system keeps free: a new upload that would eat
    // into them is refused at its request.
    int64_t min_free = 64 << 20;
};

// Milliseconds of a monotonic clock.
using Clock = std::function<int64_t()>;

class Service {
public:
    // `clock` tells the time for idle checks and for the durations logged.
    Service(const Storage& storage, Log& log, const Limits& limits, Clock clock = net::now_ms);
    // Closes every session; their partials stay resumable.
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Takes one datagram of `len` bytes from `peer` (`len` is the datagram's
    // true length, which may exceed sizeof m). Returns true with `reply`
    // filled when it is to be answered; a datagram of the wrong size is
    // dropped (false).
    bool handle(const DataMessage& m, size_t len, const sockaddr_in& peer, AckMessage& reply);

    // Reads the clock. Called now and then by the event loop rather than on
    // every datagram: sessions are stamped with the last time read, and
    // those idle past the limit are closed.
    void tick();

    // Off by default: an upload is known by the client's machine, name and
    // size. On: by name and size alone, whatever machine sends it, for a
    // client whose address changes between runs. Set before the first
    // datagram; it also chooses the storage layout (see storage.h).
    void set_shared_names(bool on) { shared_names_ = on; }

    // Hands the file work to `writer` (none by default: done in place, each
    // chunk written before it is answered). A chunk is then answered once
    // its bytes are queued, and the chunk that completes an upload is answered through
    // `send`, from a writer's thread, once the file is in place; until then
    // datagrams for that upload go unanswered. Bytes are compared with what
    // is held, and partials opened, only once the writes queued before are
    // done. Set before the first datagram; `writer` must outlive the service.
    using SendReply = std::function<void(const sockaddr_in&, const AckMessage&)>;
    void set_writer(Writer* writer, SendReply send);
    // With a writer: ends the uploads whose writes failed and those put in
    // place since the last call. The loop calls it on each turn.
    void poll_writer();

    // Closes every session (flushing its partial) with `why` in the log.
    void close_all(const char* why);

    int active() const { return active_; }

    // True when an upload under way holds the file of this stat open.
    bool holds(const struct stat& file) const;

private:
    struct Session {
        bool used = false;
        char host[INET_ADDRSTRLEN] = {};  // "" when names are shared
        char name[NAME_SIZE] = {};
        int32_t size = 0;
        int fd = -1;
        int32_t held = 0;        // bytes held contiguously from the start
        int32_t first_held = 0;  // where its owner was to go on from: the received count's start
        sockaddr_in owner{};
        int64_t last_seen = 0;   // ms, as last read by tick()
        uint64_t used_at = 0;    // the count of datagrams served when it last had one
        int64_t begun_ms = 0;    // when it began or changed hands
        uint64_t tag = 0;        // tells the writer's reports apart
        bool completing = false; // handed to the writer to be put in place
    };

    int32_t on_request(const DataMessage& m, const sockaddr_in& peer);
    int32_t on_chunk(const DataMessage& m, const sockaddr_in& peer);
    // Opens a session for the upload m names from peer's machine, from its
    // partial: created for a request, only reopened for a chunk that comes
    // with no session. Returns the session with `reply` set to the bytes it
    // holds, or null with `reply` set to what to answer: the size when the
    // upload turned out whole, else -1.
    Session* open_session(const DataMessage& m, const sockaddr_in& peer, bool from_request,
                          int32_t& reply);
    // True when the bytes of chunk m that lie below the held count equal
    // those held (on disk, or queued for the writer).
    bool matches_held(const Session& s, const DataMessage& m) const;
    // Writes `count` bytes of `from` at the session's held count and moves
    // it on. False, with the session closed and the failure logged, when
    // the write fails.
    bool put(Session& s, const char* from, size_t count);
    // Completes a session whose bytes are all held. True when the file is
    // in place; the session is released either way.
    bool finish(Session& s);
    // With a writer: queues the completion of a session whose bytes are all
    // queued; the writer answers the client, and completed() ends the session.
    void complete_later(Session& s);
    bool completing_for(const sockaddr_in& peer) const;
    void completed(uint64_t tag, const std::string& error);
    void log_completed(const Session& s);
    // Closes a session that did not complete, its partial kept (flushed
    // first when `flush` is set), logging `why`.
    void close_session(Session& s, bool flush, const char* why);
    // Gives the session's descriptor (flushed first when `flush` is set)
    // and slot back: the one way out of the table, for completed and closed
    // sessions alike. With a writer the descriptor is closed after the
    // writes queued for it.
    void release(Session& s, bool flush = false);
    // Where the session's upload is on disk.
    StoreKey key_of(const Session& s) const;
    Session* find(const DataMessage& m, const sockaddr_in& peer);
    // Closes the sessions idle past the limit.
    void close_idle();
    // A slot for a new session: a free one, else one freed by closing idle
    // uploads, else that of the upload least recently active, which is
    // closed to make room.
    Session* free_slot();
    // Stamps the session as active now.
    void touch(Session& s);
    void refuse(const sockaddr_in& peer, const DataMessage& m, const char* why);
    // Whether the storage has room for what the upload of `m` still needs
    // on top of what the uploads under way still need; refuses (logged)
    // when not.
    bool has_room(const DataMessage& m, const sockaddr_in& peer);

    const Storage& storage_;
    Log& log_;
    Limits limits_;
    Clock clock_;
    bool shared_names_ = false;
    std::vector<Session> sessions_;
    int active_ = 0;
    size_t last_ = 0;  // the session of the previous datagram: checked first
    int64_t now_ms_ = 0;
    uint64_t served_ = 0;  // datagrams that reached a session, to order their activity
    Writer* writer_ = nullptr;
    SendReply send_reply_;
    uint64_t next_tag_ = 0;
    int completing_ = 0;  // sessions handed to the writer to be put in place
};

}  // namespace receiver

#endif  // RECEIVER_SERVICE_H
