// The receiver as a real program: uploads by the real client (fresh,
// resumed, after the receiver was killed, two at once, from machines apart),
// hostile datagrams sent raw, a request while a file is put in place, its
// command line and its stopping.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol/messages.h"
#include "receiver/run/port_group.h"
#include "tests/harness/fake_receiver.h"
#include "tests/harness/netns.h"
#include "tests/harness/process.h"
#include "tests/support/bytes.h"
#include "tests/support/client_lines.h"
#include "tests/support/files.h"
#include "tests/support/hostile_names.h"
#include "tests/support/records.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using namespace std::chrono_literals;
using harness::BackgroundProcess;
using harness::program;
using harness::run_program;
using support::file_exists;
using support::pattern_bytes;
using support::read_file;
using support::TempDir;
using support::write_file;
namespace lines = support::lines;

const char READY[] = "listening on 127.0.0.1:9000";

using support::file_size;
using support::same_bytes;
using support::tree;
using support::wait_for_growth;

// Where the receiver keeps test.avi of the client on 127.0.0.1.
std::string partial_path(const std::string& store, size_t size) {
    return store + "/.partial/127.0.0.1/" + std::to_string(size) + "/test.avi";
}
std::string stored_path(const std::string& store, const std::string& name = "test.avi") {
    return store + "/127.0.0.1/" + name;
}
const std::vector<std::string> STORED_ONLY = {".partial", "127.0.0.1", "127.0.0.1/test.avi"};

// A scratch layout: the receiver's storage folder and a client folder.
class ReceiverE2E : public ::testing::Test {
protected:
    void SetUp() override {
        store_ = tmp_.file("store");
        client_dir_ = make_dir("client");
    }

    std::string make_dir(const std::string& name) {
        std::string p = tmp_.file(name);
        EXPECT_EQ(mkdir(p.c_str(), 0700), 0) << p;
        return p;
    }

    // Starts the receiver on the test's loopback and waits for its ready
    // line.
    void start_receiver(BackgroundProcess& p, std::vector<std::string> extra = {},
                        const std::string& ready = READY) {
        std::vector<std::string> argv = {program("receiver"), "--dir", store_};
        argv.insert(argv.end(), extra.begin(), extra.end());
        ASSERT_TRUE(p.start(argv, tmp_.path())) << std::strerror(errno);
        ASSERT_TRUE(p.wait_for_stderr(ready)) << p.err();
    }

    // Starts a client in `dir` with its standard output kept in dir/out.
    void start_client(BackgroundProcess& p, const std::string& dir,
                      const std::string& name = "uploader") {
        ASSERT_TRUE(p.start({"/bin/sh", "-c", "exec \"$0\" > out", program(name)}, dir));
    }

    TempDir tmp_;
    std::string store_;
    std::string client_dir_;
};

TEST_F(ReceiverE2E, FreshAndResumedUploadsEndByteIdentical) {
    REQUIRE_PRIVATE_LOOPBACK();
    struct Case {
        const char* note;
        size_t size;
        size_t held;  // bytes already in the partial when the client asks
    } cases[] = {
        {"fresh", 300 * 1024 + 17, 0},
        {"fresh, whole chunks", 64 * 4096, 0},
        {"resumed mid-chunk", 1024 * 1024 + 123, 400000},
        {"resumed at a chunk boundary", 40960, 8192},
        {"resumed with one byte missing", 10000, 9999},
    };
    unsigned seed = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.note);
        std::filesystem::remove_all(store_);
        const std::string file = pattern_bytes(c.size, seed++);
        write_file(client_dir_ + "/test.avi", file);
        if (c.held > 0) {
            std::filesystem::create_directories(
                std::filesystem::path(partial_path(store_, c.size)).parent_path());
            write_file(partial_path(store_, c.size), file.substr(0, c.held));
        }
        BackgroundProcess receiver;
        start_receiver(receiver);
        auto r = run_program({program("uploader")}, client_dir_);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_THAT(r.out, HasSubstr(lines::DONE_PREFIX + std::to_string(c.size) + " 바이트"))
            << r.out;
        EXPECT_TRUE(same_bytes(read_file(stored_path(store_)), file));
        EXPECT_EQ(tree(store_), STORED_ONLY);
        // The receiver now holds it whole, and says so.
        auto again = run_program({program("uploader")}, client_dir_);
        EXPECT_EQ(again.status, 1) << again.out;
        EXPECT_THAT(again.out, HasSubstr(lines::ALREADY_HELD)) << again.out;

        receiver.signal(SIGTERM);
        auto stopped = receiver.wait();
        EXPECT_EQ(stopped.status, 0) << stopped.err;
        std::string begun =
            "\"test.avi\" size " + std::to_string(c.size) + " at " + std::to_string(c.held) + "\n";
        EXPECT_THAT(stopped.err, HasSubstr("begun 127.0.0.1:")) << stopped.err;
        EXPECT_THAT(stopped.err, HasSubstr(begun)) << stopped.err;
        // The client resends the last chunk held, to be compared.
        size_t resent_from = c.held > 4096 ? c.held - 4096 : 0;
        EXPECT_THAT(stopped.err,
                    HasSubstr(std::to_string(c.size - resent_from) + " bytes received in "))
            << stopped.err;
        EXPECT_THAT(stopped.err, HasSubstr("MiB/s, stored in " + store_ + "/127.0.0.1\n"))
            << stopped.err;
    }
}

TEST_F(ReceiverE2E, ReceiverKilledMidUploadThenRestartedEndsByteIdentical) {
    REQUIRE_PRIVATE_LOOPBACK();
    const size_t size = 48 * 1024 * 1024 + 5;
    const std::string file = pattern_bytes(size, 7);
    write_file(client_dir_ + "/test.avi", file);
    const std::string partial = partial_path(store_, size);
    // Made beforehand so that its growth can be watched from the start.
    std::filesystem::create_directories(std::filesystem::path(partial).parent_path());

    auto receiver = std::make_unique<BackgroundProcess>();
    start_receiver(*receiver);
    BackgroundProcess client;
    start_client(client, client_dir_, "uploader_fast");
    ASSERT_TRUE(wait_for_growth(partial, 1024 * 1024, 30s)) << "partial at " << file_size(partial);
    receiver->signal(SIGKILL);
    auto killed = receiver->wait();
    EXPECT_EQ(killed.signal, SIGKILL);
    // Without its receiver the client gives up (refused or timed out).
    auto first = client.wait(60s);
    EXPECT_FALSE(first.timed_out);
    EXPECT_THAT(read_file(client_dir_ + "/out"), Not(HasSubstr(lines::DONE_PREFIX)));

    long long held = file_size(partial);
    ASSERT_GT(held, 0);
    ASSERT_LT(held, static_cast<long long>(size)) << "finished before it could be interrupted";
    receiver = std::make_unique<BackgroundProcess>();
    start_receiver(*receiver);
    auto r = run_program({program("uploader")}, client_dir_);
    EXPECT_EQ(r.status, 0) << r.out.substr(r.out.size() > 2000 ? r.out.size() - 2000 : 0);
    EXPECT_THAT(r.out, HasSubstr(lines::DONE_PREFIX + std::to_string(size) + " 바이트"));
    EXPECT_TRUE(same_bytes(read_file(stored_path(store_)), file));
    receiver->signal(SIGTERM);
    auto log = receiver->wait();
    // Every byte on disk when the receiver was killed counted.
    EXPECT_THAT(log.err,
                HasSubstr(" size " + std::to_string(size) + " at " + std::to_string(held) + "\n"))
        << log.err;
}

