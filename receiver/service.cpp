#include "receiver/service.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "receiver/validate.h"

namespace receiver {
namespace {

// Each time this many more bytes of an upload are written they are sent to
// disk in the background. Without it the kernel leaves them in memory until
// the flush that completes the upload, which then waits for all of them at
// once; with it that flush waits for the last few MiB only.
constexpr int32_t WRITEBACK_BYTES = 4 << 20;

using net::same_peer;

// " "NAME" size S", the part of a log line that names an upload.
std::string upload_text(const char (&name)[NAME_SIZE], int32_t size) {
    return " " + escape_name(name) + " size " + std::to_string(size);
}

}  // namespace

Service::Service(const Storage& storage, Log& log, const Limits& limits)
    : storage_(storage), log_(log), limits_(limits),
      sessions_(static_cast<size_t>(limits.max_uploads > 0 ? limits.max_uploads : 1)) {}

Service::~Service() { close_all("receiver stopped"); }

bool Service::handle(const DataMessage& m, size_t len, const sockaddr_in& peer,
                     AckMessage& reply) {
    write_pending();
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
    }
    return true;
}

int32_t Service::on_request(const DataMessage& m, const sockaddr_in& peer) {
    Session* s = find(m);
    if (s != nullptr) {
        // A client run again after an interruption comes from a new port;
        // it must not be locked out by its own earlier run.
        if (!same_peer(s->owner, peer)) {
            log_.event("taken over%s at %d by %s from %s", upload_text(s->name, s->size).c_str(),
                       s->held, format_peer(peer).c_str(), format_peer(s->owner).c_str());
            s->owner = peer;
            // The completion line reports what the new owner sent.
            s->first_held = s->held;
            s->begun = std::chrono::steady_clock::now();
        }
        touch(*s);
        return s->held;
    }
    if (storage_.has_complete(m.fileName, m.fileSize)) {
        log_.event("already complete %s%s", format_peer(peer).c_str(),
                   upload_text(m.fileName, m.fileSize).c_str());
        return m.fileSize;
    }
    int32_t reply = -1;
    begin(m, peer, true, reply);
    return reply;
}

int32_t Service::on_chunk(const DataMessage& m, const sockaddr_in& peer) {
    Session* s = find(m);
    if (s == nullptr) {
        // A retransmitted last chunk whose completing reply was lost.
        if (storage_.has_complete(m.fileName, m.fileSize)) return m.fileSize;
        // The receiver was restarted, or the session idled out, while the
        // client went on: carry on from the partial on disk, if any.
        int32_t reply = -1;
        s = begin(m, peer, false, reply);
        if (s == nullptr) return reply;
    } else if (!same_peer(s->owner, peer)) {
        refuse(peer, m, "upload taken over by another client");
        return -1;
    }
    touch(*s);
    int32_t end_pos = m.offset + m.dataLen;  // checked: no overflow, within fileSize
    // Beyond the held bytes (a gap), or wholly held already (a duplicate):
    // nothing is written and the reply tells what is held.
    if (m.offset > s->held || end_pos <= s->held) return s->held;
    // Only the bytes not yet held are written; a chunk that overlaps the
    // held bytes leaves them as they are.
    const char* from = m.data + (s->held - m.offset);
    size_t count = static_cast<size_t>(end_pos - s->held);
    if (write_behind_ && end_pos < s->size) {
        std::memcpy(pending_data_, from, count);
        pending_ = s;
        pending_len_ = count;
        s->held = end_pos;
        return s->held;
    }
    if (!put(*s, from, count)) return -1;
    if (s->held < s->size) return s->held;
    int32_t size = s->size;
    return finish(*s) ? size : -1;
}

bool Service::put(Session& s, const char* from, size_t count) {
    ssize_t done = pwrite(s.fd, from, count, s.written);
    if (done >= 0 && static_cast<size_t>(done) == count) {
        int32_t window = s.written / WRITEBACK_BYTES;
        s.written += static_cast<int32_t>(count);
        s.held = s.written;
        if (s.written / WRITEBACK_BYTES != window)
            storage_.start_writeback(s.fd, static_cast<int64_t>(window) * WRITEBACK_BYTES, WRITEBACK_BYTES);
        return true;
    }
    // Bytes that did reach the file are whole and in order, so the partial
    // stays a true prefix and the upload resumes after them.
    const char* why = done < 0 ? std::strerror(errno) : "short write (disk full?)";
    log_.always("error: write failed%s at %d: %s", upload_text(s.name, s.size).c_str(),
                s.written, why);
    if (done > 0) s.written += static_cast<int32_t>(done);
    s.held = s.written;
    end(s, false, "write failed");
    return false;
}

void Service::write_pending() {
    if (pending_ == nullptr) return;
    Session& s = *pending_;
    pending_ = nullptr;
    put(s, pending_data_, pending_len_);
}

