#include "receiver/disk/disk_on_writer.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

namespace receiver {
namespace {

// The writer's key for the tasks that put files in place under one name:
// a hash of the machine and the name, so that two uploads of a name (of
// any size: they are stored as one file) are renamed in the order they
// completed, while other names' flushes go side by side. Letters count
// without their case, as a file system that folds case takes two such
// names for one file; elsewhere this only keeps two names in order that
// need not be. Never 0, the key of tasks kept in no order.
uint64_t order_of(const char* host, const char* name) {
    uint64_t h = 14695981039346656037ull;  // FNV-1a
    auto mix = [&h](const char* s) {
        for (; *s; ++s) {
            unsigned char c = static_cast<unsigned char>(*s);
            if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
            h = (h ^ c) * 1099511628211ull;
        }
        h = (h ^ 0xff) * 1099511628211ull;  // ends the field: "a"+"bc" is not "ab"+"c"
    };
    mix(host);
    mix(name);
    return h != 0 ? h : 1;
}

}  // namespace

Storage::Stored DiskOnWriter::look_stored(const StoreKey& key) { return storage_.look_stored(key); }

int DiskOnWriter::count_stored(const char* host, int most) {
    return storage_.count_stored(host, most);
}

bool DiskOnWriter::stored_holds(const StoreKey& key, int32_t offset, const char* data, size_t len) {
    return storage_.complete_holds(key, offset, data, len);
}

bool DiskOnWriter::open_partial(const StoreKey& key, bool create, Partial* out, std::string* err) {
    // The lock may be held by a descriptor of this receiver given back a
    // moment ago whose close is still queued: only once it is done does a
    // lock held tell of another writer. Rare (an upload closed and asked
    // for again at once); when nothing of ours is queued the answer stands
    // at once, so that a file another receiver holds costs no wait. What
    // is queued is asked before the lock is tried: a close that ends
    // between the two would otherwise pass for another receiver's lock.
    const bool flushing = closing_->load() > 0;
    const bool writing = !writer_.written(writer_.mark());
    if (!storage_.open_partial(key, create, *out, err)) return false;
    if (!out->elsewhere) return true;
    if (!flushing && !writing) return true;
    ::close(out->fd);
    if (flushing)
        writer_.drain();
    else
        writer_.drain_writes();
    return storage_.open_partial(key, create, *out, err);
}

bool DiskOnWriter::look_at_partial(int fd, const StoreKey& key, PartialOnDisk* out,
                                   std::string* err) {
    return storage_.look_at_partial(fd, key, *out, err);
}

bool DiskOnWriter::trim_partials(const char* host, int keep,
                                 const std::function<bool(const struct stat&)>& held,
                                 std::vector<std::string>* removed, std::string* err) {
    return storage_.trim_partials(host, keep, held, *removed, err);
}

bool DiskOnWriter::discard(const StoreKey& key, std::string* err) {
    return storage_.discard(key, err);
}

void DiskOnWriter::tidy_partial_folders(const StoreKey& key) { storage_.tidy_partial_folders(key); }

std::string DiskOnWriter::folder_of(const StoreKey& key) { return storage_.folder_of(key); }

Room DiskOnWriter::free_room() { return storage_.free_room(); }

bool DiskOnWriter::holds(int fd, int32_t offset, const char* data, size_t len) {
    char buf[CHUNK_SIZE];
    if (len > sizeof buf) return false;
    ssize_t got = pread(fd, buf, len, offset);
    return got == static_cast<ssize_t>(len) && std::memcmp(buf, data, len) == 0;
}

bool DiskOnWriter::writes_behind() const {
    // While chunks come slowly the loop has the time to write them itself,
    // which spares the writer's write thread a wake-up per chunk; it may once the
    // writer has done all that was queued, so that writes stay in order.
    return writer_.eager() || !writer_.idle();
}

void DiskOnWriter::queue_write(int fd, int64_t offset, const char* data, size_t count,
                               uint64_t tag) {
    // The writer starts the writeback of each window itself.
    writer_.write(fd, offset, data, count, tag);
}

bool DiskOnWriter::write_now(int fd, int64_t offset, const char* data, size_t count, size_t* done,
                             std::string* err) {
    ssize_t wrote = pwrite(fd, data, count, offset);
    if (wrote >= 0 && static_cast<size_t>(wrote) == count) {
        int64_t window = offset / WRITEBACK_BYTES;
        if ((offset + static_cast<int64_t>(count)) / WRITEBACK_BYTES != window)
            storage_.start_writeback(fd, window * WRITEBACK_BYTES, WRITEBACK_BYTES);
        *done = count;
        return true;
    }
    *err = wrote < 0 ? std::strerror(errno) : "short write (disk full?)";
    *done = wrote > 0 ? static_cast<size_t>(wrote) : 0;
    return false;
}

void DiskOnWriter::close(int fd) { ::close(fd); }

void DiskOnWriter::close_after_writes(int fd) { writer_.close_after_writes(fd); }

void DiskOnWriter::flush_and_close(int fd) {
    closing_->fetch_add(1);
    // In no order with other tasks: it moves no name.
    writer_.queue_task([fd, closing = closing_] {
        fdatasync(fd);
        ::close(fd);
        closing->fetch_sub(1);
    });
}

void DiskOnWriter::complete(int fd, const StoreKey& key, uint64_t tag, Completed done) {
    // The task reaches the caller only through what it posts back to the
    // loop, and holds no pointer to this: at shut-down the writer may run
    // it after both are gone.
    struct Job {
        Storage* storage;
        Writer* writer;
        Mailbox* mailbox;
        int fd;
        uint64_t tag;
        char host[INET_ADDRSTRLEN];
        char name[NAME_SIZE];
        int32_t size;
        Completed done;
    };
    auto job = std::make_shared<Job>();
    job->storage = &storage_;
    job->writer = &writer_;
    job->mailbox = &mailbox_;
    job->fd = fd;
    job->tag = tag;
    std::strncpy(job->host, key.host, sizeof job->host - 1);
    job->host[sizeof job->host - 1] = '\0';
    std::memcpy(job->name, key.name, NAME_SIZE);
    job->size = key.size;
    job->done = std::move(done);
    auto task = [job] {
        Job& j = *job;
        std::string after_rename;
        // A failed write left a hole: such a partial is never put in place.
        std::string error;
        bool stored = false;
        if (j.writer->failed(j.tag))
            error = "an earlier write failed";
        else
            stored = j.storage->complete(j.fd, {j.host, j.name, j.size}, &after_rename, &error);
        ::close(j.fd);
        j.mailbox->post_to_loop(
            [job, stored, error, after_rename] { job->done(stored, error, after_rename); });
    };
    writer_.queue_task(std::move(task), order_of(job->host, job->name));
}

}  // namespace receiver