TEST_F(ReceiverE2E, TwoClientsWithDifferentFilesAtOnce) {
    REQUIRE_PRIVATE_LOOPBACK();
    // Clients on one machine: the two files, both named test.avi, differ in
    // size, so they are two uploads, and the one that completes last is the
    // stored file.
    const std::string dirs[2] = {make_dir("one"), make_dir("two")};
    const std::string files[2] = {pattern_bytes(8 * 1024 * 1024, 11),
                                  pattern_bytes(6 * 1024 * 1024 + 1, 12)};
    for (int i = 0; i < 2; ++i) write_file(dirs[i] + "/test.avi", files[i]);
    BackgroundProcess receiver;
    start_receiver(receiver);
    BackgroundProcess clients[2];
    for (int i = 0; i < 2; ++i) start_client(clients[i], dirs[i]);
    for (int i = 0; i < 2; ++i) {
        auto r = clients[i].wait(120s);
        EXPECT_EQ(r.status, 0) << i;
        EXPECT_THAT(read_file(dirs[i] + "/out"),
                    HasSubstr(lines::DONE_PREFIX + std::to_string(files[i].size())))
            << i;
    }
    receiver.signal(SIGTERM);
    auto log = receiver.wait();
    size_t done[2];
    for (int i = 0; i < 2; ++i) {
        std::string line = "\"test.avi\" size " + std::to_string(files[i].size()) + ": " +
                           std::to_string(files[i].size()) + " bytes received";
        done[i] = log.err.find(line);
        ASSERT_NE(done[i], std::string::npos) << log.err;
    }
    const std::string& last = done[0] > done[1] ? files[0] : files[1];
    EXPECT_TRUE(same_bytes(read_file(stored_path(store_)), last));
    EXPECT_EQ(tree(store_), STORED_ONLY);
}

// The test's own socket to the receiver, for raw datagrams.
class RawPeer : public harness::UdpPeer {
public:
    explicit RawPeer(uint16_t port = 9000, const char* source = nullptr, const char* to = nullptr)
        : UdpPeer(port, source, to) {}
    // Sends `m` and returns the reply; fails the test on no reply within
    // the limit or a reply that is not 264 bytes naming m's file.
    AckMessage exchange(const DataMessage& m) {
        send_bytes(&m, sizeof m);
        AckMessage ack{};
        ack.offset = INT32_MIN;
        ssize_t got = receive(&ack, sizeof ack, 5000);
        if (got < 0) {
            ADD_FAILURE() << "no reply";
            return ack;
        }
        EXPECT_EQ(got, static_cast<ssize_t>(sizeof ack));
        EXPECT_EQ(std::memcmp(ack.fileName, m.fileName, NAME_SIZE), 0);
        EXPECT_EQ(ack.fileSize, m.fileSize);
        return ack;
    }
};

DataMessage message(const std::string& name, int32_t size, int32_t offset = 0,
                    const std::string& data = "") {
    return support::data_message(name, size, offset, data);
}

TEST_F(ReceiverE2E, TraversalNamesAreRefusedAndNothingAppearsOutside) {
    REQUIRE_PRIVATE_LOOPBACK();
    store_ = tmp_.file("box/store");
    // "/tmp/x" may exist on the machine for other reasons; a name of this
    // test's own shows what the receiver did.
    const std::string absolute = "/tmp/receiver-traversal-" + std::to_string(getpid());
    ASSERT_FALSE(file_exists(absolute));
    const bool had_tmp_x = file_exists("/tmp/x");
    BackgroundProcess receiver;
    start_receiver(receiver);
    RawPeer peer;
    // A datagram of the wrong size gets no reply: the next reply to arrive
    // answers the request sent after it.
    const char junk[100] = "test.avi";
    peer.send_bytes(junk, sizeof junk);
    std::vector<std::string> names = {"../../x", absolute, "x/"};
    for (const support::HostileName& h : support::hostile_names()) names.push_back(h.name);
    for (const std::string& name : names) {
        SCOPED_TRACE(name.substr(0, 40));
        EXPECT_EQ(peer.exchange(message(name, 10)).offset, -1);
        EXPECT_EQ(peer.exchange(message(name, 10, 0, "0123456789")).offset, -1);
    }
    EXPECT_FALSE(file_exists(absolute));
    if (!had_tmp_x) {
        EXPECT_FALSE(file_exists("/tmp/x"));
    }
    EXPECT_EQ(tree(tmp_.path()),
              (std::vector<std::string>{"box", "box/store", "box/store/.partial", "client"}));
    // A valid upload still goes through on the same receiver.
    EXPECT_EQ(peer.exchange(message("ok", 3)).offset, 0);
    EXPECT_EQ(peer.exchange(message("ok", 3, 0, "abc")).offset, 3);
    EXPECT_EQ(read_file(stored_path(store_, "ok")), "abc");

    receiver.signal(SIGTERM);
    auto log = receiver.wait();
    EXPECT_THAT(log.err, HasSubstr("dropped 127.0.0.1:")) << log.err;
    // Refusals from one machine for one reason fold into a count.
    EXPECT_THAT(log.err, HasSubstr("\"../../x\" size 10: name has a path separator")) << log.err;
    EXPECT_THAT(log.err, HasSubstr("refused 127.0.0.1: name has a path separator (")) << log.err;
}

TEST_F(ReceiverE2E, AnInterruptedClientRunAgainIsNotLockedOut) {
    REQUIRE_PRIVATE_LOOPBACK();
    const std::string file = pattern_bytes(100000, 3);
    write_file(client_dir_ + "/test.avi", file);
    BackgroundProcess receiver;
    start_receiver(receiver);
    // The first run: it asks, sends two chunks, then falls silent.
    {
        RawPeer first;
        ASSERT_EQ(first.exchange(message("test.avi", 100000)).offset, 0);
        ASSERT_EQ(first.exchange(message("test.avi", 100000, 0, file.substr(0, 4096))).offset,
                  4096);
        ASSERT_EQ(first.exchange(message("test.avi", 100000, 4096, file.substr(4096, 4096))).offset,
                  8192);
    }
    auto r = run_program({program("uploader")}, client_dir_);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr(lines::DONE_PREFIX + std::string("100000 바이트"))) << r.out;
    EXPECT_TRUE(same_bytes(read_file(stored_path(store_)), file));
    receiver.signal(SIGTERM);
    auto log = receiver.wait();
    EXPECT_THAT(log.err,
                HasSubstr("taken over \"test.avi\" size 100000 at 8192 (held on disk) by "))
        << log.err;
}

