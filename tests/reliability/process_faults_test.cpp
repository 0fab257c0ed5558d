// Faults of the processes and of the local file: the receiver or the client
// killed with SIGKILL at a seeded point of the upload, the link cut, and the
// file changed between two runs. Each must end in a byte-identical stored
// file after at most one more client run, and never in a mix of versions.
//
// The point of a kill is a count of datagrams: the relay reports when it
// has seen that many (or, for a room of machines, the load generator when
// that many bytes were acknowledged), and the test acts on that line,
// never on a clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/harness/netns.h"
#include "tests/harness/process.h"
#include "tests/reliability/rig.h"
#include "tests/support/bytes.h"
#include "tests/support/client_lines.h"
#include "tests/support/files.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using reliability::Figures;
using reliability::Rig;
using reliability::RunEnd;
namespace lines = support::lines;

// 257 chunks; an upload of it passes about 520 datagrams through the relay.
const size_t FILE_SIZE = 1024 * 1024 + 17;
const uint64_t DATAGRAMS_OF_UPLOAD = 520;

// A point of the upload, as a count of datagrams from `lo` to below `hi`;
// by default anywhere from its first chunk to a little before its last.
uint64_t kill_point(uint64_t seed, uint64_t lo = 4, uint64_t hi = DATAGRAMS_OF_UPLOAD - 20) {
    uint64_t x = seed * 0x9e3779b97f4a7c15ull;
    x ^= x >> 29;
    return lo + x % (hi - lo);
}

bool whole(RunEnd e) { return e == RunEnd::completed || e == RunEnd::already_held; }

std::string report_at(uint64_t n) { return "relay: after " + std::to_string(n) + " datagrams:"; }

// Starts the client on a fresh file through a relay without faults that
// reports at datagram `point`, and returns once the relay has seen that
// many: the moment to strike.
void upload_until(Rig& rig, uint64_t seed, uint64_t point, harness::BackgroundProcess& client) {
    rig.set_source(support::pattern_bytes(FILE_SIZE, static_cast<unsigned>(seed)));
    ASSERT_NO_FATAL_FAILURE(rig.start_receiver());
    ASSERT_NO_FATAL_FAILURE(rig.start_relay({"--report-at", std::to_string(point)}, seed));
    ASSERT_NO_FATAL_FAILURE(rig.start_client(client));
    ASSERT_TRUE(rig.relay().wait_for_stderr(report_at(point), std::chrono::seconds(60)))
        << rig.relay().err();
}

void record_case(const Figures& f) {
    reliability::record(f, testing::UnitTest::GetInstance()->current_test_info()->name());
}

// Orders of the process faults in the report, after the link profiles.
enum { RECEIVER_KILLED = 20, CLIENT_KILLED, LINK_CUT, FILE_CHANGED, ROOM_KILLED };

class ProcessFaults : public testing::TestWithParam<int> {
protected:
    void SetUp() override { REQUIRE_PRIVATE_LOOPBACK(); }
};

TEST_P(ProcessFaults, ReceiverKilledAtARandomPointAndRestartedEndsByteIdentical) {
    const uint64_t seed = reliability::seed_for(1000 + static_cast<uint64_t>(GetParam()));
    const uint64_t point = kill_point(seed);
    SCOPED_TRACE("receiver killed after datagram " + std::to_string(point) + ", seed " +
                 std::to_string(seed));
    Rig rig;
    Figures f{RECEIVER_KILLED, "receiver killed (SIGKILL) and restarted", 1};
    harness::BackgroundProcess client;
    ASSERT_NO_FATAL_FAILURE(upload_until(rig, seed, point, client));
    rig.kill_receiver();
    long long held = support::file_size(rig.partial_path());
    ASSERT_NO_FATAL_FAILURE(rig.start_receiver());
    // The client meets a silent link meanwhile and sends again; it goes on
    // with the new receiver, which picks the upload up from the disk.
    harness::RunResult first = client.wait(std::chrono::seconds(90));
    first.out = support::read_file(rig.client_dir() + "/out");
    RunEnd e = rig.judge(first, f);
    if (!whole(e)) {
        EXPECT_NE(RunEnd::unexpected, e);
        EXPECT_TRUE(whole(rig.judge(rig.run_client(), f))) << "one more run must complete it";
    }
    rig.stop_relay(f.relay);
    std::string log = rig.stop_receiver();
    if (held > 0) {
        // The second receiver went on from the bytes the first had stored.
        EXPECT_THAT(log,
                    HasSubstr(" size " + std::to_string(FILE_SIZE) + " at " + std::to_string(held)))
            << log;
    }
    record_case(f);
    EXPECT_EQ(0, f.wrong);
}

