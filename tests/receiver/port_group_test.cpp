// The receiver's port group on the test's private loopback: which socket
// a datagram reaches, and a port another process holds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "receiver/run/port_group.h"
#include "tests/harness/netns.h"

namespace {

using ::testing::HasSubstr;

// Checks receiver::open_port with real UDP sockets on the private loopback. The first test opens
// four sockets on one port, sends tagged bytes from many source addresses with send_from, and
// matches each tag to the index of the socket that read it. The second lets another socket hold
// the port and expects the open to fail. Neither uses a fixed port: the kernel picks one for port
// 0 and port_of reads it back.
uint16_t port_of(int sock) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// Sends one byte, `tag`, to 127.0.0.1:`port` from `source` and a port of
// its own.
void send_from(const std::string& source, uint16_t port, char tag) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // A fatal assertion leaves only this function, so the caller wraps the call in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    ASSERT_GE(s, 0);
    // sin_port stays 0, so the kernel picks the source port at each bind.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from), 0) << std::strerror(errno);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(sendto(s, &tag, 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
    close(s);
}

TEST(PortGroup, EachSourceAddressReachesOneSocketWhateverItsPort) {
    REQUIRE_PRIVATE_LOOPBACK();
    constexpr int LOOPS = 4, HOSTS = 12, PORTS = 5;
    std::vector<int> socks;
    std::string warning;
    std::string error;
    ASSERT_TRUE(receiver::open_port("127.0.0.1", 0, LOOPS, socks, &warning, &error)) << error;
    // GTEST_SKIP returns from the test at once, so the sockets are closed before it.
    if (!warning.empty()) {
        for (int s : socks) close(s);
        GTEST_SKIP() << "this system cannot steer a port's datagrams: " << warning;
    }
    ASSERT_EQ(socks.size(), static_cast<size_t>(LOOPS));
    const uint16_t port = port_of(socks[0]);
    // 127.0.0.2 to 127.0.0.13, each from several ports; the tag names the
    // address.
    for (int p = 0; p < PORTS; ++p)
        for (int h = 0; h < HOSTS; ++h)
            ASSERT_NO_FATAL_FAILURE(
                send_from("127.0.0." + std::to_string(2 + h), port, static_cast<char>(2 + h)));
    std::map<int, std::vector<size_t>> reached;  // last address byte: sockets
    int got = 0;
    while (got < HOSTS * PORTS) {
        std::vector<pollfd> fds;
        for (int s : socks) fds.push_back({s, POLLIN, 0});
        // The 5 s limit holds for each wait, not the whole loop; a lost datagram ends the test
        // here instead of hanging it.
        ASSERT_GT(poll(fds.data(), fds.size(), 5000), 0) << "only " << got << " arrived";
        for (size_t i = 0; i < fds.size(); ++i) {
            char tag = 0;
            // Reads until the socket is empty; MSG_DONTWAIT lets sockets that poll did not mark
            // ready be tried without blocking.
            while (recv(socks[i], &tag, 1, MSG_DONTWAIT) == 1) {
                reached[tag].push_back(i);
                ++got;
            }
        }
    }
    for (const auto& r : reached) {
        SCOPED_TRACE("127.0.0." + std::to_string(r.first));
        // 127.0.0.N is 0x7f00000N: its loop is N % 4.
        EXPECT_EQ(r.second, std::vector<size_t>(PORTS, static_cast<size_t>(r.first % LOOPS)));
    }
    for (int s : socks) close(s);
}

TEST(PortGroup, APortAnotherProcessHoldsFailsEvenInAReusePortGroup) {
    REQUIRE_PRIVATE_LOOPBACK();
    for (bool other_shares : {false, true}) {
        SCOPED_TRACE(other_shares ? "held with SO_REUSEPORT" : "held alone");
        int other = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(other, 0);
        int one = 1;
        // Set before bind, this would let another socket of the same user that also sets it share
        // the port, so a plain bind could succeed there.
        if (other_shares) setsockopt(other, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        const uint16_t port = port_of(other);
        for (int loops : {1, 4}) {
            std::vector<int> socks;
            std::string warning, error;
            EXPECT_FALSE(receiver::open_port("127.0.0.1", port, loops, socks, &warning, &error));
            EXPECT_THAT(error, HasSubstr("cannot bind 127.0.0.1:" + std::to_string(port) +
                                         ": Address already in use"));
            // A failed open must hand back no descriptors; nothing here would close them.
            EXPECT_TRUE(socks.empty());
        }
        close(other);
    }
}

}  // namespace