// A machine's fifth request closes its least recently active upload: one
// that has only asked leaves nothing on disk, and its client, which asks
// once a run, goes on with its first chunk.
TEST_F(ReceiverE2E, AnUploadClosedBeforeItsFirstChunkGoesOnWithIt) {
    REQUIRE_PRIVATE_LOOPBACK();
    const std::string file = pattern_bytes(10000, 4);
    BackgroundProcess receiver;
    start_receiver(receiver, {"--threads", "1"});
    RawPeer peer;
    ASSERT_EQ(peer.exchange(message("a", 10000)).offset, 0);
    for (const char* name : {"b", "c", "d", "e"})
        ASSERT_EQ(peer.exchange(message(name, 10000)).offset, 0);
    for (int32_t at = 0; at < 10000; at += 4096) {
        const int32_t end = std::min(at + 4096, 10000);
        ASSERT_EQ(peer.exchange(message("a", 10000, at, file.substr(at, end - at))).offset, end);
    }
    EXPECT_TRUE(same_bytes(read_file(stored_path(store_, "a")), file));
    receiver.signal(SIGTERM);
    auto log = receiver.wait();
    EXPECT_THAT(log.err, HasSubstr("\"a\" size 10000 at 0: too many uploads from this machine at "
                                   "once"))
        << log.err;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool ADDRESS_SANITIZER = true;
#else
constexpr bool ADDRESS_SANITIZER = false;
#endif

// The receiver's command line run with its flushes held back `ms` each,
// the flushes of folders failing when `fail_folders` is set, and its
// flushes, renames and replies recorded in the file `record` when one is
// named (tests/receiver/slow_sync.cpp).
std::vector<std::string> with_slow_flushes(std::vector<std::string> argv, int ms,
                                           bool fail_folders = false,
                                           const std::string& record = "") {
    std::vector<std::string> env = {
        "/usr/bin/env", std::string("LD_PRELOAD=") + SLOW_SYNC_LIBRARY,
        "SLOW_SYNC_MS=" + std::to_string(ms),
        std::string("SLOW_SYNC_FAIL_FOLDERS=") + (fail_folders ? "1" : "0"),
        "SLOW_SYNC_RECORD=" + record};
    // ASan wants its runtime first among the loaded libraries and ends the
    // program when a preload comes before it.
    if (ADDRESS_SANITIZER) {
        const char* given = std::getenv("ASAN_OPTIONS");
        env.push_back(std::string("ASAN_OPTIONS=") + (given ? given : "") +
                      (given && *given ? ":" : "") + "verify_asan_link_order=0");
    }
    argv.insert(argv.begin(), env.begin(), env.end());
    return argv;
}

// The chunk that completes an upload is answered once the file is flushed
// and renamed into place. The client run again on the same machine (a new
// port) may ask for that upload meanwhile: it must be answered too, once
// the file is in place, with the whole size, not left to time out.
TEST_F(ReceiverE2E, ARequestWhileTheFileIsPutInPlaceIsAnsweredWithTheWholeSize) {
    REQUIRE_PRIVATE_LOOPBACK();
    const int32_t size = 10000;
    const std::string file = pattern_bytes(size, 4);
    BackgroundProcess receiver;
    ASSERT_TRUE(
        receiver.start(with_slow_flushes({program("receiver"), "--dir", store_}, 300), tmp_.path()))
        << std::strerror(errno);
    ASSERT_TRUE(receiver.wait_for_stderr(READY)) << receiver.err();
    // A library the loader cannot preload is only warned about: the flushes
    // would go at full speed and the request race them.
    ASSERT_THAT(receiver.err(), Not(HasSubstr("preloaded"))) << receiver.err();

    RawPeer first;
    ASSERT_EQ(first.exchange(message("f", size)).offset, 0);
    ASSERT_EQ(first.exchange(message("f", size, 0, file.substr(0, 4096))).offset, 4096);
    ASSERT_EQ(first.exchange(message("f", size, 4096, file.substr(4096, 4096))).offset, 8192);
    // The last chunk, and at once the next run's request: it comes while the
    // file is being flushed.
    DataMessage last = message("f", size, 8192, file.substr(8192));
    first.send_bytes(&last, sizeof last);
    RawPeer next;
    DataMessage ask = message("f", size);
    next.send_bytes(&ask, sizeof ask);

    AckMessage ack{};
    ASSERT_EQ(next.receive(&ack, sizeof ack, 10000), static_cast<ssize_t>(sizeof ack))
        << "the request got no reply";
    EXPECT_EQ(support::name_of(ack.fileName), "f");
    EXPECT_EQ(ack.fileSize, size);
    EXPECT_EQ(ack.offset, size);
    EXPECT_TRUE(same_bytes(read_file(stored_path(store_, "f")), file))
        << "answered before in place";
    AckMessage done{};
    ASSERT_EQ(first.receive(&done, sizeof done, 10000), static_cast<ssize_t>(sizeof done));
    EXPECT_EQ(done.offset, size);
    receiver.signal(SIGTERM);
    auto log = receiver.wait();
    EXPECT_EQ(log.status, 0) << log.err;
}

// Once the rename is done the file is stored: a folder flush that fails
// after it is an error for the operator, not a refusal that would send the
// client to upload a file that is already in place.
TEST_F(ReceiverE2E, AFolderFlushFailingAfterTheRenameStillAnswersStored) {
    REQUIRE_PRIVATE_LOOPBACK();
    const std::string file = pattern_bytes(100000, 6);
    write_file(client_dir_ + "/test.avi", file);
    BackgroundProcess receiver;
    ASSERT_TRUE(receiver.start(
        with_slow_flushes({program("receiver"), "--dir", store_}, 0, /*fail_folders=*/true),
        tmp_.path()))
        << std::strerror(errno);
    ASSERT_TRUE(receiver.wait_for_stderr(READY)) << receiver.err();
    auto r = run_program({program("uploader")}, client_dir_);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr(lines::DONE_PREFIX + std::string("100000 바이트"))) << r.out;
    EXPECT_TRUE(same_bytes(read_file(stored_path(store_)), file));
    receiver.signal(SIGTERM);
    auto log = receiver.wait();
    EXPECT_THAT(log.err, HasSubstr("error: stored \"test.avi\" size 100000, but: fsync "))
        << log.err;
}

// A completed upload is answered only once it is durable under its final
// name: the partial's own data flushed before the rename (a flush of the
// folders makes the new name durable, not the data it names), the folder
// flushed after it, and both before the completing reply leaves.
TEST_F(ReceiverE2E, ThePartialIsFlushedBeforeItsRenameAndTheCompletingReply) {
    REQUIRE_PRIVATE_LOOPBACK();
    const int32_t size = 10000;
    const std::string file = pattern_bytes(size, 7);
    const std::string record = tmp_.file("record");
    BackgroundProcess receiver;
    ASSERT_TRUE(receiver.start(
        with_slow_flushes({program("receiver"), "--dir", store_}, 0, false, record), tmp_.path()))
        << std::strerror(errno);
    ASSERT_TRUE(receiver.wait_for_stderr(READY)) << receiver.err();
    RawPeer peer;
    ASSERT_EQ(peer.exchange(message("f", size)).offset, 0);
    for (int32_t at = 0; at < size; at += 4096) {
        const int32_t end = std::min(at + 4096, size);
        ASSERT_EQ(peer.exchange(message("f", size, at, file.substr(at, end - at))).offset, end);
    }
    // Read once the completing reply is here: what the receiver did before it.
    std::vector<std::string> done;
    const std::string text = read_file(record);
    for (size_t from = 0, nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1)
        done.push_back(text.substr(from, nl - from));
    const std::string store = std::filesystem::canonical(store_).string();
    const std::string partial = store + "/.partial/127.0.0.1/" + std::to_string(size) + "/f";
    const std::string folder = store + "/127.0.0.1";
    auto first = [&](std::initializer_list<std::string> lines) {
        auto at = std::find_first_of(done.begin(), done.end(), lines.begin(), lines.end());
        return at - done.begin();
    };
    const auto none = static_cast<std::ptrdiff_t>(done.size());
    const auto flushed = first({"fsync " + partial, "fdatasync " + partial});
    const auto renamed = first({"rename " + partial + " " + folder + "/f"});
    const auto folder_flushed = first({"fsync " + folder});
    const auto replied = first({"reply " + std::to_string(size)});
    SCOPED_TRACE("the record:\n" + text);
    EXPECT_LT(flushed, none) << "the partial was never flushed";
    EXPECT_LT(renamed, none) << "the partial was never renamed";
    EXPECT_LT(replied, none) << "the completing reply is not recorded";
    EXPECT_LT(flushed, renamed);
    EXPECT_LT(renamed, folder_flushed);
    EXPECT_LT(folder_flushed, replied);
    EXPECT_TRUE(same_bytes(read_file(stored_path(store_, "f")), file));
    receiver.signal(SIGTERM);
    EXPECT_EQ(receiver.wait().status, 0);
}

