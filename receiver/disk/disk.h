// What the service needs of the disk, and no more: the stored files and
// partials of storage.h, and the queue of writer.h that writes chunks and
// runs the flushes, renames and closes off the loop. The service decides;
// this carries out. The receiver's is DiskOnWriter (disk_on_writer.h); the
// tests of the service whose subject is not the disk use one in memory.
//
// A descriptor given out here (Partial::fd) is given back here too
// (close(), close_after_writes(), flush_and_close(), complete()), never
// closed by its holder.
//
// Calls are made on the loop's thread, but for the completion, whose
// outcome comes back through run_posted().
#ifndef RECEIVER_DISK_DISK_H
#define RECEIVER_DISK_DISK_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "receiver/disk/space.h"
#include "receiver/disk/storage.h"
#include "receiver/disk/writer.h"

namespace receiver {

class Disk {
public:
    virtual ~Disk() = default;

    // The files: see Storage for each.
    virtual Storage::Stored look_stored(const StoreKey& key) = 0;
    virtual int count_stored(const char* host, int most) = 0;
    // True when the stored file of `key` holds exactly `len` bytes of
    // `data` at `offset`.
    virtual bool stored_holds(const StoreKey& key, int32_t offset, const char* data,
                              size_t len) = 0;
    // Opens the partial of `key` (out->fd -1, and true, when `create` is
    // clear and there is none).
    virtual bool open_partial(const StoreKey& key, bool create, Partial* out, std::string* err) = 0;
    // What the disk holds of the partial of `key` open as `fd` (by its
    // name alone when -1): see Storage::look_at_partial.
    virtual bool look_at_partial(int fd, const StoreKey& key, PartialOnDisk* out,
                                 std::string* err) = 0;
    // Keeps at most `keep` partials of `host`, sparing those `held` names;
    // what it removed is appended to `removed`. False on the first failure,
    // having carried on.
    virtual bool trim_partials(const char* host, int keep,
                               const std::function<bool(const struct stat&)>& held,
                               std::vector<std::string>* removed, std::string* err) = 0;
    virtual bool discard(const StoreKey& key, std::string* err) = 0;
    virtual void tidy_partial_folders(const StoreKey& key) = 0;
    // The folder of `key`'s machine, for logs.
    virtual std::string folder_of(const StoreKey& key) = 0;
    virtual Room free_room() = 0;

    // A partial's bytes. True when the `len` bytes at `offset` of `fd` are
    // those of `data`; a partial that cannot be read back holds nothing.
    virtual bool holds(int fd, int32_t offset, const char* data, size_t len) = 0;
    // Whether a write now would go behind others (queue_write()) rather
    // than be done at once (write_now()), which keeps writes in order.
    virtual bool writes_behind() const = 0;
    // Queues `count` bytes for `offset` of `fd`; a failure comes back
    // through take_failures(), named by `tag`.
    virtual void queue_write(int fd, int64_t offset, const char* data, size_t count,
                             uint64_t tag) = 0;
    // Writes `count` bytes at `offset` of `fd` now. False, with the bytes
    // that did reach the file in *done, on failure.
    virtual bool write_now(int fd, int64_t offset, const char* data, size_t count, size_t* done,
                           std::string* err) = 0;
    // Gives a descriptor back at once, with nothing queued for it.
    virtual void close(int fd) = 0;
    // Gives `fd` back once the writes queued before are done.
    virtual void close_after_writes(int fd) = 0;
    // Flushes `fd` and gives it back, behind the writes and tasks queued.
    virtual void flush_and_close(int fd) = 0;
    // What complete() hands back: whether the upload is stored, else why
    // not in `err`; what failed once it was stored (the folders' flush) in
    // `warning`, "" if nothing.
    using Completed =
        std::function<void(bool stored, const std::string& err, const std::string& warning)>;
    // Puts the partial `fd` of `key` in place (refused when a write of
    // `tag` failed), behind everything queued, gives `fd` back and has
    // `done` run by run_posted().
    virtual void complete(int fd, const StoreKey& key, uint64_t tag, Completed done) = 0;

    // The queue, by the Writer's names: see writer.h.
    virtual void drain() = 0;
    virtual void drain_writes() = 0;
    virtual std::vector<Writer::Failure> take_failures() = 0;
    virtual bool has_failures() const = 0;
    virtual bool idle() const = 0;
    virtual uint64_t mark() const = 0;
    virtual bool written(uint64_t mark) const = 0;
    virtual void wait_written(uint64_t mark) = 0;
    virtual bool any_failed() const = 0;
    virtual bool failed(uint64_t tag) = 0;
    virtual void forget_failed(const std::function<bool(uint64_t tag)>& ended) = 0;
    virtual void run_posted() = 0;
};

}  // namespace receiver

#endif  // RECEIVER_DISK_DISK_H
