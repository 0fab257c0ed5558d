#include "receiver/run/stored_sockets.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "receiver/run/port_group.h"

namespace receiver {
namespace {

// Sockets as a run before stored them; closed at the end.
struct Stored {
    std::vector<StoredSocket> socks;
    ~Stored() {
        for (const StoredSocket& s : socks) close(s.fd);
    }
    uint16_t port() const {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(socks[0].fd, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }
};

// The port group open_port makes for `loops` loops on a free loopback
// port, named as the store keeps it.
void group(Stored& stored, int loops) {
    std::vector<int> fds;
    std::string warning, err;
    ASSERT_TRUE(open_port("127.0.0.1", 0, loops, fds, &warning, &err)) << err;
    for (size_t i = 0; i < fds.size(); ++i)
        stored.socks.push_back({stored_socket_name(static_cast<int>(i)), fds[i]});
    if (static_cast<int>(fds.size()) != loops) GTEST_SKIP() << warning;
}

TEST(StoredSockets, FitOnlyWhatTheSettingsWouldBind) {
    Stored two;
    group(two, 2);
    Stored one;
    group(one, 1);
    const uint16_t port = two.port();
    struct Case {
        const Stored* stored;
        const char* bind;
        int port;  // -1: the one they are bound to
        int loops;
        const char* why;  // "" where they fit
    } cases[] = {
        {&two, "127.0.0.1", -1, 2, ""},
        {&two, "127.0.0.1", 0, 2, ""},  // any port: the one they hold
        {&one, "127.0.0.1", -1, 1, ""},
        {&two, "127.0.0.1", -1, 3, "2 sockets for 3 loops"},
        {&two, "127.0.0.1", -1, 1, "2 sockets for 1 loop"},
        {&two, "0.0.0.0", -1, 2, "udp-upload-0 is bound to 127.0.0.1:"},
        {&one, "127.0.0.1", port, 1, "udp-upload-0 is bound to 127.0.0.1:"},
    };
    for (const auto& c : cases) {
        const uint16_t asked = static_cast<uint16_t>(c.port < 0 ? c.stored->port() : c.port);
        SCOPED_TRACE(std::string(c.bind) + ":" + std::to_string(asked) + ", " +
                     std::to_string(c.loops) + " loops");
        std::string why;
        EXPECT_EQ(stored_sockets_fit(c.stored->socks, c.bind, asked, c.loops, &why), *c.why == '\0')
            << why;
        EXPECT_EQ(why.rfind(c.why, 0), 0u) << why;
    }
}

// What the store passed is checked socket by socket: each under its
// loop's name, UDP, in a group where there are several and alone where
// there is one.
TEST(StoredSockets, FitNoStrangerAmongThem) {
    Stored two;
    group(two, 2);
    const uint16_t port = two.port();
    struct Case {
        const char* note;
        std::vector<StoredSocket> socks;
        const char* why;
    } cases[] = {
        {"out of their order",
         {{"udp-upload-1", two.socks[0].fd}, {"udp-upload-0", two.socks[1].fd}},
         "no socket named udp-upload-0"},
        {"one of them twice",
         {{"udp-upload-0", two.socks[0].fd}, {"udp-upload-0", two.socks[0].fd}},
         "no socket named udp-upload-1"},
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_FALSE(stored_sockets_fit(c.socks, "127.0.0.1", port, 2, &why)) << c.note;
        EXPECT_EQ(why, c.why) << c.note;
    }

    Stored others;
    int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    others.socks.push_back({"udp-upload-0", tcp});
    int shared = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(shared, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(shared, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    others.socks.push_back({"udp-upload-0", shared});
    std::string why;
    EXPECT_FALSE(stored_sockets_fit({others.socks[0]}, "127.0.0.1", 0, 1, &why));
    EXPECT_EQ(why, "udp-upload-0 is not an IPv4 UDP socket");
    why.clear();
    // A lone socket that others may join would split the port's datagrams.
    EXPECT_FALSE(stored_sockets_fit({others.socks[1]}, "127.0.0.1", 0, 1, &why));
    EXPECT_EQ(why, "udp-upload-0 lets other sockets share its port (SO_REUSEPORT)");
}

}  // namespace
}  // namespace receiver