TEST_F(ReceiverE2E, StopsCleanlyOnSignalsAndPartialsStayResumable) {
    REQUIRE_PRIVATE_LOOPBACK();
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        std::filesystem::remove_all(store_);
        const std::string data = pattern_bytes(20000, 5);
        {
            BackgroundProcess receiver;
            start_receiver(receiver);
            RawPeer peer;
            ASSERT_EQ(peer.exchange(message("f", 20000)).offset, 0);
            ASSERT_EQ(peer.exchange(message("f", 20000, 0, data.substr(0, 4096))).offset, 4096);
            ASSERT_EQ(peer.exchange(message("f", 20000, 4096, data.substr(4096, 4096))).offset,
                      8192);
            receiver.signal(sig);
            auto r = receiver.wait();
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.signal, 0);
            EXPECT_THAT(r.err, HasSubstr("closed 127.0.0.1:")) << r.err;
            EXPECT_THAT(r.err, HasSubstr("\"f\" size 20000 at 8192: receiver stopped")) << r.err;
        }
        // Quiet still says it is ready, and the answer comes from the disk
        // (one chunk back, to compare).
        BackgroundProcess receiver;
        start_receiver(receiver, {"--quiet"});
        RawPeer peer;
        EXPECT_EQ(peer.exchange(message("f", 20000)).offset, 4096);
        receiver.signal(SIGTERM);
        auto r = receiver.wait();
        EXPECT_EQ(r.status, 0);
        EXPECT_THAT(r.err, Not(HasSubstr("begun"))) << r.err;
    }
}

// A receiver whose address moves to another host, which takes its clients
// over from the shared partials, lets go of its uploads: it must not trust
// what it remembers of them if the address comes back. It hears of the
// move from the kernel, or from a failover's notify script by SIGUSR1.
TEST_F(ReceiverE2E, TheAddressLeavingOrSIGUSR1ClosesTheUploadsAndTheDiskResumesThem) {
    REQUIRE_PRIVATE_LOOPBACK();
    struct Case {
        const char* bind;
        const char* to;  // where the client sends
        std::vector<const char*> removed;
        const char* line;
    } cases[] = {
        // Another address of the host is not the receiver's.
        {"10.77.0.5",
         "10.77.0.5",
         {"10.77.0.6", "10.77.0.5"},
         "address 10.77.0.5 left this host: closed 1 upload, partials kept"},
        {"0.0.0.0",
         "127.0.0.1",
         {"10.77.0.6"},
         "address 10.77.0.6 left this host: closed 1 upload, partials kept"},
        {"10.77.0.5", "10.77.0.5", {}, "told by SIGUSR1 to let go: closed 1 upload, partials kept"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::filesystem::remove_all(store_);
        for (const char* a : {"10.77.0.5", "10.77.0.6"})
            ASSERT_EQ(harness::ip_command({"addr", "replace", std::string(a) + "/32", "dev", "lo"}),
                      "");
        const std::string data = pattern_bytes(20000, 6);
        BackgroundProcess receiver;
        start_receiver(receiver, {"--bind", c.bind, "--threads", "2"},
                       std::string("listening on ") + c.bind + ":9000");
        RawPeer peer(9000, "127.0.0.1", c.to);
        ASSERT_EQ(peer.exchange(message("f", 20000)).offset, 0);
        for (int32_t at = 0; at < 8192; at += 4096)
            ASSERT_EQ(peer.exchange(message("f", 20000, at, data.substr(at, 4096))).offset,
                      at + 4096);
        for (const char* a : c.removed)
            ASSERT_EQ(harness::ip_command({"addr", "del", std::string(a) + "/32", "dev", "lo"}),
                      "");
        if (c.removed.empty()) receiver.signal(SIGUSR1);
        ASSERT_TRUE(receiver.wait_for_stderr(c.line)) << receiver.err();
        EXPECT_THAT(receiver.err(), HasSubstr("\"f\" size 20000 at 8192: ")) << receiver.err();
        // Back, the address finds the upload on disk: one chunk back, to
        // compare, and on to the end.
        for (const char* a : c.removed)
            ASSERT_EQ(harness::ip_command({"addr", "add", std::string(a) + "/32", "dev", "lo"}),
                      "");
        ASSERT_EQ(peer.exchange(message("f", 20000)).offset, 4096);
        for (int32_t at = 4096; at < 20000; at += 4096) {
            const int32_t end = std::min(at + 4096, 20000);
            ASSERT_EQ(peer.exchange(message("f", 20000, at, data.substr(at, end - at))).offset,
                      end);
        }
        EXPECT_TRUE(same_bytes(read_file(stored_path(store_, "f")), data));
        receiver.signal(SIGTERM);
        auto r = receiver.wait();
        EXPECT_EQ(r.status, 0) << r.err;
        if (std::strstr(c.line, "10.77.0.6") == nullptr) {
            EXPECT_THAT(r.err, Not(HasSubstr("10.77.0.6 left"))) << r.err;
        }
    }
}

// Datagrams that wait in the socket together, from several machines and
// to two of the host's addresses, are each answered in turn, from the
// address it was sent to, and a machine's replies keep the order of its
// datagrams: more than one call takes, so that what one call took and
// what the next finds are both served so.
TEST_F(ReceiverE2E, DatagramsWaitingTogetherAreAnsweredInOrderEachFromItsOwnAddress) {
    REQUIRE_PRIVATE_LOOPBACK();
    ASSERT_EQ(harness::ip_command({"addr", "replace", "10.77.0.5/32", "dev", "lo"}), "");
    BackgroundProcess receiver;
    start_receiver(receiver, {"--bind", "0.0.0.0", "--threads", "1"}, "listening on 0.0.0.0:9000");
    struct Machine {
        const char* from;
        const char* to;
        const char* name;
    };
    const Machine machines[] = {{"127.0.0.2", "127.0.0.1", "a"},
                                {"127.0.0.3", "10.77.0.5", "b"},
                                {"127.0.0.4", "127.0.0.1", "c"}};
    constexpr int32_t SIZE = 100000;
    constexpr int CHUNKS = 6;  // a request and 6 chunks each: 21 waiting
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (const Machine& m : machines)
        peers.push_back(std::make_unique<RawPeer>(9000, m.from, m.to));
    // Stopped, the receiver leaves all of them waiting in its socket.
    receiver.signal(SIGSTOP);
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(receiver.pid()), &info, WSTOPPED | WNOWAIT), 0)
        << std::strerror(errno);
    const std::string data = pattern_bytes(CHUNKS * 4096, 7);
    for (int i = 0; i <= CHUNKS; ++i)
        for (size_t k = 0; k < peers.size(); ++k) {
            const DataMessage m =
                i == 0 ? message(machines[k].name, SIZE)
                       : message(machines[k].name, SIZE, (i - 1) * 4096,
                                 data.substr(static_cast<size_t>(i - 1) * 4096, 4096));
            peers[k]->send_bytes(&m, sizeof m);
        }
    receiver.signal(SIGCONT);
    for (size_t k = 0; k < peers.size(); ++k) {
        SCOPED_TRACE(machines[k].name);
        for (int i = 0; i <= CHUNKS; ++i) {
            AckMessage ack{};
            ASSERT_EQ(peers[k]->receive(&ack, sizeof ack, 5000), static_cast<ssize_t>(sizeof ack))
                << "no reply from " << machines[k].to << " to datagram " << i;
            EXPECT_EQ(std::string(ack.fileName), machines[k].name);
            EXPECT_EQ(ack.offset, i * 4096) << "datagram " << i;
        }
    }
    receiver.signal(SIGTERM);
    auto r = receiver.wait();
    EXPECT_EQ(r.status, 0) << r.err;
}

// Whether a thread of process `pid` sleeps in a blocking recvmsg, waited
// for until `limit` passes: the kernel tells each thread's system call in
// /proc.
bool asleep_in_receive(pid_t pid, std::chrono::milliseconds limit) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    const auto until = std::chrono::steady_clock::now() + limit;
    do {
        std::error_code ec;
        for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
            std::ifstream in(t.path() / "syscall");
            long nr = -1;
            if (in >> nr && nr == SYS_recvmsg) return true;
        }
        std::this_thread::yield();
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

