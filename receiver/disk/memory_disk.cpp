/*
 * Keeps files as shared records in two maps by path, stored and partial, with a third map from
 * descriptor to record, so that a file stays usable through its descriptor after its name is gone.
 * Queued writes, deferred closes and completions pass through in_turn(), which runs them on the
 * spot or lines them up until wait_written() gets to them. A completion moves the record from the
 * partial map to the stored one, but its callback waits for run_posted().
 */
#include "receiver/disk/memory_disk.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace receiver {
namespace {

std::string stored_path(const std::string& host, const std::string& name) {
    return host.empty() ? name : host + "/" + name;
}

std::string partial_path(const std::string& host, int32_t size, const std::string& name) {
    std::string at = std::to_string(size) + "/" + name;
    return host.empty() ? at : host + "/" + at;
}

// The host part of a partial's place, "" when names are shared.
std::string host_of_partial(const std::string& path) {
    // The number of slashes tells the two forms apart: "h/100/a" has two and gives "h", "100/a"
    // has one and gives "". This relies on hosts and names without a slash.
    size_t slashes = static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
    return slashes == 2 ? path.substr(0, path.find('/')) : "";
}

bool bytes_at(const std::string& bytes, int64_t offset, const char* data, size_t len) {
    // A negative offset is refused before the cast, which would make it huge. Of 10 bytes, offset
    // 6 with 4 more fits (6 + 4 = 10), with 5 it does not.
    return offset >= 0 && static_cast<size_t>(offset) + len <= bytes.size() &&
           std::memcmp(bytes.data() + offset, data, len) == 0;
}

}  // namespace

MemoryDisk::~MemoryDisk() {
    // The system's close, not the member: that one erases from the map this loop is walking.
    for (const auto& f : open_) ::close(f.first);
}

const std::string* MemoryDisk::stored(const std::string& host, const std::string& name) const {
    auto it = stored_.find(stored_path(host, name));
    return it == stored_.end() ? nullptr : &it->second->bytes;
}

void MemoryDisk::store(const std::string& host, const std::string& name, const std::string& bytes) {
    FilePtr f = new_file();
    f->bytes = bytes;
    // A new record takes the place of an older one, so a descriptor open on the older file keeps
    // its bytes.
    stored_[stored_path(host, name)] = f;
    host_folders_.insert(host);
}

void MemoryDisk::remove_stored(const std::string& host, const std::string& name) {
    stored_.erase(stored_path(host, name));
}

const std::string* MemoryDisk::partial(const std::string& host, int32_t size,
                                       const std::string& name) const {
    auto it = partials_.find(partial_path(host, size, name));
    return it == partials_.end() ? nullptr : &it->second->bytes;
}

void MemoryDisk::plant_partial(const std::string& host, int32_t size, const std::string& name,
                               const std::string& bytes) {
    FilePtr f = new_file();
    f->bytes = bytes;
    f->written = ++writes_;
    partials_[partial_path(host, size, name)] = f;
}

void MemoryDisk::grow_partial(const std::string& host, int32_t size, const std::string& name,
                              const std::string& bytes) {
    // The partial must exist, or at() throws. The record is changed in place, so descriptors open
    // on it see the added bytes.
    File& f = *partials_.at(partial_path(host, size, name));
    f.bytes += bytes;
    f.written = ++writes_;
}

void MemoryDisk::complete_elsewhere(const std::string& host, int32_t size,
                                    const std::string& name) {
    auto it = partials_.find(partial_path(host, size, name));
    // The same record changes maps: look_at_partial() on a descriptor open on it still reports it
    // linked, but no longer named.
    stored_[stored_path(host, name)] = it->second;
    host_folders_.insert(host);
    partials_.erase(it);
}

void MemoryDisk::remove_partial(const std::string& host, int32_t size, const std::string& name) {
    partials_.erase(partial_path(host, size, name));
}

bool MemoryDisk::linked(const File* f) const {
    for (const auto& p : partials_)
        if (p.second.get() == f) return true;
    for (const auto& p : stored_)
        if (p.second.get() == f) return true;
    return false;
}

std::vector<std::string> MemoryDisk::files() const {
    std::vector<std::string> out;
    for (const auto& f : stored_) out.push_back(f.first);
    for (const auto& f : partials_) out.push_back(".partial/" + f.first);
    std::sort(out.begin(), out.end());
    return out;
}

