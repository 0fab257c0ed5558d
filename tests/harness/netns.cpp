#include "tests/harness/netns.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/harness/process.h"

namespace harness {
namespace {

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool write_file(const char* path, const char* text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t len = static_cast<ssize_t>(std::strlen(text));
    bool ok = write(fd, text, static_cast<size_t>(len)) == len;
    close(fd);
    return ok;
}

std::string change_loopback(bool up) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno_text("socket");
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    std::string err;
    if (ioctl(fd, SIOCGIFFLAGS, &ifr) < 0) {
        err = errno_text("SIOCGIFFLAGS lo");
    } else {
        if (up)
            ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
        else
            ifr.ifr_flags = static_cast<short>(ifr.ifr_flags & ~IFF_UP);
        if (ioctl(fd, SIOCSIFFLAGS, &ifr) < 0) err = errno_text("SIOCSIFFLAGS lo");
    }
    // A loopback taken down keeps its address and with it the local routes;
    // setting the address to 0.0.0.0 removes it, and bringing the loopback up
    // again gives it back 127.0.0.1.
    if (err.empty() && !up) {
        ifreq addr{};
        std::strncpy(addr.ifr_name, "lo", IFNAMSIZ - 1);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        std::memcpy(&addr.ifr_addr, &any, sizeof any);
        if (ioctl(fd, SIOCSIFADDR, &addr) < 0) err = errno_text("SIOCSIFADDR lo");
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
    return change_loopback(true);
}

std::string set_loopback(bool up) { return change_loopback(up); }

namespace {

std::string ip_program() {
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (access(p, X_OK) == 0) return p;
    return "";
}

// Runs `ip args...`; "" on success, else what it said.
std::string run_ip(const std::string& ip, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {ip};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = run_program(argv, "/");
    if (r.status == 0) return "";
    std::string cmd = "ip";
    for (const std::string& a : args) cmd += " " + a;
    return cmd + " failed (status " + std::to_string(r.status) + "): " + r.err;
}

}  // namespace

std::string ip_command(const std::vector<std::string>& args) {
    std::string ip = ip_program();
    if (ip.empty()) return "no ip program (package iproute2)";
    return run_ip(ip, args);
}

PeerHost::~PeerHost() {
    if (own_ >= 0) close(own_);
    if (peer_ >= 0) close(peer_);
}

void PeerHost::enter(int ns) {
    // Only this thread moves; it was on the test's network, which its own_
    // descriptor keeps, and both namespaces are this user namespace's.
    if (setns(ns, CLONE_NEWNET) != 0) {
        std::perror("setns");
        std::abort();
    }
}

std::string PeerHost::open(const std::string& local, const std::string& peer) {
    std::string ip = ip_program();
    if (ip.empty()) return "no ip program (package iproute2)";
    own_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (own_ < 0) return errno_text("open /proc/thread-self/ns/net");
    if (unshare(CLONE_NEWNET) != 0) return errno_text("unshare (the second host)");
    peer_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    std::string err =
        peer_ < 0 ? errno_text("open the second host's namespace") : change_loopback(true);
    enter(own_);
    if (!err.empty()) return err;

    // ip opens the host's namespace by this process's descriptor of it.
    const std::string there = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(peer_);
    const std::string here_dev = "veth-local", there_dev = "veth-peer";
    err = run_ip(
        ip, {"link", "add", here_dev, "type", "veth", "peer", "name", there_dev, "netns", there});
    if (err.empty()) err = run_ip(ip, {"addr", "add", local + "/24", "dev", here_dev});
    if (err.empty()) err = run_ip(ip, {"link", "set", here_dev, "up"});
    if (err.empty())
        err = on_host([&] {
            std::string e = run_ip(ip, {"addr", "add", peer + "/24", "dev", there_dev});
            if (e.empty()) e = run_ip(ip, {"link", "set", there_dev, "up"});
            return e;
        });
    return err;
}

std::string enter_private_run() {
    if (unshare(CLONE_NEWNS) != 0) return errno_text("unshare mount namespace");
    // Nothing mounted here may reach the machine's own mounts.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return errno_text("make mounts private");
    if (mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
        return errno_text("mount tmpfs on /run");
    return "";
}

std::string SmallDisk::mount_at(const std::string& path, const std::string& options) {
    if (unshare(CLONE_NEWNS) != 0) return errno_text("unshare mount namespace");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return errno_text("make mounts private");
    const std::string all = options + ",mode=0700";
    if (mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, all.c_str()) != 0)
        return errno_text("mount tmpfs");
    path_ = path;
    return "";
}

SmallDisk::~SmallDisk() {
    if (!path_.empty()) umount2(path_.c_str(), MNT_DETACH);
}

std::string refuse_outgoing_datagrams(int port, int pass, int drop) {
    std::string nft;
    for (const char* p : {"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft"})
        if (access(p, X_OK) == 0) nft = p;
    if (nft.empty()) return "no nft program (package nftables)";
    // What the output hook sees of one record: IPv4 and UDP headers and the
    // 4364 bytes. A quota rule matches until its count is used up, so one
    // lets `pass` records through and the next refuses `drop` of the rest.
    const long long packet = 20 + 8 + 4364;
    const std::string dport = "udp dport " + std::to_string(port);
    // A call replaces the rules of the one before, quotas and all.
    std::string rules =
        "add table ip upload_test; flush table ip upload_test; "
        "add chain ip upload_test out { type filter hook output priority 0; }; ";
    if (pass > 0)
        rules += "add rule ip upload_test out " + dport + " quota until " +
                 std::to_string(pass * packet) + " bytes accept; ";
    rules += "add rule ip upload_test out " + dport + " quota until " +
             std::to_string(drop * packet) + " bytes drop";
    RunResult r = run_program({nft, rules}, "/");
    if (r.status != 0) return "nft failed (status " + std::to_string(r.status) + "): " + r.err;
    return "";
}

}  // namespace harness
