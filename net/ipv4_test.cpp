/*
 * Checks the peer address helpers and the receive helpers of net against real UDP sockets on
 * loopback. Each receive test builds its own BoundSocket objects on ports the system picks, so
 * tests running at once do not collide. Datagrams go from one such socket to another, and the
 * helper's return value, and for failures errno, tells the outcome.
 */
#include "net/ipv4.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

namespace {

TEST(Peer, FormatsAndParsesAddressAndPort) {
    sockaddr_in a{};
    ASSERT_TRUE(net::parse_peer("127.0.0.1:40000", a));
    EXPECT_EQ(a.sin_family, AF_INET);
    EXPECT_EQ(ntohs(a.sin_port), 40000);
    EXPECT_EQ(net::format_peer(a), "127.0.0.1:40000");
    EXPECT_TRUE(net::same_peer(a, net::loopback(40000)));
    EXPECT_FALSE(net::same_peer(a, net::loopback(40001)));
    ASSERT_TRUE(net::parse_peer("10.1.2.3:9", a));
    EXPECT_EQ(net::format_peer(a), "10.1.2.3:9");
    EXPECT_FALSE(net::same_peer(a, net::loopback(9)));

    const sockaddr_in before = a;
    for (const char* bad :
         {"", "127.0.0.1", "127.0.0.1:", ":9000", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:9x",
          "localhost:9000", "::1:9000", "127.0.0.1:-1", "127.0.0.1:+9000", "127.0.0.1: 9000",
          "127.0.0.1:9000 "}) {
        EXPECT_FALSE(net::parse_peer(bad, a)) << bad;
        EXPECT_TRUE(net::same_peer(a, before)) << bad;
    }
}

// A socket bound to a free loopback port, and its address.
struct BoundSocket {
    BoundSocket() {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        addr = net::loopback(0);
        socklen_t len = sizeof addr;
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
            << std::strerror(errno);
        // Binding to port 0 lets the system choose the port; reading the address back puts that
        // port into addr, which send_from needs as its destination.
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    }
    ~BoundSocket() { close(fd); }
    // The datagram travels from other's socket to this one, so it is this object's fd that
    // receives it.
    void send_from(const BoundSocket& other, size_t bytes) const {
        std::string data(bytes, 'd');
        EXPECT_EQ(sendto(other.fd, data.data(), data.size(), 0,
                         reinterpret_cast<const sockaddr*>(&addr), sizeof addr),
                  static_cast<ssize_t>(bytes));
    }
    int fd;
    sockaddr_in addr;
};

// A receive that does not wait, as a loop makes it.
ssize_t receive_now(int fd, char* buf, size_t cap) {
    // MSG_TRUNC returns the datagram's full length even when it exceeds cap, so a result may be
    // larger than what buf holds.
    return recv(fd, buf, cap, MSG_DONTWAIT | MSG_TRUNC);
}

TEST(Receive, PollingTakesADatagramWaitingOrOneThatComesWhileItPolls) {
    BoundSocket me, other;
    char buf[16];
    auto receive = [&] { return receive_now(me.fd, buf, sizeof buf); };
    for (auto poll_time : {std::chrono::microseconds(0), std::chrono::microseconds(50000)}) {
        // The datagram is sent before polling starts, so even a poll time of 0 must make one
        // receive attempt.
        me.send_from(other, 10);
        EXPECT_EQ(net::receive_polling(receive, poll_time), 10);
    }
    // One sent from another thread, before or while the poll goes on.
    std::thread sender([&] { me.send_from(other, 12); });
    EXPECT_EQ(net::receive_polling(receive, std::chrono::seconds(10)), 12);
    // The thread uses both sockets by reference, so it has to finish before they are closed.
    sender.join();
}

TEST(Receive, PollingEndsWhenItsTimeRunsOutOrTheReceiveFails) {
    BoundSocket me;
    char buf[16];
    int64_t start = net::now_ms();
    errno = 0;
    EXPECT_EQ(net::receive_polling([&] { return receive_now(me.fd, buf, sizeof buf); },
                                   std::chrono::milliseconds(20)),
              -1);
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
    // The clock counts milliseconds: the poll shows as at least its own
    // length, and a clock of another unit would be far off.
    int64_t waited = net::now_ms() - start;
    EXPECT_GE(waited, 19);
    EXPECT_LT(waited, 10000);
    // A failure other than "none yet" is not polled through.
    errno = 0;
    // Descriptor -1 makes recv fail with EBADF, which must come back with errno intact.
    EXPECT_EQ(net::receive_polling([&] { return receive_now(-1, buf, sizeof buf); },
                                   std::chrono::seconds(10)),
              -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(Receive, WithinGivesUpWhenNothingComes) {
    BoundSocket me, other;
    ASSERT_EQ(connect(other.fd, reinterpret_cast<sockaddr*>(&me.addr), sizeof me.addr), 0);
    char buf[16];
    EXPECT_EQ(net::receive_within(other.fd, buf, sizeof buf, 10), -1);
    // other is connected to me, so it accepts datagrams from me's address only. The 30 bytes
    // exceed the 16-byte buffer, and the result is still 30.
    other.send_from(me, 30);
    EXPECT_EQ(net::receive_within(other.fd, buf, sizeof buf, 1000), 30);
}

}  // namespace
