// Room on the storage file system: an upload that cannot fit is refused at
// its request, rather than acknowledged chunk by chunk until a write fails.
#ifndef RECEIVER_DISK_SPACE_H
#define RECEIVER_DISK_SPACE_H

#include <cstdint>

namespace receiver {

// What an unprivileged writer may still fill on a file system: bytes, and
// files (inodes), each -1 when it cannot be told. A file system that keeps
// no count of its inodes (some FUSE ones, btrfs) tells none.
struct Room {
    int64_t bytes = -1;
    int64_t inodes = -1;
};

// The room on the file system that holds the file or folder open as `fd`
// (one fstatvfs).
Room free_room(int fd);

// Whether `needed` more bytes (or inodes) fit into `free` while `reserve`
// stay free. A free figure that is unknown (negative) refuses nothing: the
// write that fails, if any, is still caught.
bool fits(int64_t free, int64_t needed, int64_t reserve);

}  // namespace receiver

#endif  // RECEIVER_DISK_SPACE_H
