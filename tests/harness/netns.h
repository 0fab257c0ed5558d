// A private loopback for end-to-end tests.
//
// Every test process moves itself into a network namespace of its own, so the
// fixed address the client talks to (127.0.0.1:9000) belongs to that test
// alone and tests can run in parallel without touching the host's ports.
#ifndef TESTS_HARNESS_NETNS_H
#define TESTS_HARNESS_NETNS_H

#include <cstdint>
#include <string>
#include <vector>

namespace harness {

// Moves the calling process into a new network namespace (through a new user
// namespace when not privileged) and brings its loopback up. Must run before
// the process starts any thread. Returns "" on success, else why it failed.
std::string enter_private_loopback();

// Takes this namespace's loopback down (or brings it up again); "" on
// success, else why not. With it down nothing on 127.0.0.1 is reachable.
std::string set_loopback(bool up);

// Runs `ip args...` on the test's network, as an administrator changes
// its addresses; "" on success, else why not (no ip program, or what it
// said).
std::string ip_command(const std::vector<std::string>& args);

// From now on, of the datagrams this namespace sends to UDP `port`, the
// first `pass` leave and the `drop` after them are refused on the way out,
// as a local firewall refuses them: send() fails with EPERM. Counts assume
// the client's records (4364 bytes each). Returns "" once the rule is in
// place, else why not (no nft program, no netfilter in this kernel).
std::string refuse_outgoing_datagrams(int port, int pass, int drop);

// A second host beside the test's own: a network namespace of its own,
// joined to the test's by a veth pair, the test's end with address `local`
// and the host's with `peer` (both on one /24 network), its loopback up.
// Programs started from within on_host() run on that host, and so do all
// they start (wine's wineserver, for one). Gone with the object and the
// last process on it.
class PeerHost {
public:
    PeerHost() = default;
    PeerHost(const PeerHost&) = delete;
    PeerHost& operator=(const PeerHost&) = delete;
    ~PeerHost();

    // Makes the host and the link; "" once both are up, else why not (no
    // ip program, no veth in this kernel, not allowed here).
    std::string open(const std::string& local, const std::string& peer);

    // Calls `fn` with the calling thread on the host, and returns what it
    // returns; the thread is back on the test's own network after it.
    template <class F>
    auto on_host(F&& fn) -> decltype(fn()) {
        struct Back {
            PeerHost* host;
            ~Back() { host->enter(host->own_); }
        } back{this};
        enter(peer_);
        return fn();
    }

private:
    void enter(int ns);

    int own_ = -1;   // the test's network namespace
    int peer_ = -1;  // the host's
};

// Gives the calling process (and what it starts) a /run of its own: an empty
// folder in a private mount namespace, in which a test can play the
// service manager's or the journal's sockets, and where a program finds
// none of the machine's. Must run before the process starts any thread.
// Returns "" on success, else why it failed.
std::string enter_private_run();

// A small file system of the test's own: tmpfs in a private mount
// namespace, which ends with the test's process (and what it starts sees
// it too). Must be opened before the process starts any thread.
class SmallDisk {
public:
    SmallDisk() = default;
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    ~SmallDisk();
    // Mounts tmpfs with `options` (its size, "size=8m", perhaps its inodes,
    // "nr_inodes=100") on the existing folder `path`; "" on success, else
    // why not.
    std::string mount_at(const std::string& path, const std::string& options);

private:
    std::string path_;
};

// The reason recorded by the test main when the namespace could not be made,
// or "" when tests run in a private namespace.
const std::string& netns_failure();

}  // namespace harness

// Skips the current test, with the reason, where no private loopback exists.
#define REQUIRE_PRIVATE_LOOPBACK()                                                      \
    do {                                                                                \
        if (!::harness::netns_failure().empty())                                        \
            GTEST_SKIP() << "no private network namespace on this machine ("            \
                         << ::harness::netns_failure() << "); end-to-end test skipped"; \
    } while (0)

#endif  // TESTS_HARNESS_NETNS_H