MemoryDisk::FilePtr MemoryDisk::new_file() {
    auto f = std::make_shared<File>();
    f->id.dev = 1;
    // Numbers only count up, so a file planted again at an old path has a different identity.
    f->id.ino = static_cast<ino_t>(next_ino_++);
    return f;
}

MemoryDisk::File* MemoryDisk::open_file(int fd) {
    auto it = open_.find(fd);
    return it == open_.end() ? nullptr : it->second.get();
}

Storage::Stored MemoryDisk::look_stored(const StoreKey& key) {
    Storage::Stored s;
    // The shared folder is there from the start. A host's folder appears with its first stored
    // file and stays when that file is removed.
    s.folder = *key.host == '\0' || host_folders_.count(key.host) != 0;
    if (const std::string* bytes = stored(key.host, key.name))
        s.size = static_cast<int64_t>(bytes->size());
    return s;
}

int MemoryDisk::count_stored(const char* host, int most) {
    int n = 0;
    for (const auto& f : stored_) {
        size_t slash = f.first.find('/');
        std::string of = slash == std::string::npos ? "" : f.first.substr(0, slash);
        // The count stops at `most`: five files with a limit of 3 give 3.
        if (of == host && n < most) ++n;
    }
    return n;
}

bool MemoryDisk::stored_holds(const StoreKey& key, int32_t offset, const char* data, size_t len) {
    const std::string* bytes = stored(key.host, key.name);
    return bytes != nullptr && bytes_at(*bytes, offset, data, len);
}

bool MemoryDisk::open_partial(const StoreKey& key, bool create, Partial* out, std::string* err) {
    const std::string at = partial_path(key.host, key.size, key.name);
    auto it = partials_.find(at);
    if (it == partials_.end()) {
        *out = Partial();
        // Finding nothing is a success when nothing was to be created; `out` then holds its
        // default values.
        if (!create) return true;
        it = partials_.emplace(at, new_file()).first;
    }
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *err = std::string("open /dev/null: ") + std::strerror(errno);
        return false;
    }
    File& f = *it->second;
    // A partial longer than its announced size is cut: 130 bytes under a size of 100 become 100.
    // The length then also fits the int32_t below.
    if (f.bytes.size() > static_cast<size_t>(key.size)) f.bytes.resize(key.size);
    open_[fd] = it->second;
    out->fd = fd;
    out->held = static_cast<int32_t>(f.bytes.size());
    out->id = f.id;
    return true;
}

bool MemoryDisk::look_at_partial(int fd, const StoreKey& key, PartialOnDisk* out,
                                 std::string* err) {
    *out = PartialOnDisk();
    auto named = partials_.find(partial_path(key.host, key.size, key.name));
    const File* by_name = named == partials_.end() ? nullptr : named->second.get();
    // With a descriptor the answer is about the open file, and the name is only compared with it;
    // without one, it is about whatever bears the name.
    const File* f = fd >= 0 ? open_file(fd) : by_name;
    if (fd >= 0 && f == nullptr) {
        *err = "not an open partial";
        return false;
    }
    if (f == nullptr) return true;
    out->linked = linked(f);
    out->named = by_name == f;
    out->length = static_cast<int64_t>(f->bytes.size());
    out->id = f->id;
    return true;
}

bool MemoryDisk::trim_partials(const char* host, int keep,
                               const std::function<bool(const struct stat&)>& held,
                               std::vector<std::string>* removed, std::string*) {
    // Each round counts the host's partials and removes at most one, the least recently written.
    // Held files count but are not chosen: with keep 2 and a (written 1, held), b (2) and c (3), b
    // goes, and the next round counts 2 and ends. When only held ones are left it ends too, even
    // above `keep`.
    for (;;) {
        int count = 0;
        auto oldest = partials_.end();
        for (auto it = partials_.begin(); it != partials_.end(); ++it) {
            if (host_of_partial(it->first) != host) continue;
            ++count;
            struct stat st {};
            st.st_dev = it->second->id.dev;
            st.st_ino = it->second->id.ino;
            if (held && held(st)) continue;
            if (oldest == partials_.end() || it->second->written < oldest->second->written)
                oldest = it;
        }
        if (count <= keep || oldest == partials_.end()) return true;
        removed->push_back(".partial/" + oldest->first);
        partials_.erase(oldest);
    }
}

