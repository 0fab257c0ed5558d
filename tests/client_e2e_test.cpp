// The client's start-up and handshake, run as the real program against a
// scripted receiver on the test's own loopback.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "tests/harness/fake_receiver.h"
#include "tests/harness/netns.h"
#include "tests/harness/process.h"

namespace {

using harness::Datagram;
using harness::Reply;

const char ALREADY_HELD[] = "이미 서버에 같은 파일이 모두 올라가 있습니다.\n\n";
const char CANCELLED[] = "[오류] 전송을 취소합니다.\n";

// Answers the request with `offset` (raw bytes when `raw` is set) and
// nothing else.
harness::Script answer_request(int32_t offset) {
    return [offset](const Datagram& d, size_t) -> std::vector<Reply> {
        DataMessage m;
        if (!harness::parse_data(d.bytes, m)) return {};
        return {{harness::bytes_of(harness::ack_for(m, offset))}};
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
    harness::TempDir dir;
    if (size >= 0) harness::write_file(dir.file("test.avi"), harness::pattern_bytes(static_cast<size_t>(size)));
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
    EXPECT_EQ(ALREADY_HELD, u.run.out);
    EXPECT_EQ(1, u.run.status);
}

TEST_F(Handshake, EmptyFileThatTheReceiverLacksIsAlreadyComplete) {
    Upload u = upload(answer_request(0), 0);
    EXPECT_EQ(ALREADY_HELD, u.run.out);
    EXPECT_EQ(1, u.run.status);
    EXPECT_EQ(1u, u.got.size());
}

TEST_F(Handshake, SilentReceiverEndsWithTheTimeOutReport) {
    Upload u = upload([](const Datagram&, size_t) { return std::vector<Reply>{}; }, 100, "uploader_fast");
    EXPECT_EQ("[recv()] Connection timed out\n", u.run.out);
    EXPECT_EQ(1, u.run.status);
    EXPECT_EQ(1u, u.got.size()) << "the request is never repeated";
}

TEST_F(Handshake, NoReceiverAtAllIsAFailedReceive) {
    harness::TempDir dir;
    harness::write_file(dir.file("test.avi"), "abc");
    harness::RunResult r = harness::run_program({harness::program("uploader")}, dir.path());
    EXPECT_EQ("[recv()] Connection refused\n", r.out);
    EXPECT_EQ(1, r.status);
}

TEST_F(Handshake, MissingFileIsReportedByTheRunTimeLibrary) {
    Upload u = upload(answer_request(0), -1);
    EXPECT_EQ("오류: No such file or directory\n", u.run.err);
    EXPECT_EQ("", u.run.out);
    EXPECT_EQ(255, u.run.status);
    EXPECT_TRUE(u.got.empty());
}

TEST_F(Handshake, RepliesThatCarryNoUsablePositionAreRefused) {
    DataMessage req{};
    std::strcpy(req.fileName, "test.avi");
    req.fileSize = 5000;
    const std::string whole = harness::bytes_of(harness::ack_for(req, 100));
    struct Case {
        const char* note;
        harness::Script script;
        const char* out_prefix;
        int status;
    } cases[] = {
        {"empty datagram", answer_raw(""), "[오류]", 1},
        {"eight bytes", answer_raw(whole.substr(0, 8)), "[오류]", 1},
        {"one byte short", answer_raw(whole.substr(0, 263)), "[오류]", 1},
        {"refusal", answer_request(-1), "[오류]", 1},
        {"most negative", answer_request(INT32_MIN), "[오류]", 1},
        {"one byte long", answer_raw(whole + "x"), "[recv()] Message too long\n", 1},
        {"a whole DataMessage", answer_raw(std::string(4364, 'a')), "[recv()] Message too long\n", 1},
    };
    for (auto& c : cases) {
        Upload u = upload(c.script, 5000);
        EXPECT_EQ(0u, u.run.out.rfind(c.out_prefix, 0)) << c.note << ": " << u.run.out;
        EXPECT_EQ('\n', u.run.out.empty() ? 0 : u.run.out.back()) << c.note;
        EXPECT_EQ(c.status, u.run.status) << c.note;
        EXPECT_EQ(1u, u.got.size()) << c.note << ": nothing is sent after the request";
    }
}

TEST_F(Handshake, PositionBeyondTheFileCancelsWithoutSendingAChunk) {
    Upload u = upload(answer_request(6000), 5000);
    EXPECT_EQ(CANCELLED, u.run.out);
    EXPECT_EQ(0, u.run.status);
    EXPECT_EQ(1u, u.got.size());
}

TEST_F(Handshake, FilesTooLargeForTheWireAreRefusedBeforeTheRequest) {
    for (long long size : {2147483648LL, 4294967296LL + 10}) {
        harness::TempDir dir;
        // Sparse: no disk is spent on the size.
        int fd = open(dir.file("test.avi").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(0, ftruncate(fd, static_cast<off_t>(size)));
        close(fd);
        harness::FakeReceiver rx(answer_request(0));
        harness::RunResult r = harness::run_program({harness::program("uploader")}, dir.path());
        rx.stop();
        EXPECT_EQ(0u, r.out.rfind("[오류]", 0)) << size << ": " << r.out;
        EXPECT_EQ(255, r.status) << size;
        EXPECT_TRUE(rx.received().empty()) << size;
    }
}

}  // namespace
