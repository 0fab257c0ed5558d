// Room on the storage file system: an upload that cannot fit is refused at
// its request, rather than acknowledged chunk by chunk until a write fails.
#ifndef RECEIVER_SPACE_H
#define RECEIVER_SPACE_H

#include <cstdint>

namespace receiver {

// Bytes an unprivileged writer may still fill on the file system that holds
// the file or folder open as `fd` (fstatvfs), or -1 when that cannot be
// told.
int64_t free_bytes(int fd);

// Whether `needed` more bytes fit into `free` while `reserve` bytes stay
// free. A free figure that is unknown (negative) refuses nothing: the write
// that fails, if any, is still caught.
bool fits(int64_t free, int64_t needed, int64_t reserve);

}  // namespace receiver

#endif  // RECEIVER_SPACE_H
