// A library preloaded into the receiver by tests (LD_PRELOAD) that holds
// every fsync and fdatasync back by SLOW_SYNC_MS milliseconds before doing
// it. A flush is when the receiver puts a completed file in place; slowed
// down, what arrives meanwhile is sure to arrive in that window instead of
// racing it. With SLOW_SYNC_FAIL_FOLDERS=1 an fsync of a folder fails with
// EIO instead, as a failing disk would after the rename it was to make
// durable. With SLOW_SEND_MS every sendto is held back that long: the
// receiver's loop sends its replies itself, so the loop stands still for
// that time, as a loop stuck on a hung disk would.
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>

namespace {

using SyncCall = int (*)(int);

void hold_back(const char* variable = "SLOW_SYNC_MS") {
    const char* ms = std::getenv(variable);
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

extern "C" ssize_t sendto(int fd, const void* buf, size_t len, int flags, const sockaddr* to,
                          socklen_t to_len) {
    hold_back("SLOW_SEND_MS");
    using SendCall = ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t);
    auto real = reinterpret_cast<SendCall>(dlsym(RTLD_NEXT, "sendto"));
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return real(fd, buf, len, flags, to, to_len);
}
