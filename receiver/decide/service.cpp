#include "receiver/decide/service.h"

#include <arpa/inet.h>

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

// Uploads whose writes are remembered once they left the table, while
// queued: about a writer's queue of them (see LeftWrites for more).
constexpr size_t MAX_LEFT_WRITES = 256;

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

// "WORDS PEER \"NAME\" size SIZE at HELD": the start of a line about the
// session, named by its owner.
UploadLine session_line(const char* words, const Session& s) {
    UploadLine line(words);
    line.peer(s.owner).upload(s.name, s.size).at(s.held);
    return line;
}

// "WORDS \"NAME\" size SIZE": the start of a line about the session's
// upload.
UploadLine upload_line(const char* words, const Session& s) {
    UploadLine line(words);
    line.upload(s.name, s.size);
    return line;
}

// Reasons counted in more than one place, or also logged.
constexpr char WRONG_LENGTH[] = "datagram is not 4364 bytes";
constexpr char OVER_BUDGET[] = "request beyond the machine's budget while the receiver is busy";
constexpr char NO_SPACE[] = "not enough free space";
constexpr char NO_INODES[] = "not enough free inodes";
constexpr char TOO_MANY_STORED[] = "too many files stored for this machine";
constexpr char BEYOND[] = "chunk begins beyond the bytes held";
constexpr char WRITE_FAILED[] = "write failed";

}  // namespace

Service::Service(Disk& disk, Log& log, Outbox& outbox, const Limits& limits, const Place& place,
                 Clock clock)
    : disk_(disk),
      log_(log),
      limits_(limits),
      clock_(std::move(clock)),
      sessions_(limits.max_uploads, limits.max_uploads_per_host, limits.max_open_files,
                place.names_across_machines,
                place.shared != nullptr ? place.shared->share_of(limits.max_uploads) : 0),
      left_writes_(MAX_LEFT_WRITES),
      outbox_(outbox),
      own_shared_(place.shared != nullptr
                      ? nullptr
                      : std::make_unique<Shared>(1, limits.max_uploads,
                                                 Margins{limits.min_free, limits.min_free_inodes},
                                                 [&disk] { return disk.free_room(); })),
      shared_(place.shared != nullptr ? place.shared : own_shared_.get()),
      slot_(place.shared != nullptr ? place.slot : 0) {
    if (limits_.max_partials_per_host < 1) limits_.max_partials_per_host = 1;
    now_ms_ = clock_();
}

Service::~Service() { close_all("receiver stopped"); }

void Service::shed(const sockaddr_in& peer) {
    count(counts_.dropped, OVER_BUDGET);
    report_.refusal("dropped", peer, OVER_BUDGET, "");
    tell();
}

void Service::pass_over(const char* why) { count(counts_.dropped, why); }

void Service::handle(const DataMessage& m, size_t len, const sockaddr_in& peer) {
    now_ms_ = clock_();
    if (len != DATA_MESSAGE_SIZE) {
        count(counts_.dropped, WRONG_LENGTH);
        report_.refusal("dropped", peer, WRONG_LENGTH, " (" + std::to_string(len) + " bytes)");
        tell();
        return;
    }
    // The client matches the whole name field and the size of every reply
    // against its own datagram, refusals included.
    AckMessage reply;
    std::memcpy(reply.fileName, m.fileName, NAME_SIZE);
    reply.fileSize = m.fileSize;
    if (is_probe(m)) {
        reply.offset = 0;
        outbox_.post(peer, reply, 0);
        return;
    }
    reply_tag_ = 0;
    Refusal r = check_message(m, limits_.max_size);
    Answer answer = Answer::refused();
    if (r != Refusal::None)
        count_and_log_refusal(peer, m, refusal_text(r));
    else
        answer = m.dataLen == 0 ? on_request(m, peer) : on_chunk(m, peer);
    // What the datagram caused is in the log before its reply leaves: one
    // who reads the log on the reply finds the line there.
    tell();
    if (answer.kind == Answer::later) return;
    reply.offset = answer.offset;
    // A client's replies leave in the order of its datagrams: one that
    // follows the chunk completing an upload of the same client waits for
    // that upload's answer, sent once the file is in place.
    if (sessions_.any_completing()) {
        if (const Session* c = sessions_.completing_for(peer)) {
            defer(c->tag, peer, reply, false);
            return;
        }
    }
    // A refusal vouches for no bytes: it goes out whatever failed.
    outbox_.post(peer, reply, answer.kind == Answer::reply ? reply_tag_ : 0);
}