TEST_P(ProcessFaults, ClientKilledAtARandomPointResumesWithCombinedProgressLines) {
    const uint64_t seed = reliability::seed_for(2000 + static_cast<uint64_t>(GetParam()));
    const uint64_t point = kill_point(seed);
    SCOPED_TRACE("client killed after datagram " + std::to_string(point) + ", seed " +
                 std::to_string(seed));
    Rig rig;
    Figures f{CLIENT_KILLED, "client killed (SIGKILL) and run again", 1};
    harness::BackgroundProcess client;
    ASSERT_NO_FATAL_FAILURE(upload_until(rig, seed, point, client));
    client.signal(SIGKILL);
    harness::RunResult killed = client.wait();
    long long held = support::file_size(rig.partial_path());
    if (killed.signal != SIGKILL) {
        // It ended on its own first; then it must have completed.
        killed.out = support::read_file(rig.client_dir() + "/out");
        EXPECT_TRUE(whole(rig.judge(killed, f))) << killed.out;
    } else {
        rig.judge_killed(f);
        harness::RunResult again = rig.run_client();
        RunEnd e = rig.judge(again, f);
        EXPECT_TRUE(whole(e)) << again.out;
        if (held > 0 && e == RunEnd::completed) {
            // A resumed run prints only the combined lines, starting at
            // what the receiver held (its first chunk is the last one held,
            // sent again to be compared) or past it.
            EXPECT_THAT(again.out, Not(HasSubstr(std::string("\n") + lines::RATE_PREFIX)))
                << again.out;
            EXPECT_NE(0u, again.out.rfind(lines::RATE_PREFIX, 0)) << again.out;
            size_t first = again.out.find(lines::ACK_PREFIX);
            ASSERT_NE(std::string::npos, first) << again.out;
            long long shown =
                std::atoll(again.out.c_str() + first + std::strlen(lines::ACK_PREFIX));
            EXPECT_GE(shown, held) << again.out;
        }
    }
    rig.stop_relay(f.relay);
    rig.stop_receiver();
    record_case(f);
    EXPECT_EQ(0, f.wrong);
}

// A room of machines uploads while the receiver is killed at a seeded point
// and started again on its folder, the machines sending their chunk in
// flight again meanwhile. A reply leaves only once the bytes it counts are
// in the file, so every machine goes on from where it was told: no upload
// is refused, none is given up, and every stored file is the one sent.
TEST_P(ProcessFaults, RoomOfMachinesGoesOnUnrefusedAfterTheReceiverIsKilled) {
    constexpr int MACHINES = 16;  // 127.0.0.2 and on
    constexpr long long SIZE = 4 << 20;
    const uint64_t seed = reliability::seed_for(3000 + static_cast<uint64_t>(GetParam()));
    // Anywhere from the first few chunks to most of the room's bytes.
    const long long room = MACHINES * SIZE;
    const long long point =
        64 * 4096 + static_cast<long long>(kill_point(seed, 0, 1000)) * (room * 3 / 4) / 1000;
    SCOPED_TRACE("receiver killed after " + std::to_string(point) + " bytes acknowledged, seed " +
                 std::to_string(seed));
    Rig rig;
    Figures f{ROOM_KILLED, "receiver killed (SIGKILL) under 16 machines", MACHINES};
    ASSERT_NO_FATAL_FAILURE(rig.start_receiver(reliability::CLIENT_PORT));
    const std::string store = rig.root() + "/store";
    harness::BackgroundProcess load;
    // Unanswered chunks are sent again every 200 ms, 20 times: time enough
    // for the restart.
    ASSERT_TRUE(
        // Its one line of figures goes to load.out.
        load.start({"/bin/sh",
                    "-c",
                    "exec \"$0\" \"$@\" > load.out",
                    harness::program("loadgen"),
                    "--uploads",
                    std::to_string(MACHINES),
                    "--bytes",
                    std::to_string(SIZE),
                    "--port",
                    std::to_string(reliability::CLIENT_PORT),
                    "--hosts",
                    "127.0.0.2",
                    "--dir",
                    store,
                    "--timeout-ms",
                    "200",
                    "--max-seconds",
                    "240",
                    "--report-at",
                    std::to_string(point)},
                   rig.root()));
    ASSERT_TRUE(
        load.wait_for_stderr("loadgen: after " + std::to_string(point) + " bytes acknowledged",
                             std::chrono::seconds(120)))
        << load.err();
    rig.kill_receiver();
    ASSERT_NO_FATAL_FAILURE(rig.start_receiver(reliability::CLIENT_PORT));
    harness::RunResult r = load.wait(std::chrono::seconds(250));
    r.out = support::read_file(rig.root() + "/load.out");
    f.runs = 1;
    size_t at = r.out.find(" done=");
    if (at != std::string::npos) f.completed = std::atoi(r.out.c_str() + at + 6);
    EXPECT_EQ(r.status, 0) << r.out << load.err();
    const std::string all = std::to_string(MACHINES);
    EXPECT_THAT(r.out, HasSubstr("checked=" + all + " ")) << r.out;
    EXPECT_THAT(r.out, HasSubstr("done=" + all + " refused=0 gave_up=0 unfinished=0")) << r.out;
    std::string log = rig.stop_receiver();
    EXPECT_THAT(log, Not(HasSubstr("beyond the bytes held"))) << log;
    f.wrong = MACHINES - f.completed;
    record_case(f);
}

