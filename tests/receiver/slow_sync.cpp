// A library preloaded into the receiver by tests (LD_PRELOAD) that holds
// every fsync and fdatasync back by SLOW_SYNC_MS milliseconds before doing
// it. A flush is when the receiver puts a completed file in place; slowed
// down, what arrives meanwhile is sure to arrive in that window instead of
// racing it. With SLOW_SYNC_FAIL_FOLDERS=1 an fsync of a folder fails with
// EIO instead, as a failing disk would after the rename it was to make
// durable. With SLOW_SEND_MS every reply (sendmsg) is held back that long: the
// receiver's loop sends its replies itself, so the loop stands still for
// that time, as a loop stuck on a hung disk would.
//
// With SLOW_SYNC_RECORD naming a file, every flush, rename and reply is
// also written there, one line each, in the order the receiver made them,
// whichever thread made them:
//   fsync PATH, fdatasync PATH  once the flush of the file or folder at PATH
//                               (its name when the call was made) is done
//   rename FROM TO              once the name FROM is TO
//   reply OFFSET                before a reply carrying OFFSET leaves
// so that a test can tell whether a file's own data was flushed before its
// name was put in place and before the client was told so. A flush of the
// folder alone makes the name durable, not the data it names.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "protocol/messages.h"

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

template <typename Call>
Call real(const char* name) {
    return reinterpret_cast<Call>(dlsym(RTLD_NEXT, name));
}

int forward(const char* name, int fd) {
    auto call = real<SyncCall>(name);
    if (call == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return call(fd);
}

bool fails_folders() {
    const char* v = std::getenv("SLOW_SYNC_FAIL_FOLDERS");
    return v != nullptr && v[0] == '1';
}

bool recording() {
    const char* path = std::getenv("SLOW_SYNC_RECORD");
    return path != nullptr && *path != '\0';
}

// Appends `line` to the record in one write, so that lines of two threads
// never mix. The caller's errno is kept.
void record(const char* line) {
    int saved = errno;
    int fd = open(std::getenv("SLOW_SYNC_RECORD"), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ssize_t ignored = write(fd, line, std::strlen(line));
        (void)ignored;
        close(fd);
    }
    errno = saved;
}

// The path that `name` under the folder `dir` (or AT_FDCWD) means now, or
// with no name the path of the descriptor `dir` itself; "?" where it cannot
// be told or does not fit.
void path_of(int dir, const char* name, char (&out)[PATH_MAX]) {
    char link[64];
    char folder[PATH_MAX] = "?";
    if (dir == AT_FDCWD && name != nullptr) {
        if (getcwd(folder, sizeof folder) == nullptr) std::strcpy(folder, "?");
    } else {
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
        ssize_t n = readlink(link, folder, sizeof folder - 1);
        folder[n > 0 ? n : 1] = '\0';
    }
    int len;
    if (name == nullptr)
        len = std::snprintf(out, sizeof out, "%s", folder);
    else if (name[0] == '/')
        len = std::snprintf(out, sizeof out, "%s", name);
    else
        len = std::snprintf(out, sizeof out, "%s/%s", folder, name);
    if (len < 0 || len >= static_cast<int>(sizeof out)) std::strcpy(out, "?");
}

// Flushes `fd` with the real `name` and records it once done.
int flush(const char* name, int fd) {
    char path[PATH_MAX] = "";
    if (recording()) path_of(fd, nullptr, path);
    int r = forward(name, fd);
    if (r == 0 && recording()) {
        char line[PATH_MAX + 32];
        std::snprintf(line, sizeof line, "%s %s\n", name, path);
        record(line);
    }
    return r;
}

}  // namespace

extern "C" int fsync(int fd) {
    hold_back();
    struct stat st;
    if (fails_folders() && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EIO;
        return -1;
    }
    return flush("fsync", fd);
}

extern "C" int fdatasync(int fd) {
    hold_back();
    return flush("fdatasync", fd);
}

extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    using RenameCall = int (*)(int, const char*, int, const char*);
    auto call = real<RenameCall>("renameat");
    if (call == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    char from_path[PATH_MAX] = "", to_path[PATH_MAX] = "";
    if (recording()) {
        path_of(from_dir, from, from_path);
        path_of(to_dir, to, to_path);
    }
    int r = call(from_dir, from, to_dir, to);
    if (r == 0 && recording()) {
        char line[2 * PATH_MAX + 16];
        std::snprintf(line, sizeof line, "rename %s %s\n", from_path, to_path);
        record(line);
    }
    return r;
}

// The same call with the working folder on both sides, recorded alike.
extern "C" int rename(const char* from, const char* to) {
    return renameat(AT_FDCWD, from, AT_FDCWD, to);
}

// The receiver's replies leave by sendmsg; the service manager's messages
// (a local socket) go as they are.
extern "C" ssize_t sendmsg(int fd, const msghdr* m, int flags) {
    using SendCall = ssize_t (*)(int, const msghdr*, int);
    auto call = real<SendCall>("sendmsg");
    if (call == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    const bool reply = m->msg_namelen >= sizeof(sa_family_t) && m->msg_name != nullptr &&
                       static_cast<const sockaddr*>(m->msg_name)->sa_family == AF_INET;
    if (!reply) return call(fd, m, flags);
    hold_back("SLOW_SEND_MS");
    if (recording() && m->msg_iovlen == 1 && m->msg_iov[0].iov_len == sizeof(AckMessage)) {
        AckMessage ack;
        std::memcpy(&ack, m->msg_iov[0].iov_base, sizeof ack);
        char line[32];
        std::snprintf(line, sizeof line, "reply %d\n", static_cast<int>(ack.offset));
        record(line);
    }
    return call(fd, m, flags);
}