bool MemoryDisk::discard(const StoreKey& key, std::string*) {
    partials_.erase(partial_path(key.host, key.size, key.name));
    return true;
}

std::string MemoryDisk::folder_of(const StoreKey& key) {
    return *key.host ? std::string(ROOT) + "/" + key.host : ROOT;
}

bool MemoryDisk::holds(int fd, int32_t offset, const char* data, size_t len) {
    File* f = open_file(fd);
    return f != nullptr && bytes_at(f->bytes, offset, data, len);
}

void MemoryDisk::in_turn(std::function<void()> job) {
    // Jobs still queued after holding ends make new ones wait as well, or a close could overtake
    // the write before it.
    if (holding_ || !held_.empty())
        held_.push_back(std::move(job));
    else
        job();
}

void MemoryDisk::wait_written(uint64_t mark) {
    // With 2 jobs done and 3 queued, mark() gave 5: those three run here, and jobs queued after
    // that mark stay.
    while (done_ < mark && !held_.empty()) {
        std::function<void()> job = std::move(held_.front());
        // Removed and counted before it runs, so mark() gives the same figure during the job as
        // before it.
        held_.pop_front();
        ++done_;
        job();
    }
}

void MemoryDisk::queue_write(int fd, int64_t offset, const char* data, size_t count, uint64_t) {
    // The job owns a copy of the bytes, since it may run long after this call has returned.
    in_turn([this, fd, offset, bytes = std::string(data, count)] {
        size_t done = 0;
        std::string err;
        write_now(fd, offset, bytes.data(), bytes.size(), &done, &err);
    });
}

void MemoryDisk::close_after_writes(int fd) {
    in_turn([this, fd] { close(fd); });
}

bool MemoryDisk::write_now(int fd, int64_t offset, const char* data, size_t count, size_t* done,
                           std::string* err) {
    File* f = open_file(fd);
    if (f == nullptr || offset < 0) {
        *done = 0;
        *err = "not an open partial";
        return false;
    }
    const size_t end = static_cast<size_t>(offset) + count;
    // A write beyond the end leaves zero bytes in the gap: 4 bytes at offset 10 of a 6-byte file
    // make it 14 long, with 6 to 9 zero.
    if (f->bytes.size() < end) f->bytes.resize(end);
    std::memcpy(&f->bytes[static_cast<size_t>(offset)], data, count);
    f->written = ++writes_;
    *done = count;
    return true;
}

void MemoryDisk::close(int fd) {
    // A descriptor not in the map is left alone: its number may by now belong to another open
    // file.
    if (open_.erase(fd) != 0) ::close(fd);
}

void MemoryDisk::complete(int fd, const StoreKey& key, uint64_t, Completed done) {
    // The key only points at its strings, so the job keeps copies and builds a new key from them
    // when it runs.
    in_turn([this, fd, host = std::string(key.host), name = std::string(key.name), size = key.size,
             done = std::move(done)] {
        complete_now(fd, {host.c_str(), name.c_str(), size}, done);
    });
}

void MemoryDisk::complete_now(int fd, const StoreKey& key, const Completed& done) {
    const std::string at = partial_path(key.host, key.size, key.name);
    auto it = partials_.find(at);
    File* f = open_file(fd);
    bool stored = false;
    std::string err;
    // The name must still lead to the very record open as `fd`; one removed or replaced in the
    // meantime is not stored.
    if (f == nullptr || it == partials_.end() || it->second.get() != f) {
        err = "the partial was replaced by another file";
    } else {
        stored_[stored_path(key.host, key.name)] = it->second;
        host_folders_.insert(key.host);
        partials_.erase(it);
        stored = true;
    }
    close(fd);
    // Posted even when the move was done at once, so the callback does not run inside the caller's
    // complete().
    posted_.push_back([done, stored, err] { done(stored, err, ""); });
}

void MemoryDisk::run_posted() {
    std::vector<std::function<void()>> now;
    // Callbacks may complete further files; those outcomes go to the emptied list and run at the
    // next call.
    now.swap(posted_);
    for (auto& f : now) f();
}

}  // namespace receiver