// A loop with nothing under way sleeps in its receive, where only a
// datagram or the end of its 1 s time-out would wake it of itself. The
// stop, the let-go and the news of a completing flush must still reach it
// at once: each is to be seen well inside that time-out.
TEST_F(ReceiverE2E, ALoopAsleepInItsReceiveWakesAtOnceForTheStopTheLetGoAndACompletion) {
    REQUIRE_PRIVATE_LOOPBACK();
    const auto soon = std::chrono::milliseconds(700);
    struct Case {
        const char* note;
        int signal;        // sent to the receiver, or 0: the last chunk is
        const char* line;  // what the receiver then says, or "" for a reply
    } cases[] = {
        {"the stop", SIGTERM, "stopped by "},
        {"the let-go", SIGUSR1, "told by SIGUSR1 to let go: closed 1 upload, partials kept"},
        // Its flush held back, the loop goes to sleep before the news comes.
        {"a completion", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.note);
        std::filesystem::remove_all(store_);
        const std::string data = pattern_bytes(6000, 9);
        BackgroundProcess receiver;
        ASSERT_TRUE(receiver.start(
            with_slow_flushes({program("receiver"), "--dir", store_, "--threads", "1"}, 20),
            tmp_.path()))
            << std::strerror(errno);
        ASSERT_TRUE(receiver.wait_for_stderr(READY)) << receiver.err();
        ASSERT_THAT(receiver.err(), Not(HasSubstr("preloaded"))) << receiver.err();
        RawPeer peer;
        ASSERT_EQ(peer.exchange(message("f", 6000)).offset, 0);
        ASSERT_EQ(peer.exchange(message("f", 6000, 0, data.substr(0, 4096))).offset, 4096);
        ASSERT_TRUE(asleep_in_receive(receiver.pid(), std::chrono::seconds(10)));
        if (c.signal != 0) {
            receiver.signal(c.signal);
            EXPECT_TRUE(receiver.wait_for_stderr(c.line, soon)) << receiver.err();
        } else {
            DataMessage last = message("f", 6000, 4096, data.substr(4096));
            peer.send_bytes(&last, sizeof last);
            AckMessage ack{};
            ASSERT_EQ(peer.receive(&ack, sizeof ack, static_cast<int>(soon.count())),
                      static_cast<ssize_t>(sizeof ack))
                << "the completing reply waited for the time-out";
            EXPECT_EQ(ack.offset, 6000);
            EXPECT_TRUE(same_bytes(read_file(stored_path(store_, "f")), data));
        }
        if (c.signal != SIGTERM) receiver.signal(SIGTERM);
        EXPECT_EQ(receiver.wait().status, 0) << receiver.err();
    }
}

// A health checker's probe: answered by a receiver, and nothing else. It
// leaves no file and no line; it is not counted as a refusal.
TEST_F(ReceiverE2E, AProbeSucceedsOnlyWhereAReceiverAnswers) {
    REQUIRE_PRIVATE_LOOPBACK();
    struct Case {
        const char* serving;  // the receiver's --bind; "refusing": one that refuses all
        std::vector<std::string> probe;
        int status;
        const char* says;
    } cases[] = {
        {"127.0.0.1", {}, 0, ""},
        {"0.0.0.0", {"--bind", "0.0.0.0"}, 0, ""},
        {"127.0.0.1", {"--port=9001"}, 1, "no receiver on 127.0.0.1:9001 (port unreachable)"},
        {"refusing", {}, 1, "no answer from 127.0.0.1:9000 within 1000 ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.serving) + " " + c.says);
        std::filesystem::remove_all(store_);
        BackgroundProcess receiver;
        std::unique_ptr<harness::FakeReceiver> refusing;
        const bool real = std::string(c.serving) != "refusing";
        if (real)
            start_receiver(receiver, {"--bind", c.serving},
                           std::string("listening on ") + c.serving + ":9000");
        else
            // As a receiver that knows no probe: a refusal is no answer.
            refusing = std::make_unique<harness::FakeReceiver>([](const harness::Datagram& d,
                                                                  size_t) {
                DataMessage m{};
                support::parse_data(d.bytes, m);
                return std::vector<harness::Reply>{{support::bytes_of(support::ack_for(m, -1))}};
            });
        std::vector<std::string> argv = {program("receiver"), "--probe", "--dir", store_};
        argv.insert(argv.end(), c.probe.begin(), c.probe.end());
        auto probe = run_program(argv, tmp_.path());
        EXPECT_EQ(probe.status, c.status) << probe.err;
        EXPECT_EQ(probe.out, "");
        EXPECT_THAT(probe.err, HasSubstr(c.says));
        if (!real) continue;
        receiver.signal(SIGTERM);
        auto r = receiver.wait();
        EXPECT_THAT(r.err, Not(HasSubstr("refused"))) << r.err;
        EXPECT_EQ(tree(store_), std::vector<std::string>{".partial"});
    }
}

TEST_F(ReceiverE2E, StartUpFailuresNameTheirCause) {
    REQUIRE_PRIVATE_LOOPBACK();
    write_file(tmp_.file("plain"), "x");
    struct Case {
        const char* note;
        std::vector<std::string> args;
        int status;
        std::string expect;  // in the one line on standard error
    } cases[] = {
        {"unknown option", {"--frobnicate"}, 2, "--frobnicate"},
        {"bad port", {"--port", "99999"}, 2, "99999"},
        {"bad address", {"--bind", "localhost"}, 2, "localhost"},
        {"address not on this host", {"--bind", "192.0.2.1"}, 1, "Cannot assign requested address"},
        {"storage folder is a file", {"--dir", tmp_.file("plain")}, 1, tmp_.file("plain")},
        {"storage folder under a file", {"--dir", tmp_.file("plain/up")}, 1, "Not a directory"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {program("receiver")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = run_program(argv, tmp_.path(), 10s);
        EXPECT_EQ(r.status, c.status) << c.note << ": " << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.expect)) << c.note << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.note << ": " << r.err;
    }

    // The port is taken by another socket.
    int blocker = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9000);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    auto r = run_program({program("receiver"), "--dir", store_}, tmp_.path(), 10s);
    close(blocker);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("cannot bind 127.0.0.1:9000: Address already in use")) << r.err;

    auto help = run_program({program("receiver"), "--help"}, tmp_.path(), 10s);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: receiver [--bind ADDR] [--port N] [--dir DIR] [--quiet]", 0),
              0u)
        << help.out;
}

// Free inodes of the file system that holds `path` (f_favail).
long long free_inodes(const std::string& path) {
    struct statvfs st;
    return statvfs(path.c_str(), &st) == 0 ? static_cast<long long>(st.f_favail) : -1;
}

