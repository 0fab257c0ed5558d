// The real client and the real receiver on two hosts: the test's own network
// namespace is the receiver's host, a second one joined to it by a veth pair
// the client's, and the client is the one built for the receiver's address.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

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

}  // namespace
