// The receiver as a daemon, run as the real program: a start that fails on
// its port leaves no storage behind, partials abandoned for longer than
// their age are removed when it starts, and the programs tell their
// version.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "receiver/test_util.h"
#include "tests/harness/netns.h"
#include "tests/harness/process.h"
#include "version/version.h"

namespace {

using harness::BackgroundProcess;
using harness::file_exists;
using harness::program;
using harness::run_program;
using harness::TempDir;
using harness::write_file;
using receiver::testing_util::tree;

constexpr time_t DAY = 86400;

// Plants a partial at `path`, last written `age` seconds ago.
void plant(const std::string& path, time_t age) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    write_file(path, "partial bytes");
    time_t then = std::time(nullptr) - age;
    timespec times[2] = {{then, 0}, {then, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST(Daemon, APortInUseLeavesNoStorageBehind) {
    REQUIRE_PRIVATE_LOOPBACK();
    int taken = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(taken, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9000);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    TempDir tmp;
    auto r = run_program({program("receiver"), "--dir", tmp.file("store/uploads")}, tmp.path());
    close(taken);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("error: cannot bind 127.0.0.1:9000: Address already in use\n"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(file_exists(tmp.file("store"))) << "nothing is created before the port is held";
}

TEST(Daemon, PartialsAbandonedLongerThanTheirAgeGoAtStart) {
    REQUIRE_PRIVATE_LOOPBACK();
    TempDir tmp;
    const std::string store = tmp.file("store");
    plant(store + "/.partial/4096/old.avi", 8 * DAY);
    plant(store + "/.partial/4096/young.avi", 6 * DAY);
    plant(store + "/.partial/10.0.0.7/100/old.avi", 30 * DAY);
    struct Case {
        const char* age;  // --partial-max-age
        std::vector<std::string> left;
    } cases[] = {
        {"0", {".partial", ".partial/10.0.0.7", ".partial/10.0.0.7/100",
               ".partial/10.0.0.7/100/old.avi", ".partial/4096", ".partial/4096/old.avi",
               ".partial/4096/young.avi"}},
        {"7", {".partial", ".partial/4096", ".partial/4096/young.avi"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("--partial-max-age ") + c.age);
        BackgroundProcess receiver;
        ASSERT_TRUE(receiver.start(
            {program("receiver"), "--dir", store, "--partial-max-age", c.age}, tmp.path()));
        ASSERT_TRUE(receiver.wait_for_stderr("listening on")) << receiver.err();
        // Expiry runs before the first datagram is read: once stopped, it
        // has run.
        receiver.signal(SIGTERM);
        auto r = receiver.wait();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(tree(store), c.left) << r.err;
        const bool removed = c.left.size() < 4;
        for (const char* gone : {".partial/4096/old.avi", ".partial/10.0.0.7/100/old.avi"}) {
            EXPECT_EQ(r.err.find("expired partial \"" + std::string(gone) + "\": 13 bytes, "
                                 "last written ") != std::string::npos,
                      removed)
                << r.err;
        }
    }
}

TEST(Daemon, EveryProgramWithOptionsTellsItsVersion) {
    const std::string want = std::string(" (" UDP_UPLOAD_PACKAGE ") " UDP_UPLOAD_VERSION "\n");
    for (const char* name : {"receiver", "relay", "lockstep"}) {
        auto r = run_program({program(name), "--version"}, "/");
        EXPECT_EQ(r.status, 0) << name;
        EXPECT_EQ(r.out, name + want);
    }
}

}  // namespace