// One machine stores empty files under new names, a request each, as fast
// as it is answered (within its budget of requests), on a disk with few
// inodes: its bound of names stops it, and another machine still stores;
// or, with a bound above what the disk holds, the inode margin stops it.
// Either way the refusal names its reason and the disk keeps its margin.
TEST_F(ReceiverE2E, OneMachineCannotUseUpTheInodes) {
    REQUIRE_PRIVATE_LOOPBACK();
    struct Case {
        const char* what;
        bool bound;  // else the margin, some tens of files above what is free
        const char* reason;
    } cases[] = {
        {"its bound", true, "too many files stored for this machine"},
        {"the margin", false, "not enough free inodes"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        store_ = make_dir("store" + std::to_string(n++));
        harness::SmallDisk disk;
        std::string why = disk.mount_at(store_, "size=128m,nr_inodes=5000");
        if (!why.empty()) GTEST_SKIP() << "no private tmpfs (" << why << "); inode test skipped";
        // tmpfs charges a file more than one inode of its count: the
        // margin is set from what is free.
        const long long margin = c.bound ? 1024 : free_inodes(store_) - 120;
        BackgroundProcess receiver;
        start_receiver(receiver, {"--max-stored-per-host", c.bound ? "20" : "100000",
                                  "--min-free-inodes", std::to_string(margin)});
        int stored = 0;
        {
            RawPeer hog(9000, "127.0.0.2");
            while (stored < 60 &&
                   hog.exchange(message("n" + std::to_string(stored), 0)).offset == 0)
                ++stored;
            // A name it holds may always come again.
            if (c.bound) {
                EXPECT_EQ(hog.exchange(message("n0", 100)).offset, 0);
                EXPECT_EQ(hog.exchange(message("n0", 100, 0, std::string(100, 'x'))).offset, 100);
            }
        }
        EXPECT_EQ(stored == 20, c.bound) << stored << " stored";
        EXPECT_GT(stored, 0);
        EXPECT_LT(stored, 60);
        EXPECT_GE(free_inodes(store_), margin);
        RawPeer other(9000, "127.0.0.3");
        EXPECT_EQ(other.exchange(message("test.avi", 0)).offset, c.bound ? 0 : -1);
        receiver.signal(SIGTERM);
        harness::RunResult r = receiver.wait();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_THAT(r.err, HasSubstr("refused 127.0.0.2:")) << r.err;
        EXPECT_THAT(r.err, HasSubstr(std::string("): ") + c.reason + "\n")) << r.err;
        EXPECT_THAT(r.err, Not(HasSubstr("error"))) << r.err;
        EXPECT_EQ(file_exists(store_ + "/127.0.0.3/test.avi"), c.bound);
        if (c.bound) {
            EXPECT_EQ(file_size(store_ + "/127.0.0.2/n0"), 100);
        }
    }
}

// Machines apart. All of 127.0.0.0/8 is this host's loopback, so another
// source address is another machine to the receiver: raw peers bind
// 127.0.0.2 and 127.0.0.3, and the real client is made to appear as one by a
// relay that sends from such an address. The client talks to 9000, where
// the relay listens; the receiver is on 9001.
class MachinesE2E : public ReceiverE2E {
protected:
    static constexpr uint16_t RECEIVER_PORT = 9001;
    static constexpr int32_t SIZE = 300 * 1024 + 17;

    void start_receiver(BackgroundProcess& p, std::vector<std::string> extra = {}) {
        extra.insert(extra.begin(), {"--port", std::to_string(RECEIVER_PORT)});
        ReceiverE2E::start_receiver(p, extra, "listening on 127.0.0.1:9001");
    }
    // Runs the real client in `dir` as machine `host`.
    harness::RunResult upload_from(const char* host, const std::string& dir) {
        BackgroundProcess relay;
        EXPECT_TRUE(
            relay.start({program("relay"), "--listen", "127.0.0.1:9000", "--target",
                         "127.0.0.1:9001", "--source", host, "--seed", "1", "--max-seconds", "120"},
                        tmp_.path()));
        EXPECT_TRUE(relay.wait_for_stderr("relay listening on")) << relay.err();
        auto r = run_program({program("uploader")}, dir);
        relay.signal(SIGTERM);
        relay.wait();
        return r;
    }
    // A client run on machine `host` that sends the request and `chunks`
    // chunks of `file`, then breaks off.
    void break_off(const char* host, const std::string& file, int chunks) {
        RawPeer peer(RECEIVER_PORT, host);
        int32_t size = static_cast<int32_t>(file.size());
        ASSERT_EQ(peer.exchange(message("test.avi", size)).offset, 0);
        for (int32_t at = 0; at < chunks * 4096; at += 4096)
            ASSERT_EQ(peer.exchange(message("test.avi", size, at, file.substr(at, 4096))).offset,
                      at + 4096);
    }
    std::string stored(const std::string& host) const { return store_ + "/" + host + "/test.avi"; }
    std::string client(const std::string& name, const std::string& bytes) {
        std::string dir = make_dir(name);
        write_file(dir + "/test.avi", bytes);
        return dir;
    }
    static bool completed(const harness::RunResult& r) {
        return r.status == 0 && r.out.find(lines::DONE_PREFIX + std::to_string(SIZE) + " 바이트") !=
                                    std::string::npos;
    }
    std::string stop(BackgroundProcess& receiver) {
        receiver.signal(SIGTERM);
        return receiver.wait().err;
    }
};

TEST_F(MachinesE2E, SameNameAndSizeFromTwoMachinesAreTwoUploads) {
    REQUIRE_PRIVATE_LOOPBACK();
    const std::string a = pattern_bytes(SIZE, 21), b = pattern_bytes(SIZE, 22);
    const std::string dir_a = client("a", a), dir_b = client("b", b);
    BackgroundProcess receiver;
    start_receiver(receiver);
    auto r = upload_from("127.0.0.2", dir_a);
    EXPECT_TRUE(completed(r)) << r.out;
    r = upload_from("127.0.0.3", dir_b);
    EXPECT_TRUE(completed(r)) << "not told A's file is held\n" << r.out;
    EXPECT_TRUE(same_bytes(read_file(stored("127.0.0.2")), a));
    EXPECT_TRUE(same_bytes(read_file(stored("127.0.0.3")), b));
    r = upload_from("127.0.0.2", dir_a);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, HasSubstr(lines::ALREADY_HELD)) << r.out;
    std::string log = stop(receiver);
    EXPECT_THAT(log, HasSubstr("stored in " + store_ + "/127.0.0.3\n")) << log;
}

TEST_F(MachinesE2E, AMachineThatBrokeOffResumesItsOwnUploadAfterAnotherOneCompletes) {
    REQUIRE_PRIVATE_LOOPBACK();
    const std::string a = pattern_bytes(SIZE, 23), b = pattern_bytes(SIZE, 24);
    BackgroundProcess receiver;
    start_receiver(receiver);
    ASSERT_NO_FATAL_FAILURE(break_off("127.0.0.2", a, 3));
    auto r = upload_from("127.0.0.3", client("b", b));
    EXPECT_TRUE(completed(r)) << r.out;
    r = upload_from("127.0.0.2", client("a", a));
    EXPECT_TRUE(completed(r)) << r.out;
    EXPECT_TRUE(same_bytes(read_file(stored("127.0.0.2")), a));
    EXPECT_TRUE(same_bytes(read_file(stored("127.0.0.3")), b));
    std::string log = stop(receiver);
    EXPECT_THAT(log, HasSubstr("\"test.avi\" size " + std::to_string(SIZE) + " at 0\n"))
        << "B starts from nothing\n"
        << log;
    // A resumed one chunk short of where it broke off.
    EXPECT_THAT(log, HasSubstr("taken over \"test.avi\" size " + std::to_string(SIZE) +
                               " at 12288 (held on disk) by 127.0.0.2:"))
        << log;
    EXPECT_THAT(log, HasSubstr(std::to_string(SIZE - 8192) + " bytes received")) << log;
}

// Completing an upload tidies its partial's folders, which fails while
// they hold the machine's other partial: that is no error of the receiver.
TEST_F(MachinesE2E, AnUploadCompletedBesideAKeptPartialLogsNoError) {
    REQUIRE_PRIVATE_LOOPBACK();
    const std::string a = pattern_bytes(SIZE, 29);
    BackgroundProcess receiver;
    start_receiver(receiver);
    ASSERT_NO_FATAL_FAILURE(break_off("127.0.0.2", a, 1));
    {
        RawPeer peer(RECEIVER_PORT, "127.0.0.2");
        for (const char* name : {"b", "c"}) {
            EXPECT_EQ(peer.exchange(message(name, 100)).offset, 0);
            EXPECT_EQ(peer.exchange(message(name, 100, 0, std::string(100, 'b'))).offset, 100);
        }
    }
    EXPECT_TRUE(file_exists(store_ + "/.partial/127.0.0.2/" + std::to_string(SIZE) + "/test.avi"));
    std::string log = stop(receiver);
    EXPECT_THAT(log, HasSubstr("completed 127.0.0.2:")) << log;
    EXPECT_THAT(log, Not(HasSubstr("error"))) << log;
}

