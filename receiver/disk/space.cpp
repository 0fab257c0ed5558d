#include "receiver/disk/space.h"

#include <sys/statvfs.h>

namespace receiver {
namespace {

int64_t clamped(unsigned long long n) {
    return n > static_cast<unsigned long long>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(n);
}

}  // namespace

Room free_room(int fd) {
    Room room;
    struct statvfs st;
    if (fstatvfs(fd, &st) != 0) return room;
    room.bytes = clamped(static_cast<unsigned long long>(st.f_bavail) * st.f_frsize);
    // No inode total: the file system makes them as it needs them.
    if (st.f_files != 0) room.inodes = clamped(st.f_favail);
    return room;
}

bool fits(int64_t free, int64_t needed, int64_t reserve) {
    if (free < 0) return true;
    if (needed <= 0) return true;
    // Both are well below 2^62 (a needed count is below 2^31, a reserve is
    // bounded by its option), so the sum cannot overflow.
    return needed + reserve <= free;
}

}  // namespace receiver
