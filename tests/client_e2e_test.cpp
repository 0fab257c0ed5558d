// The client's start-up and handshake, run as the real program against a
// scripted receiver on the test's own loopback.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>

#include "tests/client/scenarios.h"
#include "tests/harness/fake_receiver.h"
#include "tests/harness/netns.h"
#include "tests/harness/process.h"
#include "tests/support/bytes.h"
#include "tests/support/client_lines.h"
#include "tests/support/files.h"

namespace {

using harness::Datagram;
using scenarios::answer_request;

namespace lines = support::lines;

struct Upload {
    harness::RunResult run;
    std::vector<Datagram> got;
};

// Runs `prog` in a fresh folder holding test.avi of `size` bytes (none when
// size < 0; sparse past 2 GiB) against a receiver following `script`.
Upload upload(harness::Script script, long long size, const char* prog = "uploader") {
    support::TempDir dir;
    scenarios::make_file(dir.file("test.avi"), size);
    harness::FakeReceiver rx(std::move(script));
    EXPECT_EQ("", rx.error());
    Upload u;
    u.run = harness::run_program({harness::program(prog)}, dir.path());
    rx.stop();
    u.got = rx.received();
    return u;
}

class Handshake : public testing::Test {
protected:
    void SetUp() override { REQUIRE_PRIVATE_LOOPBACK(); }
};

TEST_F(Handshake, RequestIsTheExactImageOfNameAndSize) {
    Upload u = upload(answer_request(10240), 10240);
    ASSERT_EQ(1u, u.got.size());
    const std::string& b = u.got[0].bytes;
    ASSERT_EQ(4364u, b.size());
    std::string want(4364, '\0');
    std::memcpy(&want[0], "test.avi", 8);
    want[257] = 0x28;  // 10240 = 0x2800, little-endian at 256
    EXPECT_EQ(want, b);
    EXPECT_EQ(lines::ALREADY_HELD, u.run.out);
    EXPECT_EQ(1, u.run.status);
}

// What the start-up ends with on every system (tests/client/scenarios.h;
// the Windows tests play the same table under wine), here with Linux's
// texts for the system's part.
TEST_F(Handshake, StartUpEndsAsTheSharedTableSays) {
    for (bool distinct : {false, true}) {
        for (const scenarios::StartUp& c : scenarios::start_ups()) {
            SCOPED_TRACE(std::string(c.note) + (distinct ? ", distinct statuses" : ""));
            const char* prog = distinct
                                   ? (c.waits_out ? "uploader_distinct_fast" : "uploader_distinct")
                                   : (c.waits_out ? "uploader_fast" : "uploader");
            Upload u = upload(c.script, c.size, prog);
            EXPECT_EQ(c.text, c.on_stderr ? u.run.err : u.run.out);
            EXPECT_EQ("", c.on_stderr ? u.run.out : u.run.err);
            EXPECT_EQ(distinct ? c.distinct_status : c.status, u.run.status);
            EXPECT_EQ(c.datagrams, u.got.size()) << "nothing is sent after the request";
            scenarios::expect_request(c, u.got);
        }
    }
}

TEST_F(Handshake, NoReceiverAtAllIsAFailedReceive) {
    support::TempDir dir;
    support::write_file(dir.file("test.avi"), "abc");
    for (auto [prog, status] : {std::pair{"uploader", 1}, {"uploader_distinct", 3}}) {
        harness::RunResult r = harness::run_program({harness::program(prog)}, dir.path());
        EXPECT_EQ(lines::REFUSED, r.out) << prog;
        EXPECT_EQ(status, r.status) << prog;
    }
}

// Without a loopback nothing on 127.0.0.1 can be reached, so connecting
// the socket fails: a fatal report, before the file is even opened.
TEST_F(Handshake, UnreachableReceiverIsAFatalConnect) {
    support::TempDir dir;
    support::write_file(dir.file("test.avi"), "abc");
    ASSERT_EQ("", harness::set_loopback(false));
    harness::RunResult r = harness::run_program({harness::program("uploader")}, dir.path());
    EXPECT_EQ("", harness::set_loopback(true));
    EXPECT_EQ(lines::CONNECT_UNREACHABLE, r.err);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(255, r.status);
}

// A request refused on the way out (a local firewall) is a failed send.
TEST_F(Handshake, RequestThatCannotLeaveIsAFailedSend) {
    std::string why = harness::refuse_outgoing_datagrams(9000, 0, 1);
    if (!why.empty()) GTEST_SKIP() << "cannot refuse datagrams here (" << why << "); skipped";
    Upload u = upload(answer_request(0), 100);
    EXPECT_EQ(lines::SEND_NOT_PERMITTED, u.run.out);
    EXPECT_EQ("", u.run.err);
    EXPECT_EQ(1, u.run.status);
    EXPECT_TRUE(u.got.empty()) << "nothing reached the receiver";
}

// A folder where the file should be opens on some systems, but has no size
// to send.
TEST_F(Handshake, FolderNamedLikeTheFileHasNoMeasurableSize) {
    support::TempDir dir;
    ASSERT_EQ(0, mkdir(dir.file("test.avi").c_str(), 0755));
    harness::FakeReceiver rx(answer_request(0));
    harness::RunResult r = harness::run_program({harness::program("uploader")}, dir.path());
    rx.stop();
    EXPECT_EQ(lines::UNMEASURABLE, r.out);
    EXPECT_EQ(255, r.status);
    EXPECT_TRUE(rx.received().empty());
}

}  // namespace
