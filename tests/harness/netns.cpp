#include "tests/harness/netns.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace harness {
namespace {

std::string errno_text(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

bool write_file(const char* path, const char* text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t len = static_cast<ssize_t>(std::strlen(text));
    bool ok = write(fd, text, static_cast<size_t>(len)) == len;
    close(fd);
    return ok;
}

std::string bring_loopback_up() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno_text("socket");
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    std::string err;
    if (ioctl(fd, SIOCGIFFLAGS, &ifr) < 0) {
        err = errno_text("SIOCGIFFLAGS lo");
    } else {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
        if (ioctl(fd, SIOCSIFFLAGS, &ifr) < 0) err = errno_text("SIOCSIFFLAGS lo");
    }
    close(fd);
    return err;
}

}  // namespace

std::string enter_private_loopback() {
    if (unshare(CLONE_NEWNET) != 0) {
        // Not privileged: a user namespace in which we are root grants it.
        uid_t uid = getuid();
        gid_t gid = getgid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return errno_text("unshare");
        char map[64];
        write_file("/proc/self/setgroups", "deny");
        std::snprintf(map, sizeof map, "0 %u 1\n", static_cast<unsigned>(uid));
        if (!write_file("/proc/self/uid_map", map)) return errno_text("uid_map");
        std::snprintf(map, sizeof map, "0 %u 1\n", static_cast<unsigned>(gid));
        if (!write_file("/proc/self/gid_map", map)) return errno_text("gid_map");
    }
    return bring_loopback_up();
}

}  // namespace harness
