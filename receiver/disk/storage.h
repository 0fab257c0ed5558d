// Where uploads are kept on disk: completed files as DIR/HOST/NAME and
// partials as DIR/.partial/HOST/SIZE/NAME, HOST being the machine's dotted
// IPv4 address (left out, with its level, when names are shared).
//
// It promises: nothing is created or written outside DIR (every file is
// reached through a descriptor of DIR, no link followed; names are plain,
// HOST digits and dots); a partial's length is the count of bytes held; a
// stored file is only ever replaced by a whole one, flushed and renamed.
//
// Every call that can fail returns true when done, else false with a
// message in *err naming what failed and why; what a call finds comes back
// through its parameters.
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
// True, with `size` set, when `name` is a size folder exactly as the
// receiver writes it, the size's decimal digits ("%d" of a size, which is
// never negative). Any other spelling ("007", "+7") is a folder the
// receiver never opens, so its files are no upload's: neither counted
// against a machine's partials nor shown.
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
// bytes it holds from the start, and the file it is. `elsewhere` when
// another open of the file (another receiver's, or another of this one)
// holds its write lock: then it must not be written through `fd`.
struct Partial {
    int fd = -1;
    int32_t held = 0;
    FileId id;
    bool elsewhere = false;
};

// What the disk holds of a partial a session writes, looked at before an
// answer relies on what the session remembers of it.
struct PartialOnDisk {
    bool linked = false;  // the file still has a name somewhere
    // The partial's name leads to this file (when asked for: else taken as
    // true); false too when there is no file of that name.
    bool named = false;
    int64_t length = 0;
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
    bool open(const std::string& dir, std::string* err);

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
    // `create` is set. Leaves out.fd at -1, and succeeds, when `create` is
    // clear and there is no partial. Takes the file's write lock (an
    // open-file-description lock: it goes with the last close of out.fd,
    // and shared file systems such as NFSv4 honour it across hosts); when
    // another open holds it, out.elsewhere is set and the file is left as
    // it is. A partial longer than key.size, which only outside meddling
    // can make, is cut to key.size.
    bool open_partial(const StoreKey& key, bool create, Partial& out, std::string* err);

    // Looks at the partial of `key` open as `fd` (one fstat) and at what
    // its name leads to now (one lookup); with `fd` -1, at its name alone
    // (out.linked and out.named then tell whether there is a file of that
    // name). False when the descriptor cannot be looked at.
    bool look_at_partial(int fd, const StoreKey& key, PartialOnDisk& out, std::string* err) const;

    // Starts writing bytes [from, from + len) of the partial `fd` to disk
    // without waiting for them, so that the flush that completes the upload
    // finds little left to do. Only a hint: a failure shows in that flush.
    void start_writeback(int fd, int64_t from, int64_t len) const;

    // Makes the partial (whose descriptor is `fd`) the completed file of
    // `key`: flushes it, renames it into place and flushes the folders.
    // Renames nothing, and fails, when the partial's name no longer leads to
    // the file open as `fd` (another file was put in its place). Once the
    // rename is done the upload is stored and the call succeeds: a later
    // failure (flushing the folders) goes to *warning when given, else is
    // dropped; *warning is cleared on entry. Does not close `fd` and leaves
    // the partial's folders in place (see tidy_partial_folders). Safe to
    // call on another thread than the other calls.
    bool complete(int fd, const StoreKey& key, std::string* warning, std::string* err);

    // Removes the partial of `key` (its descriptor may stay open); leaves
    // its folders in place (see tidy_partial_folders). Succeeds when there
    // is none.
    bool discard(const StoreKey& key, std::string* err);

    // Removes the size folder of `key`, then its machine's folder, where
    // empty. Racing the creation of a partial in them would lose that
    // partial, so it is called on the thread that creates partials, never
    // from complete() or discard().
    void tidy_partial_folders(const StoreKey& key);

    // Leaves at most `keep` partials of the machine `host` ("" when names
    // are shared), so that one machine's names cannot fill the disk's
    // folders: called before a partial is made, with keep = bound - 1. The
    // least recently written go first (then by path), being the least
    // likely to be resumed, and with them the size folders they emptied.
    // `held` (may be empty) is given each file's lstat and spares the files
    // of uploads under way: their names may have been replaced, their
    // FileId has not. Only regular files in size folders (size_of_folder)
    // are counted and removed; nothing is followed. Appends each removal to
    // `removed` as ".partial/HOST/SIZE/NAME", as found on disk (escape
    // before logging). A failure to list or remove does not stop the trim:
    // false then, with the first one in *err.
    bool trim_partials(const char* host, int keep,
                       const std::function<bool(const struct stat&)>& held,
                       std::vector<std::string>& removed, std::string* err);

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
    // Opens (creating when asked) the folder of `key`'s partials of its
    // size into `fd`; leaves `fd` at -1, and succeeds, when it is missing
    // and `create` is clear.
    bool open_size_folder(const StoreKey& key, bool create, int& fd, std::string* err) const;

    std::string path_;
    int dir_fd_ = -1;
    int partial_fd_ = -1;
};

}  // namespace receiver

#endif  // RECEIVER_DISK_STORAGE_H
