// Where uploads are kept on disk: completed files as DIR/HOST/NAME and
// partials as DIR/.partial/HOST/SIZE/NAME, HOST being the machine's dotted
// IPv4 address (left out, with its level, when names are shared).
//
// It promises: nothing is created or written outside DIR (every file is
// reached through a descriptor of DIR, no link followed; names are plain,
// HOST digits and dots); a partial's length is the count of bytes held; a
// stored file is only ever replaced by a whole one, flushed and renamed.
//
// Every call that can fail returns "" on success, else a message naming what
// failed and why; what a call finds comes back through its parameters.
#ifndef RECEIVER_DISK_STORAGE_H
#define RECEIVER_DISK_STORAGE_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "receiver/disk/space.h"

namespace receiver {

// The folder inside DIR that holds the partials. No upload may bear its
// name, or completing it would collide with the folder.
constexpr const char PARTIAL_DIR[] = ".partial";

// Names one upload on disk.
struct StoreKey {
    const char* host;  // the client's dotted IPv4 address, "" when names are shared
    const char* name;  // a plain file name
    int32_t size;
};

// The names the layout gives its folders, for the receiver and for what
// reads the storage folder beside it (the status view):
// The size folder of a partial of `size` bytes: its decimal digits.
std::string size_folder_name(int32_t size);
// True, with `size` set, when `name` is exactly as size_folder_name writes
// it: one of the receiver's size folders.
bool size_of_folder(const char* name, int32_t& size);
// True, with `addr` set (network order), when `name` is a machine's folder:
// a dotted IPv4 address exactly as the receiver writes it.
bool host_of_folder(const char* name, uint32_t& addr);

// Which file a descriptor or a name leads to. Two names that a case-folding
// file system takes as one lead to one file, so an upload under way is known
// by this rather than by its name.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;

    static FileId of(const struct stat& st) { return {st.st_dev, st.st_ino}; }
    bool operator==(const FileId& o) const { return dev == o.dev && ino == o.ino; }
    bool operator!=(const FileId& o) const { return !(*this == o); }
    bool operator<(const FileId& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

// An open partial: a read-write descriptor (-1 when there is none), the
// bytes it holds from the start, and the file it is.
struct Partial {
    int fd = -1;
    int32_t held = 0;
    FileId id;
};

class Storage {
public:
    // Entries trim_partials reads at most, folders and files together: far
    // above any per-machine bound, so it is only reached when something
    // other than the receiver filled the folder, and a scan stays short.
    static constexpr int MAX_TRIM_ENTRIES = 4096;

    Storage() = default;
    ~Storage();
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

    // Creates DIR (with its parents) and its partial folder when missing and
    // checks that a file can be made there.
    std::string open(const std::string& dir);

    // What is stored under `key`'s name for its machine, whatever its
    // size: one look serves a request's every question.
    struct Stored {
        // The machine's folder of completed files is there (DIR, always,
        // when names are shared).
        bool folder = false;
        int64_t size = -1;  // of the stored file, a regular file, not a link; -1: none
    };
    Stored look_stored(const StoreKey& key) const;

    // The completed files stored for the machine `host` ("" when names are
    // shared: those in DIR), regular files only, counted up to `most`.
    int count_stored(const char* host, int most) const;

    // True when the completed file of `key` holds exactly `len` bytes of
    // `data` at `offset`.
    bool complete_holds(const StoreKey& key, int32_t offset, const char* data, size_t len) const;

    // Opens the partial of `key`, creating it (and its folders) when
    // `create` is set. Leaves out.fd at -1, with "" returned, when `create`
    // is clear and there is no partial. A partial longer than key.size,
    // which only outside meddling can make, is cut to key.size.
    std::string open_partial(const StoreKey& key, bool create, Partial& out) const;

    // Starts writing bytes [from, from + len) of the partial `fd` to disk
    // without waiting for them, so that the flush that completes the upload
    // finds little left to do. Only a hint: a failure shows in that flush.
    void start_writeback(int fd, int64_t from, int64_t len) const;

    // Makes the partial (whose descriptor is `fd`) the completed file of
    // `key`: flushes it, renames it into place and flushes the folders.
    // Renames nothing, and fails, when the partial's name no longer leads to
    // the file open as `fd` (another file was put in its place). Once the
    // rename is done the upload is stored and "" is returned: a later
    // failure (flushing the folders) goes to *after_rename when given, else
    // is dropped; *after_rename is cleared on entry. Does not close `fd` and
    // leaves the partial's folders in place (see tidy_partial_folders).
    // Safe to call on another thread than the other calls.
    std::string complete(int fd, const StoreKey& key, std::string* after_rename = nullptr) const;

    // Removes the partial of `key` (its descriptor may stay open); leaves
    // its folders in place (see tidy_partial_folders).
    std::string discard(const StoreKey& key) const;

    // Removes the size folder of `key`, then its machine's folder, where
    // empty. Racing the creation of a partial in them would lose that
    // partial, so it is called on the thread that creates partials, never
    // from complete() or discard().
    void tidy_partial_folders(const StoreKey& key) const;

    // Keeps at most `keep` partials for the machine `host` ("" when names
    // are shared): while more regular files lie in its size folders, removes
    // the least recently written one (then the first by path) for which
    // `held` (may be empty) is false, and any size folder left empty.
    // `held` is given each file's lstat, so uploads under way can be spared
    // by FileId. What is removed is appended to `removed` as
    // ".partial/HOST/SIZE/NAME" (names as found on disk: escape before
    // logging). Links and other non-regular entries are neither followed,
    // counted nor removed; folders not named like a size are passed over.
    // Looks at no more than MAX_TRIM_ENTRIES entries in all and bounds what
    // it saw. Called before a partial is created, with keep = bound - 1.
    // Returns the first failure to open or remove, having carried on.
    std::string trim_partials(const char* host, int keep,
                              const std::function<bool(const struct stat&)>& held,
                              std::vector<std::string>& removed) const;

    // The folder that holds the completed files of `key`'s machine, for logs.
    std::string folder_of(const StoreKey& key) const;

    // Bytes and inodes still free to the receiver on DIR's file system (see
    // space.h).
    Room free_room() const;

    const std::string& path() const { return path_; }

private:
    // Opens the completed file of `key` for reading, refusing a link; -1
    // when there is none, with `folder` (when given) telling whether the
    // machine's folder is there.
    int open_complete(const StoreKey& key, bool* folder = nullptr) const;
    // Opens (creating when asked) the folder of `key`'s partials of its size.
    std::string open_size_folder(const StoreKey& key, bool create, int& fd) const;

    std::string path_;
    int dir_fd_ = -1;
    int partial_fd_ = -1;
};

}  // namespace receiver

#endif  // RECEIVER_DISK_STORAGE_H
