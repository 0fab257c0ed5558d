#include "receiver/run/shared.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "tests/support/files.h"

namespace receiver {
namespace {

constexpr int64_t MIB = 1 << 20;

// Room of `bytes` on a file system that counts no inodes.
std::function<Room()> bytes_free(int64_t bytes) {
    return [bytes] { return Room{bytes, -1}; };
}

SpaceLedger::Ask asking(int64_t bytes, int64_t host_asked = 0, int64_t inodes = 0) {
    SpaceLedger::Ask a;
    a.bytes = bytes;
    a.host_asked = host_asked;
    a.inodes = inodes;
    return a;
}

// A loop whose sessions claim nothing.
int64_t none(int64_t) { return 0; }

// Two loops whose machines want an upload each, with room above the margin
// for one: once the first writes it claims all it lacks, and the ledger,
// not each loop's own view, decides.
TEST(SpaceLedger, TwoLoopsGetRoomForOneWritingUploadOnly) {
    const int64_t free = 150 * MIB, reserve = 64 * MIB, size = 60 * MIB;
    SpaceLedger ledger(2, {reserve, 0}, bytes_free(free));
    // Loop 0's upload has written: it claims all it lacks.
    int64_t written_claim = 0;
    auto loop0 = [&written_claim](int64_t) { return written_claim; };
    SpaceLedger::Verdict first = ledger.admit(0, 0, asking(size), loop0, 0);
    EXPECT_TRUE(first.fits);
    written_claim = size;
    ledger.publish(0, loop0, 0);
    SpaceLedger::Verdict second = ledger.admit(1, 0, asking(size), none, 0);
    EXPECT_FALSE(second.fits);
    EXPECT_EQ(second.others, size);  // loop 0's claim
    EXPECT_EQ(second.free, free);
    // Loop 0's upload ended: at its tick its claim is gone, and loop 1's
    // machine gets the room.
    ledger.publish(0, none, 0);
    EXPECT_TRUE(ledger.admit(1, 0, asking(size), none, 0).fits);
}

// A machine asks for all the room above the margin and sends nothing: on
// its own loop and on every other it claims a quarter of that room, however
// many times it asks.
TEST(SpaceLedger, AMachineThatOnlyAskedClaimsAQuarterOnEveryLoop) {
    const int64_t free = 256 * MIB, reserve = 64 * MIB, share = (free - reserve) / 4;
    const int64_t hog = free - reserve - 4096;
    SpaceLedger ledger(3, {reserve, 0}, bytes_free(free));
    // Loop 0's sessions: the hog's, which have only asked, within the share.
    int64_t asked = 0;
    auto loop0 = [&asked](int64_t s) { return std::min(asked, s); };
    ASSERT_TRUE(ledger.admit(0, 0, asking(hog), loop0, 0).fits);
    asked = hog;
    // At once, before loop 0 publishes again.
    SpaceLedger::Verdict v = ledger.admit(1, 0, asking(8192), none, 0);
    EXPECT_TRUE(v.fits);
    EXPECT_EQ(v.others, share);
    v = ledger.admit(2, 0, asking(8192), none, 0);
    EXPECT_TRUE(v.fits);
    EXPECT_EQ(v.others, share + 8192);
    // Asking for more adds nothing to what the machine claims.
    ASSERT_TRUE(ledger.admit(0, 0, asking(50 * MIB, asked), loop0, 0).fits);
    asked += 50 * MIB;
    EXPECT_EQ(ledger.admit(1, 0, asking(0), none, 0).others, share + 8192);
    // A machine that writes claims all it lacks, on every loop.
    ledger.publish(
        0, [hog](int64_t) { return hog; }, 0);
    EXPECT_FALSE(ledger.admit(2, 0, asking(8192), none, 0).fits);
}

// Inodes are counted as bytes are: an upload that would leave fewer free
// than the margin is refused, and those admitted lower the figure until it
// is read again; a file system that counts no inodes refuses nothing.
TEST(SpaceLedger, KeepsInodesAboveTheirMargin) {
    int64_t inodes = 110;
    SpaceLedger ledger(2, {0, 100}, [&inodes] { return Room{MIB, inodes}; });
    EXPECT_TRUE(ledger.admit(0, 0, asking(0, 0, 4), none, 0).fits);
    EXPECT_TRUE(ledger.admit(1, 0, asking(0, 0, 4), none, 0).fits);
    SpaceLedger::Verdict v = ledger.admit(0, 0, asking(0, 0, 4), none, 0);
    EXPECT_FALSE(v.fits);
    EXPECT_TRUE(v.inodes_short);
    EXPECT_EQ(v.free_inodes, 102);
    // An upload that makes no file (its partial is there) still fits.
    EXPECT_TRUE(ledger.admit(0, 0, asking(100), none, 0).fits);
    // Read again a second later, and the files were not made after all.
    EXPECT_TRUE(ledger.admit(0, 1000, asking(0, 0, 4), none, 0).fits);
    SpaceLedger unknown(1, {0, 100}, [] { return Room{MIB, -1}; });
    EXPECT_TRUE(unknown.admit(0, 0, asking(0, 0, 4), none, 0).fits);
    // Short of bytes too: the bytes are named.
    v = ledger.admit(0, 1000, asking(2 * MIB, 0, 4), none, 0);
    EXPECT_FALSE(v.fits);
    EXPECT_FALSE(v.inodes_short);
}

TEST(SpaceLedger, TheFreeFigureIsLoweredByWhatEveryLoopWrote) {
    SpaceLedger ledger(2, {0, 0}, bytes_free(100 * MIB));
    EXPECT_EQ(ledger.admit(0, 0, asking(0), none, 0).free, 100 * MIB);
    ledger.publish(1, none, 10 * MIB);  // loop 1, at its tick
    // Within the second the system's figure is not read again.
    EXPECT_EQ(ledger.admit(0, 500, asking(0), none, 0).free, 90 * MIB);
    // The admitting loop's own writes count as they are at the moment.
    EXPECT_EQ(ledger.admit(0, 500, asking(0), none, 5 * MIB).free, 85 * MIB);
    // Its own claim counts as it is at the moment of the admission.
    SpaceLedger::Verdict v = ledger.admit(
        0, 500, asking(0), [](int64_t) { return 7 * MIB; }, 5 * MIB);
    EXPECT_EQ(v.others, 7 * MIB);
}

TEST(SpaceLedger, RacingAdmissionsNeverOverCommit) {
    constexpr int LOOPS = 4, ASKS = 200;
    const int64_t size = MIB;
    // Room for exactly 100 uploads above the margin.
    SpaceLedger ledger(LOOPS, {64 * MIB, 0}, bytes_free(100 * size + 64 * MIB));
    std::atomic<int> admitted{0};
    std::vector<std::thread> loops;
    for (int i = 0; i < LOOPS; ++i)
        loops.emplace_back([&, i] {
            // Each loop's own claim is what it admitted so far.
            int64_t mine = 0;
            for (int k = 0; k < ASKS; ++k) {
                if (ledger
                        .admit(
                            i, 0, asking(size), [&mine](int64_t) { return mine; }, 0)
                        .fits) {
                    mine += size;
                    ++admitted;
                }
            }
        });
    for (std::thread& t : loops) t.join();
    EXPECT_EQ(admitted.load(), 100);
}

TEST(UploadCount, RacingTakersGetTheBoundExactly) {
    UploadCount count(4, 50);
    std::atomic<int> taken{0};
    std::vector<std::thread> loops;
    for (int i = 0; i < 4; ++i)
        loops.emplace_back([&, i] {
            for (int k = 0; k < 100; ++k)
                if (count.take(i, false)) ++taken;
        });
    for (std::thread& t : loops) t.join();
    EXPECT_EQ(taken.load(), 50);
    EXPECT_EQ(count.count(), 50);
    count.give(0, false);
    EXPECT_TRUE(count.take(1, false));
    EXPECT_FALSE(count.take(2, false));
}

// Requests alone never keep a loop's machines out: past the bound, the
// slot of a session that has only asked, of any loop, goes to the newcomer.
TEST(UploadCount, SessionsThatOnlyAskedGiveTheirSlotsToAnyLoop) {
    UploadCount count(2, 2);
    ASSERT_TRUE(count.take(0, true));
    ASSERT_TRUE(count.take(0, true));
    // Loop 1's machine is taken at once, and writes.
    EXPECT_TRUE(count.take(1, true));
    EXPECT_TRUE(count.keep(1));
    // One of loop 0's goes on to write, in the slot left to them.
    EXPECT_TRUE(count.keep(0));
    // Every slot is now held by a session that has written.
    EXPECT_FALSE(count.take(1, true));
    EXPECT_FALSE(count.keep(0)) << "loop 0's other one, which holds none";
    EXPECT_EQ(count.count(), 2);
    count.give(0, true);
    count.give(1, false);
    EXPECT_EQ(count.count(), 1);
    EXPECT_TRUE(count.take(1, false));
    EXPECT_FALSE(count.take(1, false));
}

// Expiry removes under the lock; a loop that opened the partial just
// before finds, once it holds the file, that it is gone.
TEST(HeldFiles, AFileRemovedAfterItsOpenIsNotHeld) {
    support::TempDir tmp;
    const std::string path = tmp.file("partial");
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    HeldFiles files;
    ASSERT_TRUE(files.hold(fd, FileId::of(st)));
    {
        std::lock_guard<std::mutex> lock(files.mutex());
        EXPECT_TRUE(files.holds_locked(st));
    }
    files.drop(FileId::of(st));
    {
        std::lock_guard<std::mutex> lock(files.mutex());
        EXPECT_FALSE(files.holds_locked(st));
    }
    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_FALSE(files.hold(fd, FileId::of(st)));
    std::lock_guard<std::mutex> lock(files.mutex());
    EXPECT_FALSE(files.holds_locked(st));
    close(fd);
}

}  // namespace
}  // namespace receiver