TEST_F(MachinesE2E, AFileChangedAtEqualSizeIsNeverStoredAsAMix) {
    REQUIRE_PRIVATE_LOOPBACK();
    const std::string old_version = pattern_bytes(SIZE, 25), new_version = pattern_bytes(SIZE, 26);
    const std::string dir = client("a", new_version);
    BackgroundProcess receiver;
    start_receiver(receiver);
    ASSERT_NO_FATAL_FAILURE(break_off("127.0.0.2", old_version, 3));
    // The first run with the new bytes is refused at its first chunk, on
    // each of its sends, and cancels; the next starts afresh and completes.
    auto r = upload_from("127.0.0.2", dir);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(completed(r)) << r.out;
    EXPECT_THAT(r.out, HasSubstr(lines::CANCELLED)) << r.out;
    // Its twenty attempts end in refusals, not in silence: a receiver that
    // answered with what it holds would leave every one to time out. A busy
    // machine may still let one wait run out before the refusal comes.
    const int refusals = lines::count(r.out, lines::REJECTED);
    EXPECT_EQ(refusals + lines::count(r.out, lines::TIMED_OUT), 20) << r.out;
    EXPECT_GE(refusals, 1) << "refused, not timed out\n" << r.out;
    EXPECT_FALSE(file_exists(stored("127.0.0.2")));
    r = upload_from("127.0.0.2", dir);
    EXPECT_TRUE(completed(r)) << r.out;
    EXPECT_TRUE(same_bytes(read_file(stored("127.0.0.2")), new_version));
    std::string log = stop(receiver);
    EXPECT_THAT(log, HasSubstr("discarded 127.0.0.2:")) << log;
}

TEST_F(MachinesE2E, AChunkBeyondWhatTheReceiverHoldsIsRefusedAndTheNextRunResumes) {
    REQUIRE_PRIVATE_LOOPBACK();
    const std::string file = pattern_bytes(SIZE, 27);
    {
        BackgroundProcess receiver;
        start_receiver(receiver);
        ASSERT_NO_FATAL_FAILURE(break_off("127.0.0.2", file, 3));
        stop(receiver);
    }
    // Bytes the client had acknowledged are lost.
    const std::string partial =
        store_ + "/.partial/127.0.0.2/" + std::to_string(SIZE) + "/test.avi";
    ASSERT_EQ(truncate(partial.c_str(), 4096), 0);
    BackgroundProcess receiver;
    start_receiver(receiver);
    {
        RawPeer peer(RECEIVER_PORT, "127.0.0.2");
        EXPECT_EQ(peer.exchange(message("test.avi", SIZE, 12288, file.substr(12288, 4096))).offset,
                  -1);
    }
    auto r = upload_from("127.0.0.2", client("a", file));
    EXPECT_TRUE(completed(r)) << r.out;
    EXPECT_TRUE(same_bytes(read_file(stored("127.0.0.2")), file));
    std::string log = stop(receiver);
    EXPECT_THAT(log, HasSubstr("chunk 12288+4096: chunk begins beyond the bytes held")) << log;
}

TEST_F(MachinesE2E, SharedNamesLetAnotherAddressTakeTheUploadOver) {
    REQUIRE_PRIVATE_LOOPBACK();
    const std::string file = pattern_bytes(SIZE, 28);
    BackgroundProcess receiver;
    start_receiver(receiver, {"--shared-names"});
    ASSERT_NO_FATAL_FAILURE(break_off("127.0.0.2", file, 3));
    auto r = upload_from("127.0.0.3", client("a", file));
    EXPECT_TRUE(completed(r)) << r.out;
    EXPECT_TRUE(same_bytes(read_file(store_ + "/test.avi"), file));
    EXPECT_EQ(tree(store_), (std::vector<std::string>{".partial", "test.avi"}));
    std::string log = stop(receiver);
    EXPECT_THAT(log, HasSubstr("taken over \"test.avi\" size " + std::to_string(SIZE) +
                               " at 12288 (held on disk) by 127.0.0.3:"))
        << log;
}

// Several event loops, each with a share of the machines by their address
// (addresses A with A % 4 == i reach loop i of four): what holds for one
// machine holds on its loop, and the receiver's own bounds hold across them.
class LoopsE2E : public ReceiverE2E {
protected:
    // Where the system cannot steer a port's datagrams by address, the
    // receiver runs one loop (and says so); these claims are then moot.
    void SetUp() override {
        ReceiverE2E::SetUp();
        REQUIRE_PRIVATE_LOOPBACK();
        std::vector<int> socks;
        std::string warning;
        std::string error;
        ASSERT_TRUE(receiver::open_port("127.0.0.1", 0, 2, socks, &warning, &error)) << error;
        for (int s : socks) close(s);
        if (!warning.empty()) GTEST_SKIP() << "the receiver would run one loop: " << warning;
    }

    // 127.0.0.N for N = first, first + 1, ...: consecutive addresses spread
    // over consecutive loops.
    static std::string host(int n) { return "127.0.0." + std::to_string(n); }

    std::string stop(BackgroundProcess& receiver) {
        receiver.signal(SIGTERM);
        harness::RunResult r = receiver.wait();
        EXPECT_EQ(r.status, 0) << r.err;
        return r.err;
    }
};

TEST_F(LoopsE2E, AClientRunAgainFromANewPortTakesItsUploadOverOnEveryLoop) {
    REQUIRE_PRIVATE_LOOPBACK();
    BackgroundProcess receiver;
    start_receiver(receiver, {"--threads", "4"});
    const std::string chunk = pattern_bytes(4096, 31);
    // Two machines on each of the four loops.
    for (int n = 2; n < 10; ++n) {
        SCOPED_TRACE(host(n));
        {
            RawPeer first(9000, host(n).c_str());
            EXPECT_EQ(first.exchange(message("test.avi", 10000)).offset, 0);
            EXPECT_EQ(first.exchange(message("test.avi", 10000, 0, chunk)).offset, 4096);
            EXPECT_EQ(first.exchange(message("test.avi", 10000, 4096, chunk)).offset, 8192);
        }
        // Another port of the same machine: the loop that holds the upload
        // gets the request, and hands the upload to the new client, which
        // resends the last chunk held.
        RawPeer again(9000, host(n).c_str());
        EXPECT_EQ(again.exchange(message("test.avi", 10000)).offset, 4096);
        EXPECT_EQ(again.exchange(message("test.avi", 10000, 4096, chunk)).offset, 8192);
    }
    std::string log = stop(receiver);
    for (int n = 2; n < 10; ++n)
        EXPECT_THAT(log, HasSubstr("taken over \"test.avi\" size 10000 at 8192 (held on disk) by " +
                                   host(n) + ":"))
            << log;
    EXPECT_THAT(log, Not(HasSubstr("refused"))) << log;
}

TEST_F(LoopsE2E, SixtyFourMachinesAtOnceAreAllStoredByteIdentical) {
    REQUIRE_PRIVATE_LOOPBACK();
    BackgroundProcess receiver;
    start_receiver(receiver, {"--threads", "4"});
    harness::RunResult r = run_program({program("loadgen"), "--uploads", "64", "--bytes", "300017",
                                        "--hosts", "127.0.0.2", "--dir", store_},
                                       tmp_.path(), 120s);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("checked=64 ")) << r.out;
    EXPECT_THAT(r.out, HasSubstr("done=64 refused=0 gave_up=0 unfinished=0")) << r.out;
    stop(receiver);
}

