// A library preloaded into the receiver by tests (LD_PRELOAD) that holds
// every fsync and fdatasync back by SLOW_SYNC_MS milliseconds before doing
// it. A flush is when the receiver puts a completed file in place; slowed
// down, what arrives meanwhile is sure to arrive in that window instead of
// racing it. With SLOW_SYNC_FAIL_FOLDERS=1 an fsync of a folder fails with
// EIO instead, as a failing disk would after the rename it was to make
// durable.
#include <dlfcn.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>

namespace {

using SyncCall = int (*)(int);

void hold_back() {
    const char* ms = std::getenv("SLOW_SYNC_MS");
    long n = ms != nullptr ? std::strtol(ms, nullptr, 10) : 0;
    if (n <= 0) return;
    timespec left{n / 1000, (n % 1000) * 1000000L};
    // The caller's errno must not change for a call that then succeeds.
    int saved = errno;
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    errno = saved;
}

int forward(const char* name, int fd) {
    auto real = reinterpret_cast<SyncCall>(dlsym(RTLD_NEXT, name));
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return real(fd);
}

bool fails_folders() {
    const char* v = std::getenv("SLOW_SYNC_FAIL_FOLDERS");
    return v != nullptr && v[0] == '1';
}

}  // namespace

extern "C" int fsync(int fd) {
    hold_back();
    struct stat st;
    if (fails_folders() && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EIO;
        return -1;
    }
    return forward("fsync", fd);
}

extern "C" int fdatasync(int fd) {
    hold_back();
    return forward("fdatasync", fd);
}
