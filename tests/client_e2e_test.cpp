// The client's start-up and handshake, run as the real program against a
// scripted receiver on the test's own loopback.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "tests/harness/fake_receiver.h"
#include "tests/harness/netns.h"
#include "tests/harness/process.h"
#include "tests/support/bytes.h"
#include "tests/support/client_lines.h"
#include "tests/support/files.h"
#include "tests/support/records.h"

namespace {

using harness::Datagram;
using harness::Reply;

namespace lines = support::lines;

// Answers the request with `offset` (raw bytes when `raw` is set) and
// nothing else.
harness::Script answer_request(int32_t offset) {
    return [offset](const Datagram& d, size_t) -> std::vector<Reply> {
        DataMessage m;
        if (!support::parse_data(d.bytes, m)) return {};
        return {{support::bytes_of(support::ack_for(m, offset))}};
    };
}

harness::Script answer_raw(std::string bytes) {
    return [bytes](const Datagram&, size_t) -> std::vector<Reply> { return {{bytes}}; };
}

struct Upload {
    harness::RunResult run;
    std::vector<Datagram> got;
};

// Runs `prog` in a fresh folder holding test.avi of `size` bytes (none when
// size < 0) against a receiver following `script`.
Upload upload(harness::Script script, long size, const char* prog = "uploader") {
    support::TempDir dir;
    if (size >= 0)
        support::write_file(dir.file("test.avi"),
                            support::pattern_bytes(static_cast<size_t>(size)));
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

// The resume position settles the upload before any chunk: nothing is left
// to send, or the receiver claims more than the file holds.
TEST_F(Handshake, PositionAtOrBeyondTheEndSendsNoChunk) {
    struct Case {
        const char* note;
        long size;
        int32_t position;
        std::string out;
        int status;
    } cases[] = {
        {"empty file that the receiver lacks: already complete", 0, 0, lines::ALREADY_HELD, 1},
        {"position beyond the file", 5000, 6000, lines::CANCELLED, 0},
    };
    for (const Case& c : cases) {
        Upload u = upload(answer_request(c.position), c.size);
        EXPECT_EQ(c.out, u.run.out) << c.note;
        EXPECT_EQ(c.status, u.run.status) << c.note;
        EXPECT_EQ(1u, u.got.size()) << c.note;
    }
}

TEST_F(Handshake, SilentReceiverEndsWithTheTimeOutReport) {
    Upload u =
        upload([](const Datagram&, size_t) { return std::vector<Reply>{}; }, 100, "uploader_fast");
    EXPECT_EQ(lines::TIMED_OUT, u.run.out);
    EXPECT_EQ(1, u.run.status);
    EXPECT_EQ(1u, u.got.size()) << "the request is never repeated";
}

TEST_F(Handshake, NoReceiverAtAllIsAFailedReceive) {
    support::TempDir dir;
    support::write_file(dir.file("test.avi"), "abc");
    harness::RunResult r = harness::run_program({harness::program("uploader")}, dir.path());
    EXPECT_EQ(lines::REFUSED, r.out);
    EXPECT_EQ(1, r.status);
}

TEST_F(Handshake, MissingFileIsReportedByTheRunTimeLibrary) {
    Upload u = upload(answer_request(0), -1);
    EXPECT_EQ(std::string(lines::OPEN_FAILED_PREFIX) + "No such file or directory\n", u.run.err);
    EXPECT_EQ("", u.run.out);
    EXPECT_EQ(255, u.run.status);
    EXPECT_TRUE(u.got.empty());
}

TEST_F(Handshake, RepliesThatCarryNoUsablePositionAreRefused) {
    DataMessage req{};
    std::strcpy(req.fileName, "test.avi");
    req.fileSize = 5000;
    const std::string whole = support::bytes_of(support::ack_for(req, 100));
    struct Case {
        const char* note;
        harness::Script script;
        std::string out;
    } cases[] = {
        {"empty datagram", answer_raw(""), lines::bad_reply(0)},
        {"eight bytes", answer_raw(whole.substr(0, 8)), lines::bad_reply(8)},
        {"one byte short", answer_raw(whole.substr(0, 263)), lines::bad_reply(263)},
        {"refusal", answer_request(-1), lines::refused(-1)},
        {"most negative", answer_request(INT32_MIN), lines::refused(INT32_MIN)},
        {"one byte long", answer_raw(whole + "x"), lines::TOO_LONG},
        {"a whole DataMessage", answer_raw(std::string(4364, 'a')), lines::TOO_LONG},
    };
    for (auto& c : cases) {
        Upload u = upload(c.script, 5000);
        EXPECT_EQ(c.out, u.run.out) << c.note;
        EXPECT_EQ(1, u.run.status) << c.note;
        EXPECT_EQ(1u, u.got.size()) << c.note << ": nothing is sent after the request";
    }
}

TEST_F(Handshake, FilesTooLargeForTheWireAreRefusedBeforeTheRequest) {
    for (long long size : {2147483648LL, 4294967296LL + 10}) {
        support::TempDir dir;
        // Sparse: no disk is spent on the size.
        int fd = open(dir.file("test.avi").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(0, ftruncate(fd, static_cast<off_t>(size)));
        close(fd);
        harness::FakeReceiver rx(answer_request(0));
        harness::RunResult r = harness::run_program({harness::program("uploader")}, dir.path());
        rx.stop();
        EXPECT_EQ(lines::too_large(size), r.out) << size;
        EXPECT_EQ(255, r.status) << size;
        EXPECT_TRUE(rx.received().empty()) << size;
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
