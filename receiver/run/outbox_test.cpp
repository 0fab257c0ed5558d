#include "receiver/run/outbox.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "net/ipv4.h"
#include "net/unique_fd.h"
#include "receiver/disk/disk_on_writer.h"
#include "receiver/disk/mailbox.h"

namespace receiver {
namespace {

// Holds every write of the writer while `held`, and fails those to
// `fail_fd`.
struct WriteGate {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    int fail_fd = -2;
};
WriteGate gate;
ssize_t gated_pwrite(int fd, const void* data, size_t count, off_t offset) {
    std::unique_lock<std::mutex> lock(gate.mutex);
    gate.changed.wait(lock, [] { return !gate.held; });
    if (fd == gate.fail_fd) {
        errno = EIO;
        return -1;
    }
    return pwrite(fd, data, count, offset);
}

// A UDP socket on a free loopback port.
int bound_udp() {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any = net::loopback(0);
    EXPECT_EQ(bind(s, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0)
        << std::strerror(errno);
    return s;
}

AckMessage reply(const std::string& name, int32_t offset) {
    AckMessage a{};
    std::strncpy(a.fileName, name.c_str(), NAME_SIZE - 1);
    a.fileSize = 100000;
    a.offset = offset;
    return a;
}

// An outbox on a loopback socket, its replies read by a client socket, over
// a writer whose writes the test holds or fails.
class OutboxTest : public ::testing::Test {
protected:
    void SetUp() override {
        socklen_t len = sizeof to_;
        getsockname(client_.get(), reinterpret_cast<sockaddr*>(&to_), &len);
        file_.reset(open("/dev/null", O_WRONLY | O_CLOEXEC));
        ASSERT_GE(file_.get(), 0);
    }
    void TearDown() override {
        hold(false);
        gate.fail_fd = -2;
    }
    void hold(bool on) {
        {
            std::lock_guard<std::mutex> lock(gate.mutex);
            gate.held = on;
        }
        gate.changed.notify_all();
    }
    void write(uint64_t tag) { writer_.write(file_.get(), 0, "x", 1, tag); }
    // The names and offsets of the replies that reached the client so far.
    std::vector<std::string> received() {
        std::vector<std::string> got;
        AckMessage a;
        while (recv(client_.get(), &a, sizeof a, MSG_DONTWAIT) == static_cast<ssize_t>(sizeof a))
            got.push_back(std::string(a.fileName) + "@" + std::to_string(a.offset));
        return got;
    }

    // The same, each with the address it came from.
    std::vector<std::string> received_from() {
        std::vector<std::string> got;
        AckMessage a;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        while (recvfrom(client_.get(), &a, sizeof a, MSG_DONTWAIT,
                        reinterpret_cast<sockaddr*>(&from), &len) == static_cast<ssize_t>(sizeof a))
            got.push_back(std::string(a.fileName) + " from " + inet_ntoa(from.sin_addr));
        return got;
    }

    net::UniqueFd server_{bound_udp()}, client_{bound_udp()}, file_;
    sockaddr_in to_{};
    Writer writer_{8, -1, gated_pwrite};
    // Only the writer's side of the disk is asked: the storage stays unopened.
    Storage storage_;
    Mailbox mailbox_{-1};
    DiskOnWriter disk_{storage_, writer_, mailbox_};
    Outbox outbox_{server_.get(), disk_};
};

using Names = std::vector<std::string>;

// A reply counts bytes only once their write returned; a refusal after it
// waits its turn, so that a client's replies keep the order of its
// datagrams. With nothing queued a reply leaves at once.
TEST_F(OutboxTest, AReplyLeavesOnlyOnceTheWritesBeforeItAreDoneAndInItsTurn) {
    outbox_.post(to_, reply("at-once", 4096), 1);
    EXPECT_EQ(received(), Names{"at-once@4096"});
    hold(true);
    write(1);
    outbox_.post(to_, reply("chunk", 8192), 1);
    outbox_.post(to_, reply("refusal", -1), 0);
    outbox_.flush(false);
    EXPECT_TRUE(outbox_.waiting());
    EXPECT_EQ(received(), Names{}) << "told of bytes still on their way";
    hold(false);
    outbox_.flush(true);
    EXPECT_FALSE(outbox_.waiting());
    EXPECT_EQ(received(), (Names{"chunk@8192", "refusal@-1"}));
}

// A reply counting bytes of an upload whose write failed is dropped, the
// client left to send the chunk again; a refusal vouches for no bytes, and
// another upload's reply for its own.
TEST_F(OutboxTest, AReplyCountingAFailedWriteIsDropped) {
    gate.fail_fd = file_.get();
    write(7);
    outbox_.post(to_, reply("failed", 4096), 7);
    outbox_.post(to_, reply("refusal", -1), 0);
    outbox_.post(to_, reply("other", 4096), 8);
    outbox_.flush(true);
    EXPECT_EQ(received(), (Names{"refusal@-1", "other@4096"}));
}

// What a client sends while its upload is being put in place is answered
// after that upload's reply, in the order it came; a request for the upload
// is answered by its outcome. Another upload's replies wait for their own.
TEST_F(OutboxTest, HeldRepliesLeaveWhenTheirUploadIsReleasedInTheOrderHeld) {
    EXPECT_TRUE(outbox_.hold(1, to_, reply("next", 0), false));
    EXPECT_TRUE(outbox_.hold(2, to_, reply("elsewhere", 0), false));
    EXPECT_TRUE(outbox_.hold(1, to_, reply("asked", -1), true));
    EXPECT_EQ(received(), Names{});
    EXPECT_EQ(outbox_.release(1, 100000), 1) << "one request";
    EXPECT_EQ(received(), (Names{"next@0", "asked@100000"}));
    EXPECT_EQ(outbox_.release(1, 100000), 0) << "released once";
    EXPECT_EQ(received(), Names{});
    EXPECT_EQ(outbox_.release(2, -1), 0);
    EXPECT_EQ(received(), Names{"elsewhere@0"});
}

in_addr address(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a;
}

// A reply leaves from the address its datagram was sent to, the only one a
// client's connected socket takes it from, whether it leaves at once, waits
// behind writes or is held behind a completion, and the reply completing an
// upload from the address of the chunk that completed it, whatever came
// since. With no address known the kernel picks, as for any socket.
TEST_F(OutboxTest, AReplyLeavesFromTheAddressItsDatagramCameToHoweverLongItWaits) {
    outbox_.answering(address("127.0.0.2"));
    outbox_.post(to_, reply("at-once", 4096), 1);
    hold(true);
    write(1);
    outbox_.post(to_, reply("behind-writes", 8192), 1);
    const Outbox::Route completing = outbox_.route_to(to_);
    EXPECT_TRUE(outbox_.hold(1, to_, reply("held", 0), false));
    outbox_.answering(address("127.0.0.3"));
    outbox_.post(to_, reply("next", -1), 0);
    EXPECT_EQ(received_from(), Names{"at-once from 127.0.0.2"});
    hold(false);
    outbox_.flush(true);
    outbox_.post(completing, reply("completed", 100000), 0);
    EXPECT_EQ(outbox_.release(1, 100000), 0);
    outbox_.answering(address("0.0.0.0"));
    outbox_.post(to_, reply("unknown", -1), 0);
    EXPECT_EQ(received_from(),
              (Names{"behind-writes from 127.0.0.2", "next from 127.0.0.3",
                     "completed from 127.0.0.2", "held from 127.0.0.2", "unknown from 127.0.0.1"}));
}

}  // namespace
}  // namespace receiver
