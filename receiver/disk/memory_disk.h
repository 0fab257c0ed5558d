// A disk in memory, for the tests of the service whose subject is not the
// disk: the layout's files kept as strings, every write done at once (but
// while held), no thread. Descriptors are real (of /dev/null), so that what
// checks a descriptor finds one, but nothing reaches them.
#ifndef RECEIVER_DISK_MEMORY_DISK_H
#define RECEIVER_DISK_MEMORY_DISK_H

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "receiver/disk/disk.h"

namespace receiver {

class MemoryDisk final : public Disk {
public:
    // What folder_of() names the storage folder.
    static constexpr const char* ROOT = "/memory";

    MemoryDisk() = default;
    // Gives back the descriptors left open.
    ~MemoryDisk() override;
    MemoryDisk(const MemoryDisk&) = delete;
    MemoryDisk& operator=(const MemoryDisk&) = delete;

    // For the tests: files by their place, `host` "" when names are shared.
    // The stored file's bytes, or null when there is none.
    const std::string* stored(const std::string& host, const std::string& name) const;
    void store(const std::string& host, const std::string& name, const std::string& bytes);
    void remove_stored(const std::string& host, const std::string& name);
    // A partial's bytes, or null.
    const std::string* partial(const std::string& host, int32_t size,
                               const std::string& name) const;
    void plant_partial(const std::string& host, int32_t size, const std::string& name,
                       const std::string& bytes);
    // What another host on a shared folder does to a partial: adds bytes
    // to it in place, moves it to its stored place (completed), removes it.
    void grow_partial(const std::string& host, int32_t size, const std::string& name,
                      const std::string& bytes);
    void complete_elsewhere(const std::string& host, int32_t size, const std::string& name);
    void remove_partial(const std::string& host, int32_t size, const std::string& name);
    // Every file as "HOST/NAME" or ".partial/HOST/SIZE/NAME", sorted.
    std::vector<std::string> files() const;
    // What free_room() tells.
    Room room{int64_t{1} << 40, int64_t{1} << 30};
    // While held, writes are queued as a writer's are, and so are the
    // closes and completions behind them; they are done, in order, when the
    // service waits for them (wait_written(), drain_writes(), drain()).
    void hold_writes(bool on) { holding_ = on; }
    // What is queued and not done.
    size_t queued() const { return held_.size(); }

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
    void tidy_partial_folders(const StoreKey&) override {}
    std::string folder_of(const StoreKey& key) override;
    Room free_room() override { return room; }

    bool holds(int fd, int32_t offset, const char* data, size_t len) override;
    bool writes_behind() const override { return holding_ || !held_.empty(); }
    void queue_write(int fd, int64_t offset, const char* data, size_t count, uint64_t tag) override;
    bool write_now(int fd, int64_t offset, const char* data, size_t count, size_t* done,
                   std::string* err) override;
    void close(int fd) override;
    void close_after_writes(int fd) override;
    void flush_and_close(int fd) override { close_after_writes(fd); }
    void complete(int fd, const StoreKey& key, uint64_t tag, Completed done) override;

    // Nothing is queued but while held, and no write fails.
    void drain() override { wait_written(mark()); }
    void drain_writes() override { wait_written(mark()); }
    std::vector<Writer::Failure> take_failures() override { return {}; }
    bool has_failures() const override { return false; }
    bool idle() const override { return held_.empty(); }
    uint64_t mark() const override { return done_ + held_.size(); }
    bool written(uint64_t mark) const override { return done_ >= mark; }
    void wait_written(uint64_t mark) override;
    bool any_failed() const override { return false; }
    bool failed(uint64_t) override { return false; }
    void forget_failed(const std::function<bool(uint64_t tag)>&) override {}
    // Runs the completions' outcomes, oldest first.
    void run_posted() override;

private:
    struct File {
        std::string bytes;
        FileId id;
        uint64_t written = 0;  // when last written, by the count of writes
    };
    using FilePtr = std::shared_ptr<File>;
    FilePtr new_file();
    // Does `job` now, or queues it while held or behind what is queued.
    void in_turn(std::function<void()> job);
    void complete_now(int fd, const StoreKey& key, const Completed& done);
    File* open_file(int fd);
    // Whether the file has a name, stored or partial.
    bool linked(const File* f) const;

    std::map<std::string, FilePtr> stored_;    // by "HOST/NAME"
    std::set<std::string> host_folders_;       // the machines' folders of stored files
    std::map<std::string, FilePtr> partials_;  // by "HOST/SIZE/NAME"
    std::map<int, FilePtr> open_;              // a discarded partial stays open
    std::vector<std::function<void()>> posted_;
    bool holding_ = false;
    std::deque<std::function<void()>> held_;
    uint64_t done_ = 0;  // of the jobs held, those done
    uint64_t next_ino_ = 1;
    uint64_t writes_ = 0;
};

}  // namespace receiver

#endif  // RECEIVER_DISK_MEMORY_DISK_H
