// The receiver as a daemon, run as the real program: a start that fails on
// its port leaves no storage behind, partials abandoned for longer than
// their age are removed when it starts, an upload too large for the disk's
// free space is refused at its request, its lines carry a time stamp or,
// on the journal, a priority, and the programs tell their version.
#include <gmock/gmock.h>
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
#include <regex>
#include <string>
#include <vector>

#include "tests/harness/netns.h"
#include "tests/harness/process.h"
#include "tests/support/bytes.h"
#include "tests/support/files.h"
#include "version/version.h"

namespace {

using ::testing::HasSubstr;

using harness::BackgroundProcess;
using harness::program;
using harness::run_program;
using support::file_exists;
using support::TempDir;
using support::tree;
using support::write_file;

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
    EXPECT_THAT(r.err, HasSubstr("error: cannot bind 127.0.0.1:9000: Address already in use\n"))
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
        {"0",
         {".partial", ".partial/10.0.0.7", ".partial/10.0.0.7/100", ".partial/10.0.0.7/100/old.avi",
          ".partial/4096", ".partial/4096/old.avi", ".partial/4096/young.avi"}},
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
            EXPECT_EQ(r.err.find("expired partial \"" + std::string(gone) +
                                 "\": 13 bytes, "
                                 "last written ") != std::string::npos,
                      removed)
                << r.err;
        }
    }
}

TEST(Daemon, AnUploadThatCannotFitIsRefusedAtItsRequest) {
    REQUIRE_PRIVATE_LOOPBACK();
    TempDir tmp;
    const std::string store = tmp.file("store");
    const std::string client = tmp.file("client");
    ASSERT_EQ(mkdir(store.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(client.c_str(), 0700), 0);
    harness::SmallDisk disk;
    std::string why = disk.mount_at(store, "size=8m");
    if (!why.empty()) GTEST_SKIP() << "no private tmpfs (" << why << "); space test skipped";
    BackgroundProcess receiver;
    ASSERT_TRUE(
        receiver.start({program("receiver"), "--dir", store, "--min-free", "1048576"}, tmp.path()));
    ASSERT_TRUE(receiver.wait_for_stderr("listening on")) << receiver.err();
    // 4 MiB fit into 8 with 1 kept free; 5 more do not fit into the 4 left.
    write_file(client + "/test.avi", support::pattern_bytes(4 << 20, 1));
    auto fits = run_program({program("uploader")}, client);
    EXPECT_EQ(fits.status, 0) << fits.out;
    write_file(client + "/test.avi", support::pattern_bytes(5 << 20, 2));
    auto refused = run_program({program("uploader")}, client);
    EXPECT_EQ(refused.status, 1) << refused.out;
    EXPECT_THAT(refused.out, HasSubstr("[오류]")) << refused.out;
    receiver.signal(SIGTERM);
    auto r = receiver.wait();
    EXPECT_THAT(r.err,
                HasSubstr("\"test.avi\" size 5242880 (needs 5242880 bytes, uploads under way 0, "
                          "free "))
        << r.err;
    EXPECT_THAT(r.err, HasSubstr("): not enough free space\n")) << r.err;
    EXPECT_EQ(tree(store),
              (std::vector<std::string>{".partial", "127.0.0.1", "127.0.0.1/test.avi"}))
        << "the refused upload left no partial";
}

// The ready line as the program writes it to its standard error (the pipe
// the test reads): a shell names that pipe in JOURNAL_STREAM, as systemd
// names the journal's stream, or names another file. In a /run of the
// test's own no journal takes entries, so the line stays on the stream.
TEST(Daemon, LinesAreStampedUnlessStandardErrorIsTheJournal) {
    REQUIRE_PRIVATE_LOOPBACK();
    std::string why = harness::enter_private_run();
    if (!why.empty()) GTEST_SKIP() << "no private /run (" << why << "); journal test skipped";
    TempDir tmp;
    write_file(tmp.file("other"), "");
    struct Case {
        std::string stream_of;  // the file JOURNAL_STREAM names
        const char* line;       // what the ready line must look like
    } cases[] = {
        {"/proc/self/fd/2", "<5>listening on 127\\.0\\.0\\.1:[0-9]+, storing in store\n"},
        {tmp.file("other"),
         "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z receiver: "
         "listening on 127\\.0\\.0\\.1:[0-9]+, storing in store\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stream_of);
        BackgroundProcess receiver;
        ASSERT_TRUE(receiver.start({"/bin/sh", "-c",
                                    "export JOURNAL_STREAM=$(stat -L -c %d:%i \"$1\"); "
                                    "exec \"$0\" --port 0 --dir store",
                                    program("receiver"), c.stream_of},
                                   tmp.path()));
        ASSERT_TRUE(receiver.wait_for_stderr("storing in store\n")) << receiver.err();
        EXPECT_TRUE(std::regex_match(receiver.err(), std::regex(c.line))) << receiver.err();
        receiver.signal(SIGTERM);
        EXPECT_EQ(receiver.wait().status, 0);
    }
}

TEST(Daemon, EveryProgramWithOptionsTellsItsVersion) {
    const std::string want = std::string(" (" UDP_UPLOAD_PACKAGE ") " UDP_UPLOAD_VERSION "\n");
    for (const char* name : {"receiver", "relay", "lockstep", "loadgen", "flood"}) {
        auto r = run_program({program(name), "--version"}, "/");
        EXPECT_EQ(r.status, 0) << name;
        EXPECT_EQ(r.out, name + want);
    }
}

}  // namespace
