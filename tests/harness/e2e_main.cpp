// Test main for end-to-end tests: enters a private loopback before gtest (or
// anything else) starts a thread, then runs the tests.
#include <gtest/gtest.h>

#include "tests/harness/netns.h"

namespace harness {
namespace {
std::string& failure_slot() {
    static std::string reason;
    return reason;
}
}  // namespace

const std::string& netns_failure() { return failure_slot(); }

}  // namespace harness

int main(int argc, char** argv) {
    // Listing tests must not need a namespace.
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]).rfind("--gtest_list_tests", 0) == 0) listing = true;
    if (!listing) {
        harness::failure_slot() = harness::enter_private_loopback();
        if (harness::failure_slot().empty() == false)
            std::fprintf(stderr, "note: %s\n", harness::failure_slot().c_str());
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
