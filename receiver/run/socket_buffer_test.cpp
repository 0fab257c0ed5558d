#include "receiver/run/socket_buffer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace receiver {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A UDP socket of its own; nothing is sent or received on it.
class Socket {
public:
    Socket() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~Socket() {
        if (fd_ >= 0) close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }
    int size() const {
        int size = 0;
        socklen_t len = sizeof size;
        getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, &len);
        return size;
    }

private:
    int fd_;
};

// Takes CAP_NET_ADMIN out of this thread's effective set for its life, so
// the buffer meets the cap an unprivileged service meets; a root test run
// would pass it with SO_RCVBUFFORCE otherwise. A no-op without the
// capability.
class WithoutNetAdmin {
public:
    WithoutNetAdmin() {
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        if (syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct dropped[2] = {saved_[0], saved_[1]};
        dropped[CAP_TO_INDEX(CAP_NET_ADMIN)].effective &= ~CAP_TO_MASK(CAP_NET_ADMIN);
        ok_ = syscall(SYS_capset, &header_, dropped) == 0;
    }
    ~WithoutNetAdmin() {
        if (ok_) syscall(SYS_capset, &header_, saved_);
    }
    WithoutNetAdmin(const WithoutNetAdmin&) = delete;
    WithoutNetAdmin& operator=(const WithoutNetAdmin&) = delete;
    bool ok() const { return ok_; }

private:
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
    bool ok_ = false;
};

// The warning of one fit, "" for none.
std::string fit(ReceiveBuffer& buffer, int active_uploads) {
    std::string warning;
    buffer.fit(active_uploads, &warning);
    return warning;
}

int64_t rmem_max() {
    std::ifstream in("/proc/sys/net/core/rmem_max");
    int64_t v = -1;
    in >> v;
    return v;
}

TEST(ReceiveBuffer, GrowsInStepsAndNeverShrinks) {
    Socket sock;
    ASSERT_GE(sock.fd(), 0);
    ReceiveBuffer buffer(sock.fd());
    if (fit(buffer, 0).empty()) {
        EXPECT_GE(buffer.size(), receive_buffer_wanted(RECEIVE_BUFFER_START_UPLOADS));
    }
    EXPECT_EQ(buffer.uploads(), RECEIVE_BUFFER_START_UPLOADS);

    struct Step {
        int active;
        int sized_for;  // uploads the buffer holds after fit(active)
        const char* note;
    } steps[] = {
        {64, 64, "the start's step holds 64"},
        {65, 128, "one past it doubles"},
        {100, 128, "within the step"},
        {3, 128, "fewer uploads keep the buffer"},
        {129, 256, "the next step"},
        {1000, 1024, "a jump takes the power of two above it"},
        {0, 1024, "none left"},
    };
    int last = buffer.size();
    for (const auto& s : steps) {
        // Where the cap holds a step back, the warning says so (the test
        // below checks it) and the buffer has what the cap allows.
        if (fit(buffer, s.active).empty()) {
            EXPECT_GE(buffer.size(), receive_buffer_wanted(s.sized_for)) << s.note;
        }
        EXPECT_EQ(buffer.uploads(), s.sized_for) << s.note;
        EXPECT_GE(buffer.size(), last) << s.note;
        EXPECT_EQ(buffer.size(), sock.size()) << s.note;
        last = buffer.size();
    }
}

TEST(ReceiveBuffer, WarnsOncePerStepTheCapHoldsBack) {
    WithoutNetAdmin unprivileged;
    int64_t cap = rmem_max();
    ASSERT_GT(cap, 0);
    // The first step whose want the cap (doubled by the system) cannot give.
    int held_back = RECEIVE_BUFFER_START_UPLOADS;
    while (receive_buffer_wanted(held_back) <= 2 * cap) held_back *= 2;
    if (held_back > 32768) GTEST_SKIP() << "net.core.rmem_max " << cap << " lets every step grow";
    if (!unprivileged.ok() && geteuid() == 0)
        GTEST_SKIP() << "cannot drop CAP_NET_ADMIN, so the cap is never met";

    Socket sock;
    ASSERT_GE(sock.fd(), 0);
    ReceiveBuffer buffer(sock.fd());
    std::string warning = fit(buffer, 0);
    if (held_back > RECEIVE_BUFFER_START_UPLOADS) {
        EXPECT_EQ(warning, "") << "the start's step is within the cap";
        EXPECT_EQ(fit(buffer, held_back / 2), "") << "a step within the cap";
        warning = fit(buffer, held_back);
    }
    EXPECT_THAT(warning, HasSubstr(std::to_string(receive_buffer_wanted(held_back))));
    EXPECT_THAT(warning, HasSubstr(std::to_string(buffer.size())));
    EXPECT_THAT(warning, HasSubstr("net.core.rmem_max = "));
    EXPECT_THAT(warning, HasSubstr("/etc/sysctl.d"));
    EXPECT_THAT(warning, Not(HasSubstr("\n")));
    EXPECT_EQ(buffer.size(), 2 * cap) << "grown as far as the cap allows";

    EXPECT_EQ(fit(buffer, held_back), "") << "told once";
    EXPECT_EQ(fit(buffer, held_back / 2 + 1), "") << "told once for the step";
    EXPECT_NE(fit(buffer, held_back + 1), "") << "the next step is held back too";
}

}  // namespace
}  // namespace receiver