// Unlike the client, the load generator goes on after a port-unreachable:
// started before any receiver listens on the address it is pointed to, it
// completes every upload once one does.
TEST_F(ReceiverE2E, LoadGeneratorGoesOnAfterAPortUnreachable) {
    REQUIRE_PRIVATE_LOOPBACK();
    make_dir("store");
    BackgroundProcess load;
    const std::string out = tmp_.path() + "/loadgen.out";
    ASSERT_TRUE(load.start({program("loadgen"), "--uploads", "4", "--bytes", "20000", "--to",
                            "127.0.0.3", "--timeout-ms", "100", "--dir", store_},
                           tmp_.path(), out));
    ASSERT_TRUE(load.wait_for_stderr("loadgen: port unreachable, going on")) << load.err();
    BackgroundProcess receiver;
    ASSERT_TRUE(harness::start_receiver_at(receiver, "127.0.0.3", store_)) << receiver.err();
    harness::RunResult r = load.wait(60s);
    const std::string line = support::read_file(out);
    EXPECT_EQ(r.status, 0) << line << r.err;
    EXPECT_THAT(line, HasSubstr("checked=4 ")) << line;
    EXPECT_THAT(line, HasSubstr("done=4 refused=0 gave_up=0 unfinished=0")) << line;
    EXPECT_THAT(line, Not(HasSubstr(" unreachable=0"))) << line;
    receiver.signal(SIGTERM);
    EXPECT_EQ(receiver.wait().status, 0);
}

// One machine asks for all the room above the margin and sends nothing:
// machines of the other loops are served at once (its claim counts for a
// quarter of that room, on every loop), with the receiver's default loops.
TEST_F(LoopsE2E, AMachineThatOnlyAsksLeavesTheOtherLoopsRoom) {
    REQUIRE_PRIVATE_LOOPBACK();
    make_dir("store");
    harness::SmallDisk disk;
    std::string why = disk.mount_at(store_, "size=256m");
    if (!why.empty()) GTEST_SKIP() << "no private tmpfs (" << why << "); space test skipped";
    BackgroundProcess receiver;
    start_receiver(receiver);
    struct statvfs st;
    ASSERT_EQ(statvfs(store_.c_str(), &st), 0);
    const long long free = static_cast<long long>(st.f_bavail) * st.f_frsize;
    const int32_t hog = static_cast<int32_t>(free - (64 << 20) - 4096);
    // 127.0.0.4, .5 and .6 reach three loops (of two, .4 and .6 share one).
    RawPeer asker(9000, "127.0.0.4"), b(9000, "127.0.0.5"), c(9000, "127.0.0.6");
    ASSERT_EQ(asker.exchange(message("all", hog)).offset, 0);
    EXPECT_EQ(b.exchange(message("b", 8192)).offset, 0);
    EXPECT_EQ(c.exchange(message("c", 8192)).offset, 0);
    std::string log = stop(receiver);
    EXPECT_THAT(log, Not(HasSubstr("refused"))) << log;
}

// --max-uploads counts the sessions of all loops: past it, a session that
// has only asked gives its slot to the newcomer, from whichever loop; else a
// loop closes its own least recently active one, and one with none refuses.
TEST_F(LoopsE2E, MaxUploadsHoldsAcrossLoops) {
    REQUIRE_PRIVATE_LOOPBACK();
    BackgroundProcess receiver;
    start_receiver(receiver, {"--threads", "4", "--max-uploads", "2"});
    // 127.0.0.4 and .8 on loop 0, .5 on loop 1, .6 on loop 2.
    RawPeer a(9000, "127.0.0.4"), b(9000, "127.0.0.5"), c(9000, "127.0.0.6"), d(9000, "127.0.0.8");
    EXPECT_EQ(a.exchange(message("a", 100)).offset, 0);
    EXPECT_EQ(a.exchange(message("a", 100, 0, std::string(10, 'a'))).offset, 10);
    EXPECT_EQ(b.exchange(message("b", 100)).offset, 0);
    EXPECT_EQ(b.exchange(message("b", 100, 0, std::string(10, 'b'))).offset, 10);
    EXPECT_EQ(c.exchange(message("c", 100)).offset, -1);
    EXPECT_EQ(d.exchange(message("d", 100)).offset, 0);
    // b's loop kept its upload.
    EXPECT_EQ(b.exchange(message("b", 100, 10, std::string(90, 'b'))).offset, 100);
    std::string log = stop(receiver);
    EXPECT_THAT(log, HasSubstr("refused 127.0.0.6:")) << log;
    EXPECT_THAT(log, HasSubstr("\"c\" size 100: too many uploads at once")) << log;
    EXPECT_THAT(log, HasSubstr("closed 127.0.0.4:")) << log;
    EXPECT_THAT(log, HasSubstr("\"a\" size 100 at 10: too many uploads at once, closed the least "
                               "recently active"))
        << log;
}

// Each loop's table is made for its share of --max-uploads and borrows
// past it: one loop may hold every upload of the bound, and past the bound
// the other loops' machines are still refused.
TEST_F(LoopsE2E, OneLoopMayHoldTheWholeBoundAndNoMore) {
    REQUIRE_PRIVATE_LOOPBACK();
    BackgroundProcess receiver;
    start_receiver(receiver, {"--threads", "2", "--max-uploads", "4"});
    // 127.0.0.2 and .4 on loop 0, .3 on loop 1.
    RawPeer a(9000, "127.0.0.2"), b(9000, "127.0.0.4"), c(9000, "127.0.0.3");
    const std::string file = pattern_bytes(100, 34);
    for (RawPeer* p : {&a, &b})
        for (const char* name : {"x", "y"}) {
            EXPECT_EQ(p->exchange(message(name, 100)).offset, 0) << name;
            EXPECT_EQ(p->exchange(message(name, 100, 0, file.substr(0, 10))).offset, 10) << name;
        }
    EXPECT_EQ(c.exchange(message("z", 100)).offset, -1) << "past the bound";
    EXPECT_EQ(a.exchange(message("x", 100, 10, file.substr(10))).offset, 100);
    EXPECT_EQ(c.exchange(message("z", 100)).offset, 0) << "in the slot x gave back";
    std::string log = stop(receiver);
    EXPECT_TRUE(same_bytes(read_file(store_ + "/127.0.0.2/x"), file));
    EXPECT_THAT(log, HasSubstr("refused 127.0.0.3:")) << log;
    EXPECT_THAT(log, HasSubstr("\"z\" size 100: too many uploads at once")) << log;
    EXPECT_THAT(log, Not(HasSubstr("closed the least recently active"))) << log;
}

// Requests cost one datagram each: the machines of one loop that only ask
// must not fill the receiver's bound against the machines of another.
TEST_F(LoopsE2E, RequestsAloneNeverKeepAnotherLoopsMachinesOut) {
    REQUIRE_PRIVATE_LOOPBACK();
    BackgroundProcess receiver;
    start_receiver(receiver, {"--threads", "2", "--max-uploads", "8"});
    // 127.0.0.2 and .4 on loop 0, each asking for four files and no more;
    // 127.0.0.3 on loop 1.
    RawPeer first(9000, "127.0.0.2"), second(9000, "127.0.0.4");
    for (RawPeer* asker : {&first, &second})
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(asker->exchange(message("f" + std::to_string(i), 100000)).offset, 0);
    const std::string file = pattern_bytes(5000, 32);
    RawPeer other(9000, "127.0.0.3");
    EXPECT_EQ(other.exchange(message("other", 5000)).offset, 0);
    EXPECT_EQ(other.exchange(message("other", 5000, 0, file.substr(0, 4096))).offset, 4096);
    EXPECT_EQ(other.exchange(message("other", 5000, 4096, file.substr(4096))).offset, 5000);
    // One whose slot it took goes on, in the slot it gave back.
    EXPECT_EQ(first.exchange(message("f0", 100000, 0, pattern_bytes(4096, 33))).offset, 4096);
    std::string log = stop(receiver);
    EXPECT_TRUE(same_bytes(read_file(store_ + "/127.0.0.3/other"), file));
    EXPECT_THAT(log, Not(HasSubstr("refused"))) << log;
}

}  // namespace
