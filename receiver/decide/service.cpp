#include "receiver/decide/service.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "receiver/decide/rules.h"
#include "receiver/decide/validate.h"
#include "receiver/operate/reason_counts.h"

namespace receiver {
namespace {

// How long a request that is followed by no chunk keeps its space set
// aside: an honest client sends its first chunk one round trip after the
// answer, and one that only asks must not keep others out.
constexpr int64_t CLAIM_LAPSE_MS = 5000;

// Inodes an upload without a partial may make: the partial, its size
// folder and its machine's partial folder, and the machine's folder of
// completed files.
constexpr int64_t NEW_UPLOAD_INODES = 4;

// How often a machine's count of stored files is taken afresh from its
// folder when it would refuse a new name (files removed meanwhile by hand
// let it store again).
constexpr int64_t STORED_RECOUNT_MS = 1000;

// Replies held back behind completions. A client that keeps sending during
// a slow flush cannot pile them up: the oldest go, and their clients send
// again.
constexpr size_t MAX_DEFERRED = 1024;

// Replies waiting for the writes queued before them.
constexpr size_t MAX_WAITING = 4096;

// The machine's folder name: its dotted address.
struct HostText {
    char text[INET_ADDRSTRLEN] = {};
    HostText(const sockaddr_in& peer, bool shared) {
        if (!shared) inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    }
};

// A session's key that outlives the session's slot.
struct KeyCopy {
    char host[INET_ADDRSTRLEN];
    char name[NAME_SIZE];
    int32_t size;
    explicit KeyCopy(const StoreKey& key) : size(key.size) {
        std::memcpy(host, key.host, sizeof host);
        std::memcpy(name, key.name, sizeof name);
    }
    StoreKey key() const { return {host, name, size}; }
};

// Reasons counted in more than one place, or also logged.
constexpr char WRONG_LENGTH[] = "datagram is not 4364 bytes";
constexpr char OVER_BUDGET[] = "request beyond the machine's budget while the receiver is busy";
constexpr char NO_SPACE[] = "not enough free space";
constexpr char NO_INODES[] = "not enough free inodes";
constexpr char TOO_MANY_STORED[] = "too many files stored for this machine";
constexpr char BEYOND[] = "chunk begins beyond the bytes held";
constexpr char WRITE_FAILED[] = "write failed";
constexpr char TOO_MANY[] = "too many uploads at once";

}  // namespace

Service::Service(const Storage& storage, Log& log, Writer& writer, SendReply send,
                 const Limits& limits, Clock clock)
    : storage_(storage),
      log_(log),
      limits_(limits),
      clock_(std::move(clock)),
      sessions_(limits.max_uploads, limits.max_uploads_per_host, limits.max_open_files),
      writer_(writer),
      send_reply_(std::move(send)),
      own_shared_(std::make_unique<Shared>(1, limits.max_uploads,
                                           Margins{limits.min_free, limits.min_free_inodes},
                                           [&storage] { return storage.free_room(); })),
      shared_(own_shared_.get()) {
    if (limits_.max_partials_per_host < 1) limits_.max_partials_per_host = 1;
    now_ms_ = clock_();
}

void Service::share(Shared& shared, int slot) {
    shared_ = &shared;
    slot_ = slot;
    own_shared_.reset();
}

Service::~Service() { close_all("receiver stopped"); }

void Service::shed(const sockaddr_in& peer) {
    count(counts_.dropped, OVER_BUDGET);
    log_.refusal("dropped", peer, OVER_BUDGET, "");
}

bool Service::handle(const DataMessage& m, size_t len, const sockaddr_in& peer, AckMessage& reply) {
    now_ms_ = clock_();
    if (len != DATA_MESSAGE_SIZE) {
        count(counts_.dropped, WRONG_LENGTH);
        log_.refusal("dropped", peer, WRONG_LENGTH, " (" + std::to_string(len) + " bytes)");
        return false;
    }
    // The client matches the whole name field and the size of every reply
    // against its own datagram, refusals included.
    std::memcpy(reply.fileName, m.fileName, NAME_SIZE);
    reply.fileSize = m.fileSize;
    reply_tag_ = 0;
    Refusal r = check_message(m, limits_.max_size);
    Answer answer = Answer::refused();
    if (r != Refusal::None)
        refuse(peer, m, refusal_text(r));
    else
        answer = m.dataLen == 0 ? on_request(m, peer) : on_chunk(m, peer);
    if (answer.kind == Answer::later) return false;
    reply.offset = answer.offset;
    // A client's replies leave in the order of its datagrams: one that
    // follows the chunk completing an upload of the same client waits for
    // that upload's answer, sent once the file is in place.
    if (sessions_.any_completing()) {
        if (const Session* c = sessions_.completing_for(peer)) {
            defer(c->tag, peer, reply, false);
            return false;
        }
    }
    // A refusal vouches for no bytes: it goes out whatever failed.
    return !queue_reply(peer, reply, answer.kind == Answer::reply ? reply_tag_ : 0);
}

bool Service::queue_reply(const sockaddr_in& to, const AckMessage& reply, uint64_t tag) {
    // A reply counts bytes that may still be on their way to the file; it
    // waits behind them, so that a client is never told of bytes a crash of
    // this process could take back. With nothing queued (or once it is all
    // done) the bytes are the kernel's already, and it leaves at once;
    // after one waiting, so do the rest, in order.
    if (replies_after_writes_.empty() && writer_.idle() && !writer_.has_failures()) return false;
    if (replies_after_writes_.size() >= MAX_WAITING) {
        // Replies that count no bytes (refusals) wait in turn too, and a
        // flood of them behind a slow write must not grow the queue.
        writer_.drain_writes();
        send_written(false);
    }
    replies_after_writes_.push_back({tag, writer_.mark(), to, reply});
    return true;
}

void Service::send_reply(const sockaddr_in& to, const AckMessage& reply, uint64_t tag) {
    if (!queue_reply(to, reply, tag)) send_reply_(to, reply);
}

void Service::send_written(bool wait) {
    if (replies_after_writes_.empty()) return;
    // For the oldest only: the others go as soon as they can, not once the
    // whole queue is written.
    if (wait) writer_.wait_written(replies_after_writes_.front().mark);
    while (!replies_after_writes_.empty() && writer_.written(replies_after_writes_.front().mark)) {
        const Waiting& w = replies_after_writes_.front();
        // A write it counts failed: the bytes are not there, and the client,
        // unanswered, sends the chunk again.
        bool lost = w.tag != 0 && writer_.any_failed() && writer_.failed(w.tag);
        if (!lost) send_reply_(w.to, w.reply);
        replies_after_writes_.pop_front();
    }
}

Answer Service::on_request(const DataMessage& m, const sockaddr_in& peer) {
    Session* s = sessions_.find(m.fileName, m.fileSize, peer.sin_addr.s_addr);
    if (s != nullptr) {
        RequestPlan plan = plan_request(*s, peer);
        if (plan.wait_for_completion) {
            AckMessage reply;
            std::memcpy(reply.fileName, m.fileName, NAME_SIZE);
            reply.fileSize = m.fileSize;
            reply.offset = -1;
            defer(s->tag, peer, reply, true);
            return Answer::none();
        }
        reply_tag_ = s->tag;
        if (plan.take_over) {
            log_.event_from(peer, "taken over",
                            UploadLine("taken over")
                                .upload(s->name, s->size)
                                .at(s->held)
                                .say(" by")
                                .peer(peer)
                                .say(" from")
                                .peer(s->owner));
            sessions_.change_owner(*s, peer);
            // The completion line reports what the new owner sent.
            s->first_held = plan.resume;
            s->begun_ms = now_ms_;
        }
        sessions_.touch(*s, now_ms_);
        return Answer::with(plan.resume);
    }
    HostText host(peer, sessions_.shared_names());
    StoreKey key{host.text, m.fileName, m.fileSize};
    const Storage::Stored stored = storage_.look_stored(key);
    // An empty file is whole at its request. It never replaces a stored
    // file of that name, whatever its size: that would take a file with one
    // datagram that carries nothing.
    if (m.fileSize == 0 ? stored.size >= 0 : stored.size == m.fileSize) return on_stored(m, peer);
    if (!may_store(m, peer, stored)) return Answer::refused();
    // Only looked at: a request alone makes no file.
    Partial partial;
    if (!look_up_partial(m, peer, key, partial)) return Answer::refused();
    int32_t held = partial.fd >= 0 ? partial.held : 0;
    if (!has_room(m, peer, static_cast<int64_t>(m.fileSize) - held,
                  partial.fd >= 0 ? 0 : NEW_UPLOAD_INODES)) {
        let_go(partial);
        return Answer::refused();
    }
    s = open_session(m, peer, partial, Begin::request);
    if (s == nullptr) return Answer::refused();
    s->new_name = stored.size < 0;
    s->claim_until = now_ms_ + CLAIM_LAPSE_MS;
    if (m.fileSize == 0) return complete(*s, m);
    // A partial that is whole already (broken off between its last write
    // and its rename, or grown on disk) is verified like any other: its
    // last chunk is asked for again and compared before it is stored.
    return Answer::with(verified_resume(s->held));
}

Answer Service::on_stored(const DataMessage& m, const sockaddr_in& peer) {
    log_.event_from(peer, "already complete",
                    UploadLine("already complete").peer(peer).upload(m.fileName, m.fileSize));
    return Answer::with(m.fileSize);
}

bool Service::look_up_partial(const DataMessage& m, const sockaddr_in& peer, const StoreKey& key,
                              Partial& out) {
    // Writes of an earlier session of this upload may still be queued: the
    // partial's length counts only once they are done.
    writer_.drain_writes();
    std::string error = storage_.open_partial(key, false, out);
    if (!error.empty()) {
        count(counts_.refused, "cannot store");
        log_cannot_store(m.fileName, m.fileSize, peer, error);
        return false;
    }
    // Expiry, on another thread, may have removed it since it was opened.
    if (out.fd >= 0 && !shared_->files.hold(out.fd, out.id)) {
        close(out.fd);
        out = Partial();
    }
    return true;
}

void Service::let_go(Partial& partial) {
    if (partial.fd < 0) return;
    shared_->files.drop(partial.id);
    close(partial.fd);
    partial.fd = -1;
}

void Service::log_cannot_store(const char (&name)[NAME_SIZE], int32_t size, const sockaddr_in& peer,
                               const std::string& error) {
    log_.error(UploadLine("cannot store")
                   .upload(name, size)
                   .say(" for")
                   .peer(peer)
                   .say(": %s", error.c_str()));
}

Answer Service::on_chunk(const DataMessage& m, const sockaddr_in& peer) {
    Session* s = sessions_.find(m.fileName, m.fileSize, peer.sin_addr.s_addr);
    if (s == nullptr) {
        HostText host(peer, sessions_.shared_names());
        StoreKey key{host.text, m.fileName, m.fileSize};
        // A retransmitted last chunk whose completing reply was lost; its
        // bytes are held too, and compared like any others.
        const Storage::Stored stored = storage_.look_stored(key);
        if (stored.size == m.fileSize) {
            if (storage_.complete_holds(key, m.offset, m.data, static_cast<size_t>(m.dataLen)))
                return Answer::with(m.fileSize);
            refuse(peer, m, "chunk differs from the stored file");
            return Answer::refused();
        }
        // Its machine's uploads are all being put in place, which takes a
        // flush: a refusal would spend its client's sends at once, where
        // the send after a wait finds room.
        const uint32_t addr = peer.sin_addr.s_addr;
        if (sessions_.host_full(addr) && sessions_.host_oldest(addr) == nullptr) {
            count(counts_.dropped, "chunk while its machine's uploads are all being stored");
            return Answer::none();
        }
        Partial partial;
        if (!look_up_partial(m, peer, key, partial)) return Answer::refused();
        LoneChunk lone = plan_lone_chunk(m, partial.fd >= 0);
        if (lone == LoneChunk::refuse) {
            refuse(peer, m, "no upload of this file under way");
            return Answer::refused();
        }
        if (!may_store(m, peer, stored)) {
            let_go(partial);
            return Answer::refused();
        }
        // Beginning, it needs the room its request would have.
        if (lone == LoneChunk::begin && !has_room(m, peer, m.fileSize, NEW_UPLOAD_INODES))
            return Answer::refused();
        s = open_session(m, peer, partial,
                         lone == LoneChunk::begin ? Begin::first_chunk : Begin::from_disk);
        if (s == nullptr) return Answer::refused();
        s->new_name = stored.size < 0;
    }
    ChunkPlan plan = plan_chunk(*s, m, peer);
    switch (plan.step) {
    case ChunkPlan::drop:
        count(counts_.dropped, "chunk of an upload being stored");
        return Answer::none();
    case ChunkPlan::taken_over:
        refuse(peer, m, "upload taken over by another client");
        return Answer::refused();
    case ChunkPlan::beyond:
    case ChunkPlan::go_on: break;
    }
    sessions_.touch(*s, now_ms_);
    reply_tag_ = s->tag;
    if (plan.step == ChunkPlan::beyond) {
        // Its resends say the same again: the upload is logged once, each
        // refusal counted.
        if (!s->told_beyond)
            refuse(peer, m, BEYOND);
        else
            count(counts_.refused, BEYOND);
        s->told_beyond = true;
        return Answer::refused();
    }
    return carry_out(*s, m, plan);
}

Answer Service::carry_out(Session& s, const DataMessage& m, const ChunkPlan& plan) {
    if (plan.compare_to > m.offset) {
        bool ended = false;
        if (!matches_held(s, m, plan.compare_to, ended)) {
            if (!ended) discard(s, m);
            return Answer::refused();
        }
    }
    if (plan.write_count > 0) {
        if (!keep_slot(s, m)) return Answer::refused();
        if (!ensure_open(s)) return Answer::refused();
        if (!put(s, m.data + plan.write_from, plan.write_count)) {
            count(counts_.refused, WRITE_FAILED);
            return Answer::refused();
        }
    }
    if (plan.complete) return complete(s, m);
    return Answer::with(plan.held_after);
}

void Service::discard(Session& s, const DataMessage& m) {
    count(counts_.refused, "chunk differs from the bytes held");
    log_.event_from(s.owner, "discarded",
                    UploadLine("discarded")
                        .peer(s.owner)
                        .upload(s.name, s.size)
                        .at(s.held)
                        .say(": chunk %d+%d differs from the bytes held (the "
                             "file was changed)",
                             m.offset, m.dataLen));
    std::string error = storage_.discard(key_of(s));
    if (!error.empty())
        log_.error(UploadLine("cannot discard").upload(s.name, s.size).say(": %s", error.c_str()));
    KeyCopy key(key_of(s));
    release(s);
    storage_.tidy_partial_folders(key.key());
}

bool Service::settle_writes(Session& s) {
    writer_.drain_writes();
    if (!writer_.has_failures()) return true;
    int index = sessions_.index_of(s);
    uint64_t tag = s.tag;
    poll_writer();
    return sessions_.at(index).used && sessions_.at(index).tag == tag;
}

bool Service::matches_held(Session& s, const DataMessage& m, int32_t upto, bool& ended) {
    ended = false;
    // Read back only once the writer has written them; one of those writes
    // that failed ends the upload (its partial is short, not changed).
    if (!ensure_open(s)) {
        ended = true;
        return false;
    }
    if (!settle_writes(s)) {
        count(counts_.refused, WRITE_FAILED);
        ended = true;
        return false;
    }
    char buf[CHUNK_SIZE];
    size_t len = static_cast<size_t>(upto - m.offset);
    ssize_t got = pread(s.fd, buf, len, m.offset);
    // A partial that cannot be read back cannot vouch for its bytes.
    return got == static_cast<ssize_t>(len) && std::memcmp(buf, m.data, len) == 0;
}

bool Service::put(Session& s, const char* from, size_t count) {
    // While chunks come slowly the loop has the time to write them itself,
    // which spares the writer thread a wake-up per chunk; it may once the
    // writer has done all that was queued, so that writes stay in order.
    if (writer_.eager() || !writer_.idle()) {
        // The reply waits for this write: see queue_reply().
        // The writer starts the writeback of each window itself; a failure
        // comes back through poll_writer().
        writer_.write(s.fd, s.held, from, count, s.tag);
        s.held += static_cast<int32_t>(count);
        s.wrote = true;
        bytes_written_ += static_cast<int64_t>(count);
        return true;
    }
    // One of the writes the writer has done may have failed since the loop
    // last looked: writing after it would leave a hole in the partial.
    if (writer_.has_failures() && !settle_writes(s)) return false;
    ssize_t done = pwrite(s.fd, from, count, s.held);
    if (done >= 0 && static_cast<size_t>(done) == count) {
        int64_t window = s.held / WRITEBACK_BYTES;
        s.held += static_cast<int32_t>(count);
        s.wrote = true;
        bytes_written_ += static_cast<int64_t>(count);
        if (s.held / WRITEBACK_BYTES != window)
            storage_.start_writeback(s.fd, window * WRITEBACK_BYTES, WRITEBACK_BYTES);
        return true;
    }
    // Bytes that did reach the file are whole and in order, so the partial
    // stays a true prefix and the upload resumes after them.
    const char* why = done < 0 ? std::strerror(errno) : "short write (disk full?)";
    log_.error(UploadLine("write failed").upload(s.name, s.size).at(s.held).say(": %s", why));
    if (done > 0) s.held += static_cast<int32_t>(done);
    close_session(s, false, WRITE_FAILED);
    return false;
}

Session* Service::open_session(const DataMessage& m, const sockaddr_in& peer, Partial& partial,
                               Begin how) {
    const bool from_request = how == Begin::request;
    uint32_t addr = peer.sin_addr.s_addr;
    // One file, one session: on a file system that folds case or
    // normalises names, two names can be one file.
    if (partial.fd >= 0 && sessions_.taken(addr, partial.id, nullptr)) {
        refuse(peer, m, "another upload writes this file");
        let_go(partial);
        return nullptr;
    }
    const char* why = nullptr;
    const bool asking = how == Begin::request && m.fileSize > 0;
    Session* s = free_slot(addr, asking, why);
    if (s == nullptr) {
        refuse(peer, m, why);
        let_go(partial);
        return nullptr;
    }
    HostText host(peer, sessions_.shared_names());
    s->used = true;
    std::memcpy(s->host, host.text, sizeof s->host);
    std::memcpy(s->name, m.fileName, NAME_SIZE);
    s->size = m.fileSize;
    s->fd = partial.fd;
    s->on_disk = partial.fd >= 0;
    s->id = partial.id;
    s->held = partial.fd >= 0 ? partial.held : 0;
    s->first_held = from_request ? verified_resume(s->held) : s->held;
    s->owner = peer;
    s->begun_ms = now_ms_;
    s->asking = asking;
    partial.fd = -1;
    if (Session* give_back = sessions_.add(*s, now_ms_)) close_fd(*give_back);
    log_.event_from(peer, "begun",
                    UploadLine("begun")
                        .peer(peer)
                        .upload(s->name, s->size)
                        .at(s->held)
                        .say("%s", how == Begin::request ? ""
                                   : how == Begin::first_chunk
                                       ? " (a first chunk without request)"
                                       : " (a chunk without request: picked up from disk)"));
    return s;
}

bool Service::ensure_open(Session& s) {
    if (s.fd >= 0) return true;
    StoreKey key = key_of(s);
    Partial partial;
    std::string error;
    if (!s.on_disk) {
        // The upload's first bytes: room first among the partials of its
        // machine, so that one machine's names cannot fill the disk's
        // folders.
        std::vector<std::string> removed;
        {
            // Expiry, on another thread, removes files and emptied folders
            // under this lock: the folders made here and the new partial
            // are not taken from under it.
            std::lock_guard<std::mutex> lock(shared_->files.mutex());
            error = storage_.trim_partials(
                s.host, limits_.max_partials_per_host - 1,
                [this, &s](const struct stat& st) {
                    return sessions_.taken(s.owner.sin_addr.s_addr, FileId::of(st), nullptr);
                },
                removed);
            if (error.empty()) error = storage_.open_partial(key, true, partial);
            if (error.empty()) shared_->files.hold_locked(partial.id);
        }
        for (const std::string& path : removed)
            log_.notice_from(
                s.owner, "removed partial",
                UploadLine("removed partial")
                    .partial(path)
                    .say(" of")
                    .peer(s.owner)
                    .say(": more than %d partials of one machine", limits_.max_partials_per_host));
    } else {
        error = storage_.open_partial(key, false, partial);
        if (error.empty() && partial.fd < 0) error = "its partial is gone";
    }
    // Each failure here refuses the datagram that needed the partial.
    if (!error.empty()) {
        count(counts_.refused, "cannot store");
        log_cannot_store(s.name, s.size, s.owner, error);
        close_session(s, false, "cannot open its partial");
        return false;
    }
    const char* why = nullptr;
    if (s.on_disk && partial.id != s.id) {
        why = "its partial was replaced by another file";
    } else if (!s.on_disk) {
        if (sessions_.taken(s.owner.sin_addr.s_addr, partial.id, &s))
            why = "another upload writes this file";
        // Made by someone else since the request: its bytes are unknown.
        if (why == nullptr && partial.held != s.held) why = "its partial changed on disk";
    }
    if (why != nullptr) {
        count(counts_.refused, why);
        if (!s.on_disk) shared_->files.drop(partial.id);
        close(partial.fd);
        close_session(s, false, why);
        return false;
    }
    s.fd = partial.fd;
    s.on_disk = true;
    s.id = partial.id;
    if (Session* give_back = sessions_.opened(s)) close_fd(*give_back);
    return true;
}

bool Service::keep_slot(Session& s, const DataMessage& m) {
    if (!s.asking) return true;
    while (!shared_->uploads.keep(slot_)) {
        // A newer session took its slot, and every other is held by one
        // that has written: this loop's least recently active of those
        // makes room, as for a new session.
        Session* oldest = sessions_.least_recent_sending();
        if (oldest == nullptr) {
            refuse(s.owner, m, TOO_MANY);
            close_session(s, false, TOO_MANY);
            return false;
        }
        close_session(*oldest, false, "too many uploads at once, closed the least recently active");
    }
    s.asking = false;
    return true;
}

void Service::close_fd(Session& s, bool flush) {
    int fd = sessions_.take_fd(s);
    if (fd < 0) return;
    if (flush) {
        writer_.queue_task([fd] {
            fdatasync(fd);
            close(fd);
        });
    } else {
        writer_.close_after_writes(fd);
    }
}

Answer Service::complete(Session& s, const DataMessage& m) {
    if (!keep_slot(s, m)) return Answer::refused();
    if (!ensure_open(s)) return Answer::refused();
    sessions_.start_completing(s);
    int index = sessions_.index_of(s);
    // The task reaches the service only through what it posts back to the
    // loop: at shut-down the writer may run it after the service is gone.
    struct Job {
        const Storage* storage;
        Writer* writer;
        int fd;
        uint64_t tag;
        sockaddr_in owner;
        char host[INET_ADDRSTRLEN];
        AckMessage reply;
    };
    auto job = std::make_shared<Job>();
    job->storage = &storage_;
    job->writer = &writer_;
    job->fd = s.fd;
    job->tag = s.tag;
    job->owner = s.owner;
    std::memcpy(job->host, s.host, sizeof job->host);
    std::memcpy(job->reply.fileName, s.name, NAME_SIZE);
    job->reply.fileSize = s.size;
    writer_.queue_task([this, job, index] {
        Job& j = *job;
        std::string after_rename;
        // A failed write left a hole: such a partial is never put in place.
        std::string error =
            j.writer->failed(j.tag)
                ? "an earlier write failed"
                : j.storage->complete(j.fd, {j.host, j.reply.fileName, j.reply.fileSize},
                                      &after_rename);
        close(j.fd);
        j.reply.offset = error.empty() ? j.reply.fileSize : -1;
        // Answered from the loop, once it has tidied the partial's folders:
        // a client told its file is stored finds the storage as it leaves it.
        j.writer->post_to_loop([this, job, index, error, after_rename] {
            completed(index, job->tag, error, after_rename, job->owner, job->reply);
        });
    });
    return Answer::none();
}

void Service::completed(int index, uint64_t tag, const std::string& error,
                        const std::string& after_rename, const sockaddr_in& owner,
                        const AckMessage& reply) {
    Session& s = sessions_.at(index);
    if (!error.empty()) count(counts_.refused, "completion failed");
    if (!s.used || !s.completing || s.tag != tag) {
        send_reply(owner, reply, 0);
        return;
    }
    if (error.empty()) {
        if (s.new_name) stored_one_more(s.owner);
        log_completed(s);
        if (!after_rename.empty())
            log_.error(
                UploadLine("stored").upload(s.name, s.size).say(", but: %s", after_rename.c_str()));
    } else {
        log_cannot_complete(s, error);
        log_.event_from(s.owner, "closed",
                        UploadLine("closed")
                            .peer(s.owner)
                            .upload(s.name, s.size)
                            .at(s.held)
                            .say(": completion failed"));
    }
    // Folders are tidied here, on the loop, which may be making a partial
    // in them.
    storage_.tidy_partial_folders(key_of(s));
    send_reply(owner, reply, 0);
    for (auto it = replies_after_completion_.begin(); it != replies_after_completion_.end();) {
        if (it->tag != tag) {
            ++it;
            continue;
        }
        if (it->request) {
            it->reply.offset = error.empty() ? s.size : -1;
            if (!error.empty()) count(counts_.refused, "completion failed");
        }
        send_reply(it->to, it->reply, 0);
        it = replies_after_completion_.erase(it);
    }
    // The task closed the descriptor.
    sessions_.end_completing(s);
    release(s);
}

void Service::log_completed(const Session& s) {
    ++counts_.stored;
    double secs = static_cast<double>(now_ms_ - s.begun_ms) / 1000.0;
    int64_t got = static_cast<int64_t>(s.size) - s.first_held;
    double rate = secs > 0 ? static_cast<double>(got) / (1024.0 * 1024.0) / secs : 0.0;
    log_.event_from(
        s.owner, "completed",
        UploadLine("completed")
            .peer(s.owner)
            .upload(s.name, s.size)
            .say(": %lld bytes received in %.2f s, %.2f MiB/s, stored in %s",
                 static_cast<long long>(got), secs, rate, storage_.folder_of(key_of(s)).c_str()));
}

void Service::log_cannot_complete(const Session& s, const std::string& error) {
    log_.error(UploadLine("cannot complete").upload(s.name, s.size).say(": %s", error.c_str()));
}

void Service::defer(uint64_t tag, const sockaddr_in& to, const AckMessage& reply, bool request) {
    if (replies_after_completion_.size() >= MAX_DEFERRED) {
        count(counts_.dropped, "reply held back too long");
        replies_after_completion_.pop_front();
    }
    replies_after_completion_.push_back({tag, to, reply, request});
}

void Service::poll_writer() {
    for (const Writer::Failure& f : writer_.take_failures()) {
        if (Session* found = sessions_.find_tag(f.tag)) {
            Session& s = *found;
            const char* why = f.error != 0 ? std::strerror(f.error) : "short write (disk full?)";
            log_.error(UploadLine("write failed")
                           .upload(s.name, s.size)
                           .at(f.offset + f.done)
                           .say(": %s", why));
            // The writes after the failed one were skipped: the partial holds
            // what came before it, and the upload resumes from there. One
            // being put in place is ended by its completion, which fails.
            s.held = static_cast<int32_t>(f.offset + f.done);
            if (!s.completing) close_session(s, false, "write failed");
        }
    }
    writer_.run_posted();
    send_written(false);
    // A failed upload's record is asked for while its writes are queued and
    // its replies wait; once neither is left, the ended ones can go.
    if (forget_failures_ && replies_after_writes_.empty() && writer_.idle()) {
        if (writer_.any_failed())
            writer_.forget_failed(
                [this](uint64_t tag) { return sessions_.find_tag(tag) == nullptr; });
        forget_failures_ = false;
    }
}

void Service::close_session(Session& s, bool flush, const char* why) {
    // Flushing on a clean close makes the partial survive a crash of the
    // machine too; it is not needed for the partial to be resumable.
    log_.event_from(
        s.owner, "closed",
        UploadLine("closed").peer(s.owner).upload(s.name, s.size).at(s.held).say(": %s", why));
    release(s, flush);
}

void Service::release(Session& s, bool flush) {
    close_fd(s, flush);
    if (s.on_disk) shared_->files.drop(s.id);
    shared_->uploads.give(slot_, s.asking);
    sessions_.remove(s);
    forget_failures_ = true;
}

StoreKey Service::key_of(const Session& s) const { return {s.host, s.name, s.size}; }

Session* Service::free_slot(uint32_t addr, bool asking, const char*& why) {
    why = "this machine's uploads are all being stored";
    // The bound per machine holds exactly with several loops: all of one
    // machine's datagrams reach one loop.
    if (sessions_.host_full(addr)) {
        // The machine has its fill: its own least recently active upload
        // makes room (it stays resumable), never another machine's.
        Session* oldest = sessions_.host_oldest(addr);
        if (oldest == nullptr) return nullptr;
        close_session(*oldest, false,
                      "too many uploads from this machine at once, closed its least recently "
                      "active");
    }
    if (sessions_.full()) close_idle();
    if (sessions_.full()) {
        // Still full. A request costs nothing to send, so refusing here would
        // let a flood of them lock every client out until they idle away. A
        // closed upload stays resumable from its partial, and its client, if
        // still sending, is picked up from the disk on its next chunk.
        Session* oldest = sessions_.least_recent();
        if (oldest == nullptr) return nullptr;
        close_session(*oldest, false, "too many uploads at once, closed the least recently active");
    }
    // The bound of sessions at once is the receiver's, over all loops (each
    // table alone holds that many): past it, a session that has only asked,
    // of any loop, gives its slot way (see UploadCount). With every slot
    // held by one that has written, this loop closes its own least recently
    // active such session, as from a full table; with none, it refuses.
    // Alone, the table's bound comes first and this never fails.
    while (!shared_->uploads.take(slot_, asking)) {
        close_idle();
        if (shared_->uploads.take(slot_, asking)) break;
        Session* oldest = sessions_.least_recent_sending();
        if (oldest == nullptr) {
            why = TOO_MANY;
            return nullptr;
        }
        close_session(*oldest, false, "too many uploads at once, closed the least recently active");
    }
    return &sessions_.take_slot();
}

void Service::close_idle() {
    while (Session* s = sessions_.idle(now_ms_, limits_.idle_ms)) close_session(*s, true, "idle");
}

void Service::tick() {
    now_ms_ = clock_();
    close_idle();
    log_.flush_repeats();
    // Lowered only here: between ticks the figure can be too high, never
    // too low.
    shared_->space.publish(
        slot_, [this](int64_t share) { return claimed(share); }, bytes_written_);
}

void Service::close_all(const char* why) {
    // One being put in place is finished by the writer.
    while (Session* s = sessions_.most_recent()) close_session(*s, true, why);
}

void Service::finish(const char* why) {
    close_all(why);
    writer_.drain();
    poll_writer();
    send_written(true);
}

void Service::refuse(const sockaddr_in& peer, const DataMessage& m, const char* why) {
    UploadLine detail("");
    detail.upload(m.fileName, m.fileSize);
    if (m.dataLen != 0) detail.chunk(m.offset, m.dataLen);
    count(counts_.refused, why);
    log_.refusal("refused", peer, why, detail);
}

Service::Counts Service::counts() const {
    Counts c = counts_;
    c.received = bytes_written_;
    return c;
}

int64_t Service::claimed(int64_t share) const { return sessions_.claimed(now_ms_, share); }

bool Service::has_room(const DataMessage& m, const sockaddr_in& peer, int64_t needed,
                       int64_t inodes) {
    // Uploads that run at once each passed this test alone; without their
    // share they could together outgrow the disk. An upload that has
    // written claims what it still lacks; one that has only asked claims
    // it for a few seconds, and one machine's such claims only a share.
    // Those of the other loops count too: the ledger decides under its
    // lock, so that two loops cannot both take the last room.
    SpaceLedger::Ask ask;
    ask.bytes = needed;
    ask.host_asked = sessions_.asked_by(peer.sin_addr.s_addr, now_ms_);
    ask.inodes = inodes;
    SpaceLedger::Verdict v = shared_->space.admit(
        slot_, now_ms_, ask, [this](int64_t share) { return claimed(share); }, bytes_written_);
    if (v.fits) return true;
    const Margins& kept = shared_->space.kept();
    if (v.inodes_short) {
        count(counts_.refused, NO_INODES);
        log_.refusal("refused", peer, NO_INODES,
                     UploadLine("")
                         .upload(m.fileName, m.fileSize)
                         .say(" (needs " + std::to_string(inodes) + " inodes, free " +
                              std::to_string(v.free_inodes) + ", kept free " +
                              std::to_string(kept.inodes) + ")"));
        return false;
    }
    const int64_t free = v.free, others = v.others;
    count(counts_.refused, NO_SPACE);
    log_.refusal("refused", peer, NO_SPACE,
                 UploadLine("")
                     .upload(m.fileName, m.fileSize)
                     .say(" (needs " + std::to_string(needed) + " bytes, uploads under way " +
                          std::to_string(others) + ", free " + std::to_string(free) +
                          ", kept free " + std::to_string(kept.bytes) + ")"));
    return false;
}

bool Service::may_store(const DataMessage& m, const sockaddr_in& peer,
                        const Storage::Stored& stored) {
    // A name the machine holds may always come again: it replaces a file.
    if (stored.size >= 0) return true;
    const int most = limits_.max_stored_per_host;
    const int coming = sessions_.new_names(peer.sin_addr.s_addr, m.fileName);
    const uint32_t key = sessions_.shared_names() ? 0 : peer.sin_addr.s_addr;
    int held = 0;
    if (!stored.folder) {
        // Nothing stored: its folder, and perhaps a count, went by hand.
        stored_counts_.erase(key);
    } else {
        // Counted from the folder once, then kept by the completions; a
        // count that would refuse is taken afresh now and then.
        auto it = stored_counts_.find(key);
        if (it == stored_counts_.end() || (it->second.count + coming >= most &&
                                           now_ms_ - it->second.counted_ms >= STORED_RECOUNT_MS)) {
            HostText host(peer, sessions_.shared_names());
            StoredCount fresh{storage_.count_stored(host.text, most), now_ms_};
            it = stored_counts_.insert_or_assign(key, fresh).first;
        }
        held = it->second.count;
    }
    if (held + coming < most) return true;
    count(counts_.refused, TOO_MANY_STORED);
    log_.refusal("refused", peer, TOO_MANY_STORED,
                 UploadLine("")
                     .upload(m.fileName, m.fileSize)
                     .say(" (" + std::to_string(held) + " stored, " + std::to_string(coming) +
                          " under way, at most " + std::to_string(most) + ")"));
    return false;
}

void Service::stored_one_more(const sockaddr_in& owner) {
    auto it = stored_counts_.find(sessions_.shared_names() ? 0 : owner.sin_addr.s_addr);
    // Without a count there is nothing to keep: the next look counts.
    if (it != stored_counts_.end()) ++it->second.count;
}

}  // namespace receiver
