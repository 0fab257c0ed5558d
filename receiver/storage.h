// Where uploads are kept on disk.
//
// Layout under the storage folder DIR:
//   DIR/NAME                   a completed upload
//   DIR/.partial/SIZE/NAME     an upload under way, or broken off, of a file
//                              of SIZE bytes (decimal); its length is the
//                              number of bytes held from the start
// A partial is keyed by name and size, so a receiver started afresh answers
// the resume question from the disk alone, and two uploads of one name with
// different sizes never share bytes. A finished partial is flushed and
// renamed over DIR/NAME, so DIR/NAME is only ever replaced by a whole file.
//
// Every file is reached through a descriptor of DIR with no symbolic link
// followed, and names are plain file names (see validate.h): nothing is
// created or written outside DIR.
#ifndef RECEIVER_STORAGE_H
#define RECEIVER_STORAGE_H

#include <cstdint>
#include <string>

namespace receiver {

class Storage {
public:
    Storage() = default;
    ~Storage();
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

    // Creates DIR (with its parents) and its partial folder when missing and
    // checks that a file can be made there. Returns "" on success, else a
    // message naming what failed and why.
    std::string open(const std::string& dir);

    // True when DIR/name is a regular file (not a link) of exactly `size`
    // bytes.
    bool has_complete(const char* name, int32_t size) const;

    // Opens the partial of (name, size), creating it when `create` is set.
    // On success returns a read-write descriptor and sets `held` to its
    // length (a partial longer than `size`, which only outside meddling can
    // make, is cut to `size`). Returns -1 with `error` set on failure, and
    // -1 with `error` empty when `create` is clear and there is no partial.
    int open_partial(const char* name, int32_t size, bool create, int32_t& held,
                     std::string& error) const;

    // Starts writing bytes [from, from + len) of the partial `fd` to disk
    // without waiting for them, so that the flush that completes the upload
    // finds little left to do. Only a hint: a failure shows in that flush.
    void start_writeback(int fd, int64_t from, int64_t len) const;

    // Makes the partial (whose descriptor is `fd`) the completed DIR/name:
    // flushes it, renames it into place and flushes DIR. Does not close
    // `fd`. Returns "" on success, else a message.
    std::string complete(int fd, const char* name, int32_t size) const;

    const std::string& path() const { return path_; }

private:
    std::string path_;
    int dir_fd_ = -1;
    int partial_fd_ = -1;
};

}  // namespace receiver

#endif  // RECEIVER_STORAGE_H