Answer Service::on_request(const DataMessage& m, const sockaddr_in& peer) {
    Session* s = sessions_.find(m.fileName, m.fileSize, peer.sin_addr.s_addr);
    // The answer is what the session holds: the disk tells.
    bool looked = false, failed = false;
    if (s != nullptr && !s->completing && !stands_on_disk(*s, &looked, &failed)) s = nullptr;
    if (s != nullptr) {
        RequestPlan plan = plan_request(*s, peer);
        if (plan.wait_for_completion) {
            AckMessage reply;
            std::memcpy(reply.fileName, m.fileName, NAME_SIZE);
            reply.fileSize = m.fileSize;
            reply.offset = -1;
            defer(s->tag, peer, reply, true);
            return Answer::none_now();
        }
        reply_tag_ = s->tag;
        if (plan.take_over) {
            report_.event_from(peer, "taken over",
                               UploadLine("taken over")
                                   .upload(s->name, s->size)
                                   .at(s->held)
                                   .say(!looked      ? " (held in memory)"
                                        : s->on_disk ? " (held on disk)"
                                                     : " (nothing on disk)")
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
    UnopenedStep begun;
    Answer answer = Answer::refused();
    s = open_unopened(m, peer, begun, answer);
    if (s == nullptr) return answer;
    s->claim_until = now_ms_ + CLAIM_LAPSE_MS;
    if (begun.complete) return complete(*s, m);
    // A partial that is whole already (broken off between its last write
    // and its rename, or grown on disk) is verified like any other: its
    // last chunk is asked for again and compared before it is stored.
    return Answer::with(verified_resume(s->held));
}

void Service::log_stored(const DataMessage& m, const sockaddr_in& peer) {
    report_.event_from(peer, "already complete",
                       UploadLine("already complete").peer(peer).upload(m.fileName, m.fileSize));
}

Session* Service::open_unopened(const DataMessage& m, const sockaddr_in& peer, UnopenedStep& begun,
                                Answer& answer) {
    HostText host(peer, sessions_.names_across_machines());
    StoreKey key{host.text, m.fileName, m.fileSize};
    const Storage::Stored stored = disk_.look_stored(key);
    const uint32_t addr = peer.sin_addr.s_addr;
    Unopened u;
    u.stored_size = stored.size;
    u.machine_all_completing = sessions_.host_full(addr) && sessions_.host_oldest(addr) == nullptr;
    auto known = [](bool yes) { return yes ? Known::yes : Known::no; };
    Partial partial;
    for (;;) {
        const UnopenedStep step = plan_unopened(m, u);
        switch (step.what) {
        case UnopenedStep::compare_stored:
            u.stored_holds =
                known(disk_.stored_holds(key, m.offset, m.data, static_cast<size_t>(m.dataLen)));
            continue;
        case UnopenedStep::look_up_partial:
            if (!look_up_partial(m, peer, key, partial)) {
                answer = Answer::refused();
                return nullptr;
            }
            u.partial = known(partial.fd >= 0);
            u.partial_held = partial.held;
            u.partial_taken = partial.fd >= 0 && sessions_.taken(addr, partial.id, nullptr);
            u.partial_elsewhere = partial.fd >= 0 && partial.elsewhere;
            continue;
        case UnopenedStep::check_names: u.may_store = known(may_store(m, peer, stored)); continue;
        case UnopenedStep::check_room:
            u.room = known(has_room(m, peer, step.bytes, step.inodes));
            continue;
        case UnopenedStep::answer_stored:
            if (step.log) log_stored(m, peer);
            answer = Answer::with(m.fileSize);
            return nullptr;
        case UnopenedStep::drop:
            count(counts_.dropped, step.why);
            let_go(partial);
            answer = Answer::none_now();
            return nullptr;
        case UnopenedStep::refuse:
            if (step.why != nullptr) count_and_log_refusal(peer, m, step.why);
            let_go(partial);
            answer = Answer::refused();
            return nullptr;
        case UnopenedStep::begin: break;
        }
        Session* s = open_session(m, peer, partial, step);
        if (s == nullptr) {
            answer = Answer::refused();
            return nullptr;
        }
        s->new_name = stored.size < 0;
        begun = step;
        return s;
    }
}

bool Service::look_up_partial(const DataMessage& m, const sockaddr_in& peer, const StoreKey& key,
                              Partial& out) {
    // Writes of an earlier session of this upload may still be queued: the
    // partial's length counts only once they are done. Those of other
    // uploads go on meanwhile.
    disk_.wait_written(
        left_writes_.mark_of(sessions_.hash_of(m.fileName, m.fileSize, peer.sin_addr.s_addr)));
    std::string error;
    bool opened = disk_.open_partial(key, false, &out, &error);
    // Another name that leads to the same file (a case-folding file
    // system) may have left writes for it: read it again once they are
    // done.
    if (opened && out.fd >= 0 && !disk_.written(left_writes_.mark_of(out.id))) {
        disk_.close(out.fd);
        disk_.wait_written(left_writes_.mark_of(out.id));
        opened = disk_.open_partial(key, false, &out, &error);
    }
    if (!opened) {
        count(counts_.refused, "cannot store");
        log_cannot_store(m.fileName, m.fileSize, peer, error);
        return false;
    }
    // Expiry, on another thread, may have removed it since it was opened.
    if (out.fd >= 0 && !shared_->files.hold(out.fd, out.id)) {
        disk_.close(out.fd);
        out = Partial();
    }
    return true;
}

bool Service::stands_on_disk(Session& s, bool* looked, bool* write_failed) {
    // Its count is the partial's length only once its writes are done; one
    // that failed ends it.
    *write_failed = s.on_disk && !settle_writes(s);
    if (*write_failed) return false;
    const PartialChange change = change_on_disk(s, looked);
    if (change == PartialChange::none) return true;
    close_session(s, false, change_text(change, change == PartialChange::gone && stored_whole(s)));
    return false;
}

PartialChange Service::change_on_disk(const Session& s, bool* looked) {
    PartialOnDisk d;
    std::string error;
    const bool ok = disk_.look_at_partial(s.on_disk ? s.fd : -1, key_of(s), &d, &error);
    if (looked != nullptr) *looked = ok;
    // Unseen, the disk cannot outrank the session: it goes by what it holds.
    return ok ? partial_change(s, d) : PartialChange::none;
}

bool Service::stored_whole(const Session& s) {
    return disk_.look_stored(key_of(s)).size == static_cast<int64_t>(s.size);
}

void Service::let_go(Partial& partial) {
    if (partial.fd < 0) return;
    shared_->files.drop(partial.id);
    disk_.close(partial.fd);
    partial.fd = -1;
}

void Service::log_cannot_store(const char (&name)[NAME_SIZE], int32_t size, const sockaddr_in& peer,
                               const std::string& error) {
    report_.error(UploadLine("cannot store")
                      .upload(name, size)
                      .say(" for")
                      .peer(peer)
                      .say(": %s", error.c_str()));
}

Answer Service::on_chunk(const DataMessage& m, const sockaddr_in& peer) {
    Session* s = sessions_.find(m.fileName, m.fileSize, peer.sin_addr.s_addr);
    ChunkPlan plan;
    if (s != nullptr) {
        plan = plan_chunk(*s, m, peer);
        bool looked = false, failed = false;
        if (relies_on_memory(plan, m) && !stands_on_disk(*s, &looked, &failed)) {
            if (failed) {
                count(counts_.refused, WRITE_FAILED);
                return Answer::refused();
            }
            s = nullptr;
        }
    }
    if (s == nullptr) {
        UnopenedStep begun;
        Answer answer = Answer::refused();
        s = open_unopened(m, peer, begun, answer);
        if (s == nullptr) return answer;
        plan = plan_chunk(*s, m, peer);
    }
    switch (plan.step) {
    case ChunkPlan::drop:
        count(counts_.dropped, "chunk of an upload being stored");
        return Answer::none_now();
    case ChunkPlan::taken_over:
        count_and_log_refusal(peer, m, "upload taken over by another client");
        return Answer::refused();
    case ChunkPlan::beyond:
    case ChunkPlan::go_on: break;
    }
    sessions_.touch(*s, now_ms_);
    reply_tag_ = s->tag;
    if (plan.step == ChunkPlan::beyond) {
        if (plan.log)
            count_and_log_refusal(peer, m, BEYOND);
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
    report_.event_from(s.owner, "discarded",
                       session_line("discarded", s)
                           .say(": chunk %d+%d differs from the bytes held (the "
                                "file was changed)",
                                m.offset, m.dataLen));
    std::string error;
    if (!disk_.discard(key_of(s), &error))
        report_.error(upload_line("cannot discard", s).say(": %s", error.c_str()));
    KeyCopy key(key_of(s));
    release(s);
    disk_.tidy_partial_folders(key.key());
}

bool Service::settle_writes(Session& s) {
    disk_.wait_written(s.write_mark);
    if (!disk_.has_failures()) return true;
    int index = sessions_.index_of(s);
    uint64_t tag = s.tag;
    poll_writer();
    return sessions_.live(index, tag) != nullptr;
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
    return disk_.holds(s.fd, m.offset, m.data, static_cast<size_t>(upto - m.offset));
}

bool Service::put(Session& s, const char* from, size_t count) {
    if (disk_.writes_behind()) {
        // The reply waits for this write: see Outbox::post(). A failure
        // comes back through poll_writer().
        disk_.queue_write(s.fd, s.held, from, count, s.tag);
        s.write_mark = disk_.mark();
        s.held += static_cast<int32_t>(count);
        s.wrote = true;
        bytes_written_ += static_cast<int64_t>(count);
        return true;
    }
    // One of the writes queued before may have failed since the loop last
    // looked: writing after it would leave a hole in the partial.
    if (disk_.has_failures() && !settle_writes(s)) return false;
    size_t done = 0;
    std::string why;
    if (disk_.write_now(s.fd, s.held, from, count, &done, &why)) {
        s.held += static_cast<int32_t>(count);
        s.wrote = true;
        bytes_written_ += static_cast<int64_t>(count);
        return true;
    }
    // Bytes that did reach the file are whole and in order, so the partial
    // stays a true prefix and the upload resumes after them.
    report_.error(upload_line("write failed", s).at(s.held).say(": %s", why.c_str()));
    s.held += static_cast<int32_t>(done);
    close_session(s, false, WRITE_FAILED);
    return false;
}

Session* Service::open_session(const DataMessage& m, const sockaddr_in& peer, Partial& partial,
                               const UnopenedStep& begin) {
    const Begin how = begin.how;
    const char* why = nullptr;
    Session* s = free_slot(peer.sin_addr.s_addr, begin.asking, why);
    if (s == nullptr) {
        count_and_log_refusal(peer, m, why);
        let_go(partial);
        return nullptr;
    }
    HostText host(peer, sessions_.names_across_machines());
    s->used = true;
    std::memcpy(s->host, host.text, sizeof s->host);
    std::memcpy(s->name, m.fileName, NAME_SIZE);
    s->size = m.fileSize;
    s->fd = partial.fd;
    s->on_disk = partial.fd >= 0;
    s->id = partial.id;
    s->held = partial.fd >= 0 ? partial.held : 0;
    s->first_held = begin.first_held;
    s->owner = peer;
    s->begun_ms = now_ms_;
    s->asking = begin.asking;
    partial.fd = -1;
    close_fd(sessions_.add(*s, now_ms_));
    report_.event_from(peer, "begun",
                       session_line("begun", *s)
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
    bool opened = false;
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
            opened =
                disk_.trim_partials(
                    s.host, limits_.max_partials_per_host - 1,
                    [this, &s](const struct stat& st) {
                        return sessions_.taken(s.owner.sin_addr.s_addr, FileId::of(st), nullptr);
                    },
                    &removed, &error) &&
                disk_.open_partial(key, true, &partial, &error);
            if (opened) shared_->files.hold_locked(partial.id);
        }
        for (const std::string& path : removed)
            report_.notice_from(
                s.owner, "removed partial",
                UploadLine("removed partial")
                    .partial(path)
                    .say(" of")
                    .peer(s.owner)
                    .say(": more than %d partials of one machine", limits_.max_partials_per_host));
    } else {
        opened = disk_.open_partial(key, false, &partial, &error);
        if (opened && partial.fd < 0) {
            opened = false;
            error = "its partial is gone";
        }
    }
    // Each failure here refuses the datagram that needed the partial.
    if (!opened) {
        count(counts_.refused, "cannot store");
        log_cannot_store(s.name, s.size, s.owner, error);
        close_session(s, false, "cannot open its partial");
        return false;
    }
    const bool taken = !s.on_disk && sessions_.taken(s.owner.sin_addr.s_addr, partial.id, &s);
    if (const char* why = open_refusal(s, partial, taken)) {
        count(counts_.refused, why);
        if (!s.on_disk) shared_->files.drop(partial.id);
        disk_.close(partial.fd);
        close_session(s, false, why);
        return false;
    }
    s.fd = partial.fd;
    s.on_disk = true;
    s.id = partial.id;
    close_fd(sessions_.opened(s));
    return true;
}

bool Service::keep_slot(Session& s, const DataMessage& m) {
    if (!s.asking) return true;
    for (;;) {
        const bool kept = shared_->uploads.keep(slot_);
        const SlotStep step =
            keep_slot_step(kept, !kept && sessions_.least_recent_sending() != nullptr);
        switch (step.what) {
        case SlotStep::done: s.asking = false; return true;
        case SlotStep::refuse:
            count_and_log_refusal(s.owner, m, step.why);
            close_session(s, false, step.why);
            return false;
        case SlotStep::close_least_recent_sending:
            close_session(*sessions_.least_recent_sending(), false, step.why);
            break;
        default: return false;  // keep_slot_step gives no other
        }
    }
}

void Service::close_fd(int fd, bool flush) {
    if (fd < 0) return;
    if (flush) {
        disk_.flush_and_close(fd);
    } else {
        disk_.close_after_writes(fd);
    }
}

Answer Service::complete(Session& s, const DataMessage& m) {
    if (!keep_slot(s, m)) return Answer::refused();
    if (!ensure_open(s)) return Answer::refused();
    sessions_.start_completing(s);
    int index = sessions_.index_of(s);
    const uint64_t tag = s.tag;
    // Answered later, from the address this chunk was sent to.
    const Outbox::Route owner = outbox_.route_to(s.owner);
    AckMessage reply;
    std::memcpy(reply.fileName, s.name, NAME_SIZE);
    reply.fileSize = s.size;
    // Answered from the loop, once it has tidied the partial's folders: a
    // client told its file is stored finds the storage as it leaves it.
    disk_.complete(s.fd, key_of(s), tag,
                   [this, index, tag, owner, reply](bool stored, const std::string& err,
                                                    const std::string& warning) {
                       AckMessage r = reply;
                       r.offset = stored ? r.fileSize : -1;
                       completed(index, tag, stored, err, warning, owner, r);
                   });
    return Answer::none_now();
}

void Service::completed(int index, uint64_t tag, bool stored, const std::string& err,
                        const std::string& warning, const Outbox::Route& owner,
                        const AckMessage& reply) {
    Session* live = sessions_.live(index, tag);
    if (!stored) count(counts_.refused, "completion failed");
    if (live == nullptr || !live->completing) {
        tell();
        outbox_.post(owner, reply, 0);
        return;
    }
    Session& s = *live;
    if (stored) {
        if (s.new_name) stored_one_more(s.owner);
        log_completed(s);
        if (!warning.empty())
            report_.error(upload_line("stored", s).say(", but: %s", warning.c_str()));
    } else {
        log_cannot_complete(s, err);
        report_.event_from(s.owner, "closed", session_line("closed", s).say(": completion failed"));
    }
    // Folders are tidied here, on the loop, which may be making a partial
    // in them.
    disk_.tidy_partial_folders(key_of(s));
    tell();
    outbox_.post(owner, reply, 0);
    // What its client sent meanwhile follows; a request for the upload is
    // answered by its outcome.
    const int requests = outbox_.release(tag, stored ? s.size : -1);
    if (!stored)
        for (int i = 0; i < requests; ++i) count(counts_.refused, "completion failed");
    // The task closed the descriptor.
    release(s);
}

void Service::log_completed(const Session& s) {
    ++counts_.stored;
    double secs = static_cast<double>(now_ms_ - s.begun_ms) / 1000.0;
    int64_t got = static_cast<int64_t>(s.size) - s.first_held;
    double rate = secs > 0 ? static_cast<double>(got) / (1024.0 * 1024.0) / secs : 0.0;
    report_.event_from(
        s.owner, "completed",
        UploadLine("completed")
            .peer(s.owner)
            .upload(s.name, s.size)
            .say(": %lld bytes received in %.2f s, %.2f MiB/s, stored in %s",
                 static_cast<long long>(got), secs, rate, disk_.folder_of(key_of(s)).c_str()));
}

void Service::log_cannot_complete(const Session& s, const std::string& error) {
    report_.error(upload_line("cannot complete", s).say(": %s", error.c_str()));
}

void Service::defer(uint64_t tag, const sockaddr_in& to, const AckMessage& reply, bool request) {
    if (!outbox_.hold(tag, to, reply, request)) count(counts_.dropped, "reply held back too long");
}

void Service::poll_writer() {
    for (const Writer::Failure& f : disk_.take_failures()) {
        if (Session* found = sessions_.find_tag(f.tag)) {
            Session& s = *found;
            const char* why = f.error != 0 ? std::strerror(f.error) : "short write (disk full?)";
            report_.error(upload_line("write failed", s).at(f.offset + f.done).say(": %s", why));
            // The writes after the failed one were skipped: the partial holds
            // what came before it, and the upload resumes from there. One
            // being put in place is ended by its completion, which fails.
            s.held = static_cast<int32_t>(f.offset + f.done);
            if (!s.completing) close_session(s, false, "write failed");
        }
    }
    disk_.run_posted();
    tell();
    outbox_.flush(false);
    // A failed upload's record is asked for while its writes are queued and
    // its replies wait; once neither is left, the ended ones can go.
    if (forget_failures_ && !outbox_.waiting() && disk_.idle()) {
        if (disk_.any_failed())
            disk_.forget_failed(
                [this](uint64_t tag) { return sessions_.find_tag(tag) == nullptr; });
        forget_failures_ = false;
    }
}

void Service::close_session(Session& s, bool flush, const char* why) {
    // Flushing on a clean close makes the partial survive a crash of the
    // machine too; it is not needed for the partial to be resumable.
    report_.event_from(s.owner, "closed", session_line("closed", s).say(": %s", why));
    release(s, flush);
}

void Service::release(Session& s, bool flush) {
    const bool on_disk = s.on_disk, asking = s.asking;
    const FileId id = s.id;
    const uint32_t hash = sessions_.hash_of(s);
    uint64_t mark = s.write_mark;
    const int fd = sessions_.remove(s);
    close_fd(fd, flush);
    // A request for the upload again waits for these, and for the close,
    // which lets go of the partial's lock.
    if (fd >= 0) mark = disk_.mark();
    if (!disk_.written(mark))
        left_writes_.add(hash, id, mark, [this](uint64_t at) { return disk_.written(at); });
    if (on_disk) shared_->files.drop(id);
    shared_->uploads.give(slot_, asking);
    forget_failures_ = true;
}

StoreKey Service::key_of(const Session& s) const { return {s.host, s.name, s.size}; }

Session* Service::free_slot(uint32_t addr, bool asking, const char*& why) {
    FreeSlot plan;
    SlotFacts f;
    for (;;) {
        f.machine_full = sessions_.host_full(addr);
        f.machine_can_give = f.machine_full && sessions_.host_oldest(addr) != nullptr;
        f.table_full = sessions_.full();
        f.table_can_give = f.table_full && sessions_.least_recent() != nullptr;
        const SlotStep step = plan.next(f);
        switch (step.what) {
        case SlotStep::done: return &sessions_.take_slot();
        case SlotStep::refuse: why = step.why; return nullptr;
        case SlotStep::close_machine_oldest:
            close_session(*sessions_.host_oldest(addr), false, step.why);
            break;
        case SlotStep::close_idle: close_idle(); break;
        case SlotStep::close_least_recent:
            close_session(*sessions_.least_recent(), false, step.why);
            break;
        case SlotStep::take_receivers:
            f.took = shared_->uploads.take(slot_, asking);
            f.can_give_sending = !f.took && sessions_.least_recent_sending() != nullptr;
            break;
        case SlotStep::close_least_recent_sending:
            close_session(*sessions_.least_recent_sending(), false, step.why);
            break;
        }
    }
}

void Service::close_idle() {
    while (Session* s = sessions_.idle(now_ms_, limits_.idle_ms)) {
        // Another receiver on the folder may have completed or removed it.
        const PartialChange change = s->on_disk ? change_on_disk(*s) : PartialChange::none;
        close_session(*s, true,
                      idle_text(change, change == PartialChange::gone && stored_whole(*s)));
    }
}

void Service::tick() {
    now_ms_ = clock_();
    close_idle();
    tell();
    log_.flush_repeats();
    // Lowered only here: between ticks the figure can be too high, never
    // too low.
    shared_->space.publish(
        slot_, [this](int64_t share) { return claimed(share); }, bytes_written_);
}

void Service::close_all(const char* why) {
    // One being put in place is finished by the writer.
    while (Session* s = sessions_.most_recent()) close_session(*s, true, why);
    tell();
}

void Service::tell() {
    if (report_.empty()) return;
    log_.write(report_);
    report_.clear();
}

void Service::finish(const char* why) {
    close_all(why);
    disk_.drain();
    poll_writer();
    outbox_.flush(true);
}

void Service::count_and_log_refusal(const sockaddr_in& peer, const DataMessage& m,
                                    const char* why) {
    refuse_upload(peer, m, why, m.dataLen != 0, "");
}

void Service::refuse_upload(const sockaddr_in& peer, const DataMessage& m, const char* why,
                            bool chunk, const std::string& words) {
    UploadLine detail("");
    detail.upload(m.fileName, m.fileSize);
    if (chunk) detail.chunk(m.offset, m.dataLen);
    count(counts_.refused, why);
    report_.refusal("refused", peer, why, detail.say(words));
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
        refuse_upload(peer, m, NO_INODES, false,
                      " (needs " + std::to_string(inodes) + " inodes, free " +
                          std::to_string(v.free_inodes) + ", kept free " +
                          std::to_string(kept.inodes) + ")");
        return false;
    }
    const int64_t free = v.free, others = v.others;
    refuse_upload(peer, m, NO_SPACE, false,
                  " (needs " + std::to_string(needed) + " bytes, uploads under way " +
                      std::to_string(others) + ", free " + std::to_string(free) + ", kept free " +
                      std::to_string(kept.bytes) + ")");
    return false;
}

bool Service::may_store(const DataMessage& m, const sockaddr_in& peer,
                        const Storage::Stored& stored) {
    const bool holds_name = stored.size >= 0;
    if (holds_name) return true;
    const int most = limits_.max_stored_per_host;
    const int coming = sessions_.new_names(peer.sin_addr.s_addr, m.fileName);
    const uint32_t key = sessions_.names_across_machines() ? 0 : peer.sin_addr.s_addr;
    int held = 0;
    if (!stored.folder) {
        // Nothing stored: its folder, and perhaps a count, went by hand.
        stored_counts_.erase(key);
    } else {
        auto it = stored_counts_.find(key);
        const bool counted = it != stored_counts_.end();
        if (recount_names(counted, counted ? it->second.count : 0, coming, most,
                          counted ? now_ms_ - it->second.counted_ms : 0)) {
            HostText host(peer, sessions_.names_across_machines());
            StoredCount fresh{disk_.count_stored(host.text, most), now_ms_};
            it = stored_counts_.insert_or_assign(key, fresh).first;
        }
        held = it->second.count;
    }
    if (may_store_name(holds_name, held, coming, most)) return true;
    refuse_upload(peer, m, TOO_MANY_STORED, false,
                  " (" + std::to_string(held) + " stored, " + std::to_string(coming) +
                      " under way, at most " + std::to_string(most) + ")");
    return false;
}

void Service::stored_one_more(const sockaddr_in& owner) {
    auto it = stored_counts_.find(sessions_.names_across_machines() ? 0 : owner.sin_addr.s_addr);
    // Without a count there is nothing to keep: the next look counts.
    if (it != stored_counts_.end()) ++it->second.count;
}

}  // namespace receiver
