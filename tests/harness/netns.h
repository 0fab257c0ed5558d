// A private loopback for end-to-end tests.
//
// Every test process moves itself into a network namespace of its own, so the
// fixed address the client talks to (127.0.0.1:9000) belongs to that test
// alone and tests can run in parallel without touching the host's ports.
#ifndef TESTS_HARNESS_NETNS_H
#define TESTS_HARNESS_NETNS_H

#include <string>

namespace harness {

// Moves the calling process into a new network namespace (through a new user
// namespace when not privileged) and brings its loopback up. Must run before
// the process starts any thread. Returns "" on success, else why it failed.
std::string enter_private_loopback();

// The reason recorded by the test main when the namespace could not be made,
// or "" when tests run in a private namespace.
const std::string& netns_failure();

}  // namespace harness

// Skips the current test, with the reason, where no private loopback exists.
#define REQUIRE_PRIVATE_LOOPBACK()                                                   \
    do {                                                                             \
        if (!::harness::netns_failure().empty())                                     \
            GTEST_SKIP() << "no private network namespace on this machine ("         \
                         << ::harness::netns_failure() << "); end-to-end test skipped"; \
    } while (0)

#endif  // TESTS_HARNESS_NETNS_H
