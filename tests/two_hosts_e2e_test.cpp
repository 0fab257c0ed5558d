// The real client and the real receiver on two hosts: the test's own network
// namespace is the receiver's host, a second one joined to it by a veth pair
// the client's, and the client is the one built for the receiver's address.
// That address is either the host's own on the link or a second one beside
// it, as a virtual address that moves between hosts would be.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "tests/harness/netns.h"
#include "tests/harness/process.h"
#include "tests/support/bytes.h"
#include "tests/support/client_lines.h"
#include "tests/support/files.h"

#ifndef LAN_RECEIVER
#error "LAN_RECEIVER must name the receiver host's address"
#endif
#ifndef LAN_CLIENT
#error "LAN_CLIENT must name the client host's address"
#endif

namespace {

using ::testing::HasSubstr;

namespace lines = support::lines;

// Another address on LAN_RECEIVER's /24, neither it nor LAN_CLIENT.
std::string sibling_of_receiver() {
    const std::string net(LAN_RECEIVER);
    const std::string prefix = net.substr(0, net.rfind('.') + 1);
    for (int last = 200;; ++last) {
        const std::string a = prefix + std::to_string(last);
        if (a != LAN_RECEIVER && a != LAN_CLIENT) return a;
    }
}

// Runs `ip` with `args` on the calling thread's network; "" on success,
// else why not.
std::string run_ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv;
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (argv.empty() && access(p, X_OK) == 0) argv.push_back(p);
    if (argv.empty()) return "no ip program (package iproute2)";
    argv.insert(argv.end(), args.begin(), args.end());
    harness::RunResult r = harness::run_program(argv, "/");
    return r.status == 0 ? "" : "ip: " + r.err;
}

TEST(TwoHosts, ClientBuiltForTheReceiversAddressUploadsAcrossTheLink) {
    REQUIRE_PRIVATE_LOOPBACK();
    harness::PeerHost client_host;
    const std::string why = client_host.open(LAN_RECEIVER, LAN_CLIENT);
    if (!why.empty())
        GTEST_SKIP() << "no second host joined by a veth pair (" << why << "); skipped";

    support::TempDir store, work;
    // Over 1 MiB, so that fragments of the 4364-byte datagrams cross the
    // link's 1500-byte MTU by the hundred.
    const std::string file = support::pattern_bytes(1024 * 1024 + 17, 9);
    support::write_file(work.file("test.avi"), file);

    harness::BackgroundProcess receiver;
    ASSERT_TRUE(harness::start_receiver_at(receiver, LAN_RECEIVER, store.path())) << receiver.err();

    auto run_client = [&] {
        return client_host.on_host([&] {
            return harness::run_program({harness::program("uploader_lan_test")}, work.path());
        });
    };
    harness::RunResult first = run_client();
    EXPECT_EQ(0, first.status) << first.out << first.err;
    EXPECT_THAT(first.out, HasSubstr(lines::done(static_cast<int32_t>(file.size())))) << first.out;
    // The receiver knows the client by the address it came from.
    EXPECT_TRUE(support::same_bytes(
        support::read_file(store.file(std::string(LAN_CLIENT) + "/test.avi")), file));

    harness::RunResult again = run_client();
    EXPECT_EQ(lines::ALREADY_HELD, again.out);
    EXPECT_EQ(1, again.status);
}

// A receiver bound to every address of a host with two serves a client of
// either: the client built for the second one (the host's own address on
// the link is another) takes replies from that address alone, as its
// connected socket does, and completes.
TEST(TwoHosts, ReceiverBoundToEveryAddressAnswersFromTheOneTheClientSentTo) {
    REQUIRE_PRIVATE_LOOPBACK();
    harness::PeerHost client_host;
    const std::string why = client_host.open(sibling_of_receiver(), LAN_CLIENT);
    if (!why.empty())
        GTEST_SKIP() << "no second host joined by a veth pair (" << why << "); skipped";
    // Not the link's: the kernel would answer from the link's own address.
    ASSERT_EQ("", run_ip({"addr", "add", std::string(LAN_RECEIVER) + "/32", "dev", "lo"}));

    support::TempDir store, work;
    const std::string file = support::pattern_bytes(256 * 1024 + 5, 4);
    support::write_file(work.file("test.avi"), file);

    harness::BackgroundProcess receiver;
    ASSERT_TRUE(harness::start_receiver_at(receiver, "0.0.0.0", store.path())) << receiver.err();

    harness::RunResult run = client_host.on_host(
        [&] { return harness::run_program({harness::program("uploader_lan_test")}, work.path()); });
    EXPECT_EQ(0, run.status) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr(lines::done(static_cast<int32_t>(file.size())))) << run.out;
    EXPECT_TRUE(support::same_bytes(
        support::read_file(store.file(std::string(LAN_CLIENT) + "/test.avi")), file));
}

}  // namespace