Service::Session* Service::begin(const DataMessage& m, const sockaddr_in& peer,
                                 bool from_request, int32_t& reply) {
    reply = -1;
    int32_t held = 0;
    std::string error;
    // The partial first: a datagram that cannot begin an upload must not
    // close another one to make room.
    int fd = storage_.open_partial(m.fileName, m.fileSize, from_request, held, error);
    if (fd < 0) {
        if (error.empty())
            refuse(peer, m, "no upload of this file under way");
        else
            log_.always("error: cannot store%s for %s: %s",
                        upload_text(m.fileName, m.fileSize).c_str(), format_peer(peer).c_str(),
                        error.c_str());
        return nullptr;
    }
    Session* s = free_slot();
    s->used = true;
    std::memcpy(s->name, m.fileName, NAME_SIZE);
    s->size = m.fileSize;
    s->fd = fd;
    s->held = held;
    s->written = held;
    s->first_held = held;
    s->owner = peer;
    touch(*s);
    s->begun = std::chrono::steady_clock::now();
    ++active_;
    last_ = static_cast<size_t>(s - sessions_.data());
    log_.event("begun %s%s at %d%s", format_peer(peer).c_str(),
               upload_text(s->name, s->size).c_str(), held,
               from_request ? "" : " (a chunk without request: picked up from disk)");
    // Whole already: an empty file, or one broken off between its last
    // write and its rename.
    if (held == m.fileSize) {
        reply = finish(*s) ? m.fileSize : -1;
        return nullptr;
    }
    reply = held;
    return s;
}

bool Service::finish(Session& s) {
    std::string error = storage_.complete(s.fd, s.name, s.size);
    if (!error.empty()) {
        log_.always("error: cannot complete%s: %s", upload_text(s.name, s.size).c_str(),
                    error.c_str());
        end(s, false, "completion failed");
        return false;
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - s.begun).count();
    int64_t got = static_cast<int64_t>(s.size) - s.first_held;
    double rate = secs > 0 ? static_cast<double>(got) / (1024.0 * 1024.0) / secs : 0.0;
    log_.event("completed %s%s: %lld bytes received in %.2f s, %.2f MiB/s",
               format_peer(s.owner).c_str(), upload_text(s.name, s.size).c_str(),
               static_cast<long long>(got), secs, rate);
    close(s.fd);
    s = Session();
    --active_;
    return true;
}

void Service::end(Session& s, bool flush, const char* why) {
    // Flushing on a clean close makes the partial survive a crash of the
    // machine too; it is not needed for the partial to be resumable.
    if (flush) fdatasync(s.fd);
    close(s.fd);
    log_.event("closed %s%s at %d: %s", format_peer(s.owner).c_str(),
               upload_text(s.name, s.size).c_str(), s.held, why);
    s = Session();
    --active_;
}

Service::Session* Service::find(const DataMessage& m) {
    Session& hint = sessions_[last_];
    if (hint.used && hint.size == m.fileSize && names_equal(hint.name, m.fileName)) return &hint;
    for (size_t i = 0; i < sessions_.size(); ++i) {
        Session& s = sessions_[i];
        if (s.used && s.size == m.fileSize && names_equal(s.name, m.fileName)) {
            last_ = i;
            return &s;
        }
    }
    return nullptr;
}

Service::Session* Service::free_slot() {
    for (int pass = 0; pass < 2; ++pass) {
        for (Session& s : sessions_)
            if (!s.used) return &s;
        // Full: make room from sessions that have gone idle, if any.
        tick(now_ms_);
    }
    // Still full. A request costs nothing to send, so refusing here would
    // let a flood of them from any ports lock every client out until they
    // idle away. A closed upload stays resumable from its partial, and its
    // client, if still sending, is picked up from the disk on its next chunk.
    Session* oldest = &sessions_[0];
    for (Session& s : sessions_)
        if (s.used_at < oldest->used_at) oldest = &s;
    end(*oldest, true, "too many uploads at once, closed the least recently active");
    return oldest;
}

void Service::touch(Session& s) {
    s.last_seen = now_ms_;
    s.used_at = ++served_;
}

void Service::tick(int64_t now_ms) {
    write_pending();
    now_ms_ = now_ms;
    for (Session& s : sessions_)
        if (s.used && now_ms_ - s.last_seen > limits_.idle_ms) end(s, true, "idle");
    log_.flush_repeats();
}

void Service::close_all(const char* why) {
    write_pending();
    for (Session& s : sessions_)
        if (s.used) end(s, true, why);
}

void Service::refuse(const sockaddr_in& peer, const DataMessage& m, const char* why) {
    std::string detail = upload_text(m.fileName, m.fileSize);
    if (m.dataLen != 0)
        detail += " chunk " + std::to_string(m.offset) + "+" + std::to_string(m.dataLen);
    log_.refusal("refused", peer, why, detail);
}

}  // namespace receiver
