#include "receiver/space.h"

#include <sys/statvfs.h>

namespace receiver {

int64_t free_bytes(int fd) {
    struct statvfs st;
    if (fstatvfs(fd, &st) != 0) return -1;
    unsigned long long bytes = static_cast<unsigned long long>(st.f_bavail) * st.f_frsize;
    return bytes > static_cast<unsigned long long>(INT64_MAX) ? INT64_MAX
                                                              : static_cast<int64_t>(bytes);
}

bool fits(int64_t free, int64_t needed, int64_t reserve) {
    if (free < 0) return true;
    if (needed <= 0) return true;
    // Both are well below 2^62 (a needed count is below 2^31, a reserve is
    // bounded by its option), so the sum cannot overflow.
    return needed + reserve <= free;
}

}  // namespace receiver