INSTANTIATE_TEST_SUITE_P(Seeds, ProcessFaults, testing::Range(0, 3));

class LinkFaults : public testing::Test {
protected:
    void SetUp() override { REQUIRE_PRIVATE_LOOPBACK(); }
};

TEST_F(LinkFaults, LinkCutMidUploadCancelsKeepsAPrefixAndResumes) {
    const uint64_t seed = reliability::seed_for(3000);
    const uint64_t point = kill_point(seed);
    SCOPED_TRACE("link cut after datagram " + std::to_string(point));
    Rig rig;
    rig.set_source(support::pattern_bytes(FILE_SIZE, static_cast<unsigned>(seed)));
    ASSERT_NO_FATAL_FAILURE(rig.start_receiver());
    ASSERT_NO_FATAL_FAILURE(rig.start_relay({"--cut-after", std::to_string(point)}, seed));
    Figures f{LINK_CUT, "link cut mid-upload, then restored", 1};

    // Twenty time-outs on the chunk in flight, then the cancel line.
    harness::RunResult cut = rig.run_client();
    EXPECT_EQ(RunEnd::cancelled, rig.judge(cut, f)) << cut.out;
    EXPECT_THAT(cut.out, HasSubstr(lines::CANCELLED)) << cut.out;
    long long held = support::file_size(rig.partial_path());
    EXPECT_GT(held, 0);
    EXPECT_FALSE(support::file_exists(rig.stored_path()));
    rig.stop_relay(f.relay);
    EXPECT_GT(f.relay.cut, 0u);

    ASSERT_NO_FATAL_FAILURE(rig.start_relay({}, seed));
    EXPECT_EQ(RunEnd::completed, rig.judge(rig.run_client(), f));
    rig.stop_relay(f.relay);
    std::string log = rig.stop_receiver();
    // The second run takes the upload over where the receiver stood.
    EXPECT_THAT(log, HasSubstr(" size " + std::to_string(FILE_SIZE) + " at " +
                               std::to_string(held) + " (held on disk) by "))
        << log;
    record_case(f);
    EXPECT_EQ(0, f.wrong);
}

