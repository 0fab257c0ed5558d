#include "receiver/run/receive_batch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "net/ipv4.h"
#include "net/unique_fd.h"

namespace receiver {
namespace {

// A UDP socket on a free loopback port; `noted` asks for the arrival stamp
// and the destination of every datagram, as a loop's socket does.
int bound_udp(bool noted) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any = net::loopback(0);
    EXPECT_EQ(bind(s, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0)
        << std::strerror(errno);
    if (noted) {
        int on = 1;
        setsockopt(s, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        setsockopt(s, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    }
    return s;
}

uint16_t port_of(int sock) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

class ReceiveBatchTest : public ::testing::Test {
protected:
    // Sends a datagram of `len` bytes from `from`, its name `name`.
    void send_from(int from, const std::string& name, size_t len) {
        std::vector<char> bytes(len, 0);
        std::memcpy(bytes.data(), name.c_str(), std::min(len, name.size()));
        sockaddr_in to = net::loopback(port_of(server_.get()));
        ASSERT_EQ(
            sendto(from, bytes.data(), len, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(len))
            << std::strerror(errno);
    }

    net::UniqueFd server_{bound_udp(true)}, a_{bound_udp(false)}, b_{bound_udp(false)};
    ReceiveBatch batch_;
};

// What one call takes is served in the order it came, each datagram with
// its own length (the true one of a datagram too long to take whole), its
// own sender, stamp and destination.
TEST_F(ReceiveBatchTest, ServesWhatOneCallTookInOrderEachWithItsOwnNotes) {
    struct Sent {
        int from;
        const char* name;
        size_t len;
    };
    const Sent sent[] = {
        {a_.get(), "first", DATA_MESSAGE_SIZE},
        {b_.get(), "second", 300},                      // a request's size
        {a_.get(), "too-long", DATA_MESSAGE_SIZE + 8},  // shows 4372, not cut to fit
        {b_.get(), "last", DATA_MESSAGE_SIZE},
    };
    for (const Sent& s : sent) send_from(s.from, s.name, s.len);
    ASSERT_EQ(batch_.take(server_.get()), 4);
    timespec before{};
    for (const Sent& s : sent) {
        ASSERT_TRUE(batch_.pending()) << s.name;
        const ReceiveBatch::Datagram d = batch_.next();
        EXPECT_EQ(std::string(d.msg->fileName), s.name);
        EXPECT_EQ(d.len, static_cast<ssize_t>(s.len)) << s.name;
        EXPECT_EQ(ntohs(d.peer.sin_port), port_of(s.from)) << s.name;
        EXPECT_EQ(d.local.s_addr, htonl(INADDR_LOOPBACK)) << s.name;
        EXPECT_NE(d.arrived.tv_sec, 0) << s.name;
        EXPECT_TRUE(d.arrived.tv_sec > before.tv_sec ||
                    (d.arrived.tv_sec == before.tv_sec && d.arrived.tv_nsec >= before.tv_nsec))
            << s.name << " stamped before the one that came ahead of it";
        before = d.arrived;
    }
    EXPECT_FALSE(batch_.pending());
}

// One call takes at most a batch; the rest waits in the socket for the
// next, and an empty socket says so without waiting.
TEST_F(ReceiveBatchTest, TakesAtMostABatchAndTheRestOnTheNextCall) {
    const int sent = ReceiveBatch::SLOTS + 3;
    for (int i = 0; i < sent; ++i) send_from(a_.get(), "n" + std::to_string(i), 300);
    std::vector<std::string> served;
    std::vector<int> taken;
    int got;
    while ((got = batch_.take(server_.get())) > 0) {
        taken.push_back(got);
        while (batch_.pending()) served.push_back(batch_.next().msg->fileName);
    }
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(taken, (std::vector<int>{ReceiveBatch::SLOTS, 3}));
    ASSERT_EQ(served.size(), static_cast<size_t>(sent));
    for (int i = 0; i < sent; ++i)
        EXPECT_EQ(served[static_cast<size_t>(i)], "n" + std::to_string(i));
    EXPECT_FALSE(batch_.pending());
}

// A socket that does not note them gives a datagram neither stamp nor
// destination, whatever an earlier call left in the batch's slots.
TEST_F(ReceiveBatchTest, NoNotesLeftOverFromAnEarlierCall) {
    send_from(a_.get(), "noted", 300);
    ASSERT_EQ(batch_.take(server_.get()), 1);
    EXPECT_NE(batch_.next().arrived.tv_sec, 0);
    net::UniqueFd plain(bound_udp(false));
    sockaddr_in to = net::loopback(port_of(plain.get()));
    char byte = 'x';
    ASSERT_EQ(sendto(a_.get(), &byte, 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 1);
    ASSERT_EQ(batch_.take(plain.get()), 1);
    const ReceiveBatch::Datagram d = batch_.next();
    EXPECT_EQ(d.len, 1);
    EXPECT_EQ(d.arrived.tv_sec, 0);
    EXPECT_EQ(d.local.s_addr, static_cast<in_addr_t>(INADDR_ANY));
}

}  // namespace
}  // namespace receiver
