// The receiver's disk: the storage folder, and a loop's writer for the
// work that goes off the loop.
#ifndef RECEIVER_DISK_DISK_ON_WRITER_H
#define RECEIVER_DISK_DISK_ON_WRITER_H

#include <atomic>
#include <memory>

#include "receiver/disk/disk.h"
#include "receiver/disk/storage.h"
#include "receiver/disk/writer.h"
#include "receiver/disk/mailbox.h"

namespace receiver {

class DiskOnWriter final : public Disk {
public:
    // All three must outlive it; what the writer's tasks hand back to the
    // loop goes through `mailbox`.
    DiskOnWriter(Storage& storage, Writer& writer, Mailbox& mailbox)
        : storage_(storage), writer_(writer), mailbox_(mailbox) {}

    Storage::Stored look_stored(const StoreKey& key) override;
    int count_stored(const char* host, int most) override;
    bool stored_holds(const StoreKey& key, int32_t offset, const char* data, size_t len) override;
    bool open_partial(const StoreKey& key, bool create, Partial* out, std::string* err) override;
    bool look_at_partial(int fd, const StoreKey& key, PartialOnDisk* out,
                         std::string* err) override;
    bool trim_partials(const char* host, int keep,
                       const std::function<bool(const struct stat&)>& held,
                       std::vector<std::string>* removed, std::string* err) override;
    bool discard(const StoreKey& key, std::string* err) override;
    void tidy_partial_folders(const StoreKey& key) override;
    std::string folder_of(const StoreKey& key) override;
    Room free_room() override;

    bool holds(int fd, int32_t offset, const char* data, size_t len) override;
    bool writes_behind() const override;
    void queue_write(int fd, int64_t offset, const char* data, size_t count, uint64_t tag) override;
    bool write_now(int fd, int64_t offset, const char* data, size_t count, size_t* done,
                   std::string* err) override;
    void close(int fd) override;
    void close_after_writes(int fd) override;
    void flush_and_close(int fd) override;
    void complete(int fd, const StoreKey& key, uint64_t tag, Completed done) override;

    void drain() override { writer_.drain(); }
    void drain_writes() override { writer_.drain_writes(); }
    std::vector<Writer::Failure> take_failures() override { return writer_.take_failures(); }
    bool has_failures() const override { return writer_.has_failures(); }
    bool idle() const override { return writer_.idle(); }
    uint64_t mark() const override { return writer_.mark(); }
    bool written(uint64_t mark) const override { return writer_.written(mark); }
    void wait_written(uint64_t mark) override { writer_.wait_written(mark); }
    bool any_failed() const override { return writer_.any_failed(); }
    bool failed(uint64_t tag) override { return writer_.failed(tag); }
    void forget_failed(const std::function<bool(uint64_t tag)>& ended) override {
        writer_.forget_failed(ended);
    }
    void run_posted() override { mailbox_.run_posted(); }

private:
    Storage& storage_;
    Writer& writer_;
    Mailbox& mailbox_;
    // Descriptors given back to be flushed and closed whose task has not
    // run yet: each still holds its partial's lock. Shared with the tasks,
    // which may outlive this.
    std::shared_ptr<std::atomic<int>> closing_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace receiver

#endif  // RECEIVER_DISK_DISK_ON_WRITER_H