// The local file is changed between two runs. The receiver must take
// another size for another upload: it starts that one from nothing. At the
// same size, the first chunk the new version resends over the held bytes
// differs from them: the partial is discarded, that run cancels and the next
// one starts from nothing. The stored file is always one whole version.
TEST_F(LinkFaults, LocalFileChangedBetweenRunsStoresOnlyWholeVersions) {
    struct Case {
        const char* note;
        bool interrupt;  // the first run is killed part-way, else it completes
        size_t new_size;
        size_t keep;  // bytes of the old version the new one begins with
        int runs;     // client runs of the new version, at most
    } cases[] = {
        {"appended to after an interrupted run", true, FILE_SIZE + 5000, FILE_SIZE, 1},
        {"truncated after an interrupted run", true, FILE_SIZE / 2, FILE_SIZE / 2, 1},
        {"truncated below what the receiver held", true, 10000, 10000, 1},
        {"replaced by other bytes of another size", true, FILE_SIZE - 1, 0, 1},
        {"replaced by other bytes of the same size", true, FILE_SIZE, 0, 2},
        // The kill comes after 50 chunks or more, so the resent chunk lies in
        // the changed part.
        {"changed from 100000 bytes on, same size", true, FILE_SIZE, 100000, 2},
        {"appended to after a completed upload", false, FILE_SIZE + 1, FILE_SIZE, 1},
        {"truncated after a completed upload", false, 4096, 4096, 1},
    };
    Figures f{FILE_CHANGED, "local file changed between runs", 0};
    uint64_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.note);
        const uint64_t seed = reliability::seed_for(4000 + n++);
        // Far enough in that the receiver holds more than the shortest
        // new version.
        const uint64_t point = kill_point(seed, 100, 200);
        Rig rig;
        // An interrupted first version is given up on purpose: only the
        // versions meant to arrive count as uploads.
        f.uploads += c.interrupt ? 1 : 2;
        harness::BackgroundProcess client;
        ASSERT_NO_FATAL_FAILURE(upload_until(rig, seed, point, client));
        const std::string old_version = rig.source();
        if (c.interrupt) {
            client.signal(SIGKILL);
            client.wait();
            rig.judge_killed(f);
        } else {
            harness::RunResult first = client.wait(std::chrono::seconds(60));
            first.out = support::read_file(rig.client_dir() + "/out");
            ASSERT_EQ(RunEnd::completed, rig.judge(first, f));
        }
        const std::string old_partial_path = rig.partial_path();
        const std::string old_partial =
            support::file_exists(old_partial_path) ? support::read_file(old_partial_path) : "";

        std::string new_version = old_version.substr(0, c.keep);
        if (new_version.size() < c.new_size)
            new_version += support::pattern_bytes(c.new_size - new_version.size(),
                                                  static_cast<unsigned>(seed + 2));
        ASSERT_NE(old_version, new_version);
        rig.set_source(new_version);
        RunEnd end = RunEnd::unexpected;
        for (int run = 0; run < c.runs && end != RunEnd::completed; ++run) {
            harness::RunResult r = rig.run_client();
            end = rig.judge(r, f);
            // Only the last run allowed may complete; one before it may be
            // refused at its first chunk.
            if (run + 1 < c.runs) {
                EXPECT_EQ(RunEnd::cancelled, end) << r.out;
            }
        }
        EXPECT_EQ(RunEnd::completed, end);
        // The old upload's partial is untouched by a new version of another
        // size: still a prefix of the old one. It may have grown past the
        // snapshot taken at the kill, by chunks of the old version that were
        // still on their way through the relay.
        if (c.interrupt && !old_partial.empty() && c.new_size != FILE_SIZE) {
            std::string now = support::read_file(old_partial_path);
            EXPECT_TRUE(now.size() <= old_version.size() &&
                        old_version.compare(0, now.size(), now) == 0)
                << "the old partial (" << now.size() << " bytes) is no prefix of the old version";
            EXPECT_TRUE(now.size() >= old_partial.size() &&
                        now.compare(0, old_partial.size(), old_partial) == 0)
                << "the old partial lost bytes: " << old_partial.size() << " then " << now.size();
        }
        rig.stop_relay(f.relay);
        std::string log = rig.stop_receiver();
        EXPECT_THAT(log, HasSubstr("\"test.avi\" size " + std::to_string(c.new_size) + " at 0\n"))
            << "the new version is uploaded from its start\n"
            << log;
        if (c.new_size == FILE_SIZE) {
            EXPECT_THAT(log, HasSubstr("differs from the bytes held")) << log;
        }
    }
    record_case(f);
    EXPECT_EQ(0, f.wrong);
}

}  // namespace
