#include "receiver/service.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "receiver/space.h"
#include "receiver/validate.h"

namespace receiver {
namespace {

using net::same_peer;

// What on_request and on_chunk return for a datagram that gets no answer
// now: its upload is being put in place, and the writer answers.
constexpr int32_t NO_REPLY = INT32_MIN;

// " "NAME" size S", the part of a log line that names an upload.
std::string upload_text(const char (&name)[NAME_SIZE], int32_t size) {
    return " " + escape_name(name) + " size " + std::to_string(size);
}

// The first position a client is asked to resend from when `held` bytes
// are held: one chunk back, so that its first chunk shows whether its file
// is still the one those bytes came from.
int32_t verified_resume(int32_t held) { return held > CHUNK_SIZE ? held - CHUNK_SIZE : 0; }

// The machine's folder name: its dotted address.
struct HostText {
    char text[INET_ADDRSTRLEN] = {};
    HostText(const sockaddr_in& peer, bool shared) {
        if (!shared) inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    }
};

}  // namespace

Service::Service(const Storage& storage, Log& log, const Limits& limits, Clock clock)
    : storage_(storage),
      log_(log),
      limits_(limits),
      clock_(std::move(clock)),
      sessions_(static_cast<size_t>(limits.max_uploads > 0 ? limits.max_uploads : 1)) {}

Service::~Service() { close_all("receiver stopped"); }

bool Service::handle(const DataMessage& m, size_t len, const sockaddr_in& peer,
                     AckMessage& reply) {
    if (len != DATA_MESSAGE_SIZE) {
        log_.refusal("dropped", peer, "datagram is not 4364 bytes",
                     " (" + std::to_string(len) + " bytes)");
        return false;
    }
    // The client matches the whole name field and the size of every reply
    // against its own datagram, refusals included.
    std::memcpy(reply.fileName, m.fileName, NAME_SIZE);
    reply.fileSize = m.fileSize;
    Refusal r = check_message(m, limits_.max_size);
    if (r != Refusal::None) {
        refuse(peer, m, refusal_text(r));
        reply.offset = -1;
    } else {
        reply.offset = m.dataLen == 0 ? on_request(m, peer) : on_chunk(m, peer);
        if (reply.offset == NO_REPLY) return false;
    }
    // A client's replies leave in the order of its datagrams: one that
    // follows the chunk completing an upload of the same client waits for
    // that upload's answer, which the writer sends once the file is in place.
    if (completing_ > 0 && completing_for(peer)) {
        SendReply send = send_reply_;
        AckMessage later = reply;
        sockaddr_in to = peer;
        writer_->run([send, to, later] { send(to, later); });
        return false;
    }
    return true;
}

int32_t Service::on_request(const DataMessage& m, const sockaddr_in& peer) {
    Session* s = find(m, peer);
    if (s != nullptr && s->completing) return NO_REPLY;
    if (s != nullptr) {
        // A client run again after an interruption comes from a new port;
        // it must not be locked out by its own earlier run.
        if (!same_peer(s->owner, peer)) {
            log_.event("taken over%s at %d by %s from %s", upload_text(s->name, s->size).c_str(),
                       s->held, format_peer(peer).c_str(), format_peer(s->owner).c_str());
            s->owner = peer;
            // The completion line reports what the new owner sent.
            s->first_held = verified_resume(s->held);
            s->begun_ms = clock_();
        }
        touch(*s);
        return verified_resume(s->held);
    }
    HostText host(peer, shared_names_);
    if (storage_.has_complete({host.text, m.fileName, m.fileSize})) {
        log_.event("already complete %s%s", format_peer(peer).c_str(),
                   upload_text(m.fileName, m.fileSize).c_str());
        return m.fileSize;
    }
    if (!has_room(m, peer)) return -1;
    int32_t reply = -1;
    if (open_session(m, peer, true, reply) != nullptr) return verified_resume(reply);
    return reply;
}

int32_t Service::on_chunk(const DataMessage& m, const sockaddr_in& peer) {
    Session* s = find(m, peer);
    if (s == nullptr) {
        // A retransmitted last chunk whose completing reply was lost; its
        // bytes are held too, and compared like any others.
        HostText host(peer, shared_names_);
        StoreKey key{host.text, m.fileName, m.fileSize};
        if (storage_.has_complete(key)) {
            if (storage_.complete_holds(key, m.offset, m.data, static_cast<size_t>(m.dataLen)))
                return m.fileSize;
            refuse(peer, m, "chunk differs from the stored file");
            return -1;
        }
        // The receiver was restarted, or the session idled out, while the
        // client went on: carry on from the partial on disk, if any.
        int32_t reply = -1;
        s = open_session(m, peer, false, reply);
        if (s == nullptr) return reply;
    } else if (s->completing) {
        return NO_REPLY;
    } else if (!same_peer(s->owner, peer)) {
        refuse(peer, m, "upload taken over by another client");
        return -1;
    }
    touch(*s);
    // Bytes the client believes acknowledged are missing (a held-back chunk
    // lost to a crash, a partial cut short). Answering with the held count
    // would look like a late reply to the client, which would wait out all
    // its attempts; a refusal makes it cancel, and its next run resumes from
    // the disk.
    if (m.offset > s->held) {
        refuse(peer, m, "chunk begins beyond the bytes held");
        return -1;
    }
    if (!matches_held(*s, m)) {
        log_.event(
            "discarded %s%s at %d: chunk %d+%d differs from the bytes held (the file was "
            "changed)",
            format_peer(peer).c_str(), upload_text(s->name, s->size).c_str(), s->held, m.offset,
            m.dataLen);
        std::string error = storage_.discard(key_of(*s));
        if (!error.empty())
            log_.always("error: cannot discard%s: %s", upload_text(s->name, s->size).c_str(),
                        error.c_str());
        release(*s);
        return -1;
    }
    int32_t end_pos = m.offset + m.dataLen;  // checked: no overflow, within fileSize
    // Wholly held already (a duplicate, or the resent chunk of a resume):
    // nothing is written and the reply tells what is held.
    if (end_pos <= s->held) return s->held;
    // Only the bytes not yet held are written.
    const char* from = m.data + (s->held - m.offset);
    size_t count = static_cast<size_t>(end_pos - s->held);
    if (!put(*s, from, count)) return -1;
    if (s->held < s->size) return s->held;
    if (writer_ != nullptr) {
        complete_later(*s);
        return NO_REPLY;
    }
    int32_t size = s->size;
    return finish(*s) ? size : -1;
}

bool Service::matches_held(const Session& s, const DataMessage& m) const {
    int32_t end_pos = m.offset + m.dataLen;
    int32_t upto = end_pos < s.held ? end_pos : s.held;
    if (m.offset >= upto) return true;
    // Read back only once the writer has written them.
    if (writer_ != nullptr) writer_->drain();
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
    if (writer_ != nullptr && (writer_->eager() || !writer_->idle())) {
        // The writer starts the writeback of each window itself; a failure
        // comes back through poll_writer().
        writer_->write(s.fd, s.held, from, count, s.tag);
        s.held += static_cast<int32_t>(count);
        return true;
    }
    ssize_t done = pwrite(s.fd, from, count, s.held);
    if (done >= 0 && static_cast<size_t>(done) == count) {
        int64_t window = s.held / WRITEBACK_BYTES;
        s.held += static_cast<int32_t>(count);
        if (s.held / WRITEBACK_BYTES != window)
            storage_.start_writeback(s.fd, window * WRITEBACK_BYTES, WRITEBACK_BYTES);
        return true;
    }
    // Bytes that did reach the file are whole and in order, so the partial
    // stays a true prefix and the upload resumes after them.
    const char* why = done < 0 ? std::strerror(errno) : "short write (disk full?)";
    log_.always("error: write failed%s at %d: %s", upload_text(s.name, s.size).c_str(),
                s.held, why);
    if (done > 0) s.held += static_cast<int32_t>(done);
    close_session(s, false, "write failed");
    return false;
}

Service::Session* Service::open_session(const DataMessage& m, const sockaddr_in& peer,
                                        bool from_request, int32_t& reply) {
    reply = -1;
    HostText host(peer, shared_names_);
    Partial partial;
    // Writes and closes of an earlier session of this upload may still be
    // queued: the partial's length counts only once they are done.
    if (writer_ != nullptr) writer_->drain();
    // The partial first: a datagram that cannot begin an upload must not
    // close another one to make room.
    std::string error =
        storage_.open_partial({host.text, m.fileName, m.fileSize}, from_request, partial);
    if (!error.empty()) {
        log_.always("error: cannot store%s for %s: %s", upload_text(m.fileName, m.fileSize).c_str(),
                    format_peer(peer).c_str(), error.c_str());
        return nullptr;
    }
    if (partial.fd < 0) {
        refuse(peer, m, "no upload of this file under way");
        return nullptr;
    }
    Session* s = free_slot();
    s->used = true;
    std::memcpy(s->host, host.text, sizeof s->host);
    std::memcpy(s->name, m.fileName, NAME_SIZE);
    s->size = m.fileSize;
    s->fd = partial.fd;
    s->held = partial.held;
    s->first_held = from_request ? verified_resume(partial.held) : partial.held;
    s->owner = peer;
    s->tag = ++next_tag_;
    touch(*s);
    s->begun_ms = clock_();
    ++active_;
    last_ = static_cast<size_t>(s - sessions_.data());
    log_.event("begun %s%s at %d%s", format_peer(peer).c_str(),
               upload_text(s->name, s->size).c_str(), partial.held,
               from_request ? "" : " (a chunk without request: picked up from disk)");
    // Whole already: an empty file, or one broken off between its last
    // write and its rename.
    if (partial.held == m.fileSize) {
        reply = finish(*s) ? m.fileSize : -1;
        return nullptr;
    }
    reply = partial.held;
    return s;
}

bool Service::finish(Session& s) {
    std::string error = storage_.complete(s.fd, key_of(s));
    if (!error.empty()) {
        log_.always("error: cannot complete%s: %s", upload_text(s.name, s.size).c_str(),
                    error.c_str());
        close_session(s, false, "completion failed");
        return false;
    }
    log_completed(s);
    release(s);
    return true;
}

void Service::log_completed(const Session& s) {
    double secs = static_cast<double>(clock_() - s.begun_ms) / 1000.0;
    int64_t got = static_cast<int64_t>(s.size) - s.first_held;
    double rate = secs > 0 ? static_cast<double>(got) / (1024.0 * 1024.0) / secs : 0.0;
    log_.event("completed %s%s: %lld bytes received in %.2f s, %.2f MiB/s, stored in %s",
               format_peer(s.owner).c_str(), upload_text(s.name, s.size).c_str(),
               static_cast<long long>(got), secs, rate, storage_.folder_of(key_of(s)).c_str());
}

void Service::set_writer(Writer* writer, SendReply send) {
    writer_ = writer;
    send_reply_ = std::move(send);
}

bool Service::completing_for(const sockaddr_in& peer) const {
    for (const Session& s : sessions_)
        if (s.used && s.completing && same_peer(s.owner, peer)) return true;
    return false;
}

void Service::complete_later(Session& s) {
    s.completing = true;
    ++completing_;
    // The task reaches the service only through what it posts back to the
    // loop: at shut-down the writer may run it after the service is gone.
    struct Job {
        const Storage* storage;
        Writer* writer;
        SendReply send;
        int fd;
        uint64_t tag;
        sockaddr_in owner;
        char host[INET_ADDRSTRLEN];
        AckMessage reply;
    };
    auto job = std::make_shared<Job>();
    job->storage = &storage_;
    job->writer = writer_;
    job->send = send_reply_;
    job->fd = s.fd;
    job->tag = s.tag;
    job->owner = s.owner;
    std::memcpy(job->host, s.host, sizeof job->host);
    std::memcpy(job->reply.fileName, s.name, NAME_SIZE);
    job->reply.fileSize = s.size;
    writer_->run([this, job] {
        Job& j = *job;
        // A failed write left a hole: such a partial is never put in place.
        std::string error =
            j.writer->failed(j.tag)
                ? "an earlier write failed"
                : j.storage->complete(j.fd, {j.host, j.reply.fileName, j.reply.fileSize});
        close(j.fd);
        j.reply.offset = error.empty() ? j.reply.fileSize : -1;
        j.send(j.owner, j.reply);
        uint64_t tag = j.tag;
        j.writer->post([this, tag, error] { completed(tag, error); });
    });
}

void Service::completed(uint64_t tag, const std::string& error) {
    for (Session& s : sessions_) {
        if (!s.used || !s.completing || s.tag != tag) continue;
        if (error.empty()) {
            log_completed(s);
        } else {
            log_.always("error: cannot complete%s: %s", upload_text(s.name, s.size).c_str(),
                        error.c_str());
            log_.event("closed %s%s at %d: completion failed", format_peer(s.owner).c_str(),
                       upload_text(s.name, s.size).c_str(), s.held);
        }
        // The task closed the descriptor.
        s = Session();
        --active_;
        --completing_;
        return;
    }
}

void Service::poll_writer() {
    if (writer_ == nullptr) return;
    for (const Writer::Failure& f : writer_->take_failures()) {
        for (Session& s : sessions_) {
            if (!s.used || s.tag != f.tag) continue;
            const char* why = f.error != 0 ? std::strerror(f.error) : "short write (disk full?)";
            log_.always("error: write failed%s at %lld: %s", upload_text(s.name, s.size).c_str(),
                        static_cast<long long>(f.offset + f.done), why);
            // The writes after the failed one were skipped: the partial holds
            // what came before it, and the upload resumes from there. One
            // being put in place is ended by its completion, which fails.
            s.held = static_cast<int32_t>(f.offset + f.done);
            if (!s.completing) close_session(s, false, "write failed");
            break;
        }
    }
    writer_->run_posted();
}

void Service::close_session(Session& s, bool flush, const char* why) {
    // Flushing on a clean close makes the partial survive a crash of the
    // machine too; it is not needed for the partial to be resumable.
    log_.event("closed %s%s at %d: %s", format_peer(s.owner).c_str(),
               upload_text(s.name, s.size).c_str(), s.held, why);
    release(s, flush);
}

void Service::release(Session& s, bool flush) {
    int fd = s.fd;
    if (writer_ != nullptr) {
        writer_->run([fd, flush] {
            if (flush) fdatasync(fd);
            close(fd);
        });
    } else {
        if (flush) fdatasync(fd);
        close(fd);
    }
    s = Session();
    --active_;
}

StoreKey Service::key_of(const Session& s) const { return {s.host, s.name, s.size}; }

Service::Session* Service::find(const DataMessage& m, const sockaddr_in& peer) {
    auto match = [&](const Session& s) {
        return s.used && s.size == m.fileSize && names_equal(s.name, m.fileName) &&
               (shared_names_ || s.owner.sin_addr.s_addr == peer.sin_addr.s_addr);
    };
    if (match(sessions_[last_])) return &sessions_[last_];
    for (size_t i = 0; i < sessions_.size(); ++i) {
        if (match(sessions_[i])) {
            last_ = i;
            return &sessions_[i];
        }
    }
    return nullptr;
}

Service::Session* Service::free_slot() {
    for (int pass = 0; pass < 2; ++pass) {
        for (Session& s : sessions_)
            if (!s.used) return &s;
        // Full: make room from sessions that have gone idle, if any, and
        // from those the writer has put in place meanwhile (after the drain
        // none is left being put in place).
        if (pass == 0) {
            close_idle();
            if (writer_ != nullptr) {
                writer_->drain();
                poll_writer();
            }
        }
    }
    // Still full. A request costs nothing to send, so refusing here would
    // let a flood of them from any ports lock every client out until they
    // idle away. A closed upload stays resumable from its partial, and its
    // client, if still sending, is picked up from the disk on its next chunk.
    Session* oldest = &sessions_[0];
    for (Session& s : sessions_)
        if (s.used_at < oldest->used_at) oldest = &s;
    close_session(*oldest, true, "too many uploads at once, closed the least recently active");
    return oldest;
}

void Service::touch(Session& s) {
    s.last_seen = now_ms_;
    s.used_at = ++served_;
}

void Service::close_idle() {
    for (Session& s : sessions_)
        if (s.used && !s.completing && now_ms_ - s.last_seen > limits_.idle_ms)
            close_session(s, true, "idle");
}

void Service::tick() {
    now_ms_ = clock_();
    close_idle();
    log_.flush_repeats();
}

void Service::close_all(const char* why) {
    // One being put in place is finished by the writer.
    for (Session& s : sessions_)
        if (s.used && !s.completing) close_session(s, true, why);
}

void Service::refuse(const sockaddr_in& peer, const DataMessage& m, const char* why) {
    std::string detail = upload_text(m.fileName, m.fileSize);
    if (m.dataLen != 0)
        detail += " chunk " + std::to_string(m.offset) + "+" + std::to_string(m.dataLen);
    log_.refusal("refused", peer, why, detail);
}

bool Service::holds(const struct stat& file) const {
    for (const Session& s : sessions_) {
        struct stat st;
        if (s.used && fstat(s.fd, &st) == 0 && st.st_dev == file.st_dev && st.st_ino == file.st_ino)
            return true;
    }
    return false;
}

bool Service::has_room(const DataMessage& m, const sockaddr_in& peer) {
    // A resumed upload needs only what its partial lacks.
    HostText host(peer, shared_names_);
    Partial partial;
    storage_.open_partial({host.text, m.fileName, m.fileSize}, false, partial);
    if (partial.fd >= 0) close(partial.fd);
    int64_t needed = static_cast<int64_t>(m.fileSize) - partial.held;
    // Uploads that run at once each passed this test alone; without their
    // share they could together outgrow the disk.
    int64_t others = 0;
    for (const Session& s : sessions_)
        if (s.used) others += static_cast<int64_t>(s.size) - s.held;
    int64_t free = storage_.free_bytes();
    if (fits(free, needed + others, limits_.min_free)) return true;
    log_.refusal("refused", peer, "not enough free space",
                 upload_text(m.fileName, m.fileSize) + " (needs " + std::to_string(needed) +
                     " bytes, uploads under way " + std::to_string(others) + ", free " +
                     std::to_string(free) + ", kept free " + std::to_string(limits_.min_free) +
                     ")");
    return false;
}

}  // namespace receiver
