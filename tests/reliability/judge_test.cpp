// The suite's judgement of a client run, on made-up runs and disks: a
// wrong result must never pass as a good one.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/harness/process.h"
#include "tests/reliability/rig.h"
#include "tests/support/bytes.h"
#include "tests/support/client_lines.h"
#include "tests/support/files.h"

namespace {

using reliability::Figures;
using reliability::Rig;
using reliability::RunEnd;
namespace lines = support::lines;

// Exercises the suite's own judge and relay-count parser on fixed inputs; neither test starts a
// client, receiver or relay. Each row of the first test is laid out as files on disk plus a
// hand-made RunResult, which Rig::judge compares with the source, returning how the run ended and
// adding to the Figures passed in. Rows marked wrong must raise a test failure, which is caught
// and expected here. The second test feeds relay text to parse_relay_counts.
const char NONE[] = "\x01(none)";

// A run that reports success needs a stored file equal to the source. A cancelled run may leave
// nothing, an exact prefix as the partial, or the whole file stored.
TEST(Judge, WrongResultsFailAndGoodOnesPass) {
    const std::string src = support::pattern_bytes(10000, 3);
    const std::string done = lines::done(10000) + lines::ELAPSED_PREFIX + "0.01 seconds.\n";
    const std::string held = lines::ALREADY_HELD;
    const std::string cancel = lines::CANCELLED;
    std::string other = src;
    // The change sits at offset 5000, so the first 4096 bytes still match the source; the bad
    // partial below is cut at 8192 to include it.
    other[5000] ^= 1;
    struct Case {
        const char* note;
        std::string out;
        int status;
        std::string stored;   // NONE: no stored file
        std::string partial;  // NONE: no partial
        RunEnd end;           // when not wrong
        bool wrong;
    } cases[] = {
        {"completed, identical", done, 0, src, NONE, RunEnd::completed, false},
        {"completed, one byte differs", done, 0, other, NONE, RunEnd::unexpected, true},
        {"completed, bytes missing", done, 0, src.substr(0, 8192), NONE, RunEnd::unexpected, true},
        {"completed, nothing stored", done, 0, NONE, src.substr(0, 4096), RunEnd::unexpected, true},
        {"already held, identical", held, 1, src, NONE, RunEnd::already_held, false},
        {"already held, differs", held, 1, other, NONE, RunEnd::unexpected, true},
        {"cancelled, prefix kept", cancel, 0, NONE, src.substr(0, 4096), RunEnd::cancelled, false},
        {"cancelled, nothing kept", cancel, 0, NONE, NONE, RunEnd::cancelled, false},
        {"cancelled after the receiver completed", cancel, 0, src, NONE, RunEnd::cancelled, false},
        {"cancelled, partial not a prefix", cancel, 0, NONE, other.substr(0, 8192),
         RunEnd::cancelled, true},
        {"cancelled, partial longer than the file", cancel, 0, NONE, src + "x", RunEnd::cancelled,
         true},
        {"cancelled, stored file no whole upload", cancel, 0, other, NONE, RunEnd::cancelled, true},
        {"request unanswered", lines::TIMED_OUT, 1, NONE, NONE, RunEnd::failed, false},
        {"fatal receive", "", 255, NONE, src.substr(0, 100), RunEnd::failed, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.note);
        Rig rig;
        rig.set_source(src);
        // With no receiver running, the folders must exist before the files are written.
        std::filesystem::create_directories(
            std::filesystem::path(rig.partial_path()).parent_path());
        std::filesystem::create_directories(std::filesystem::path(rig.stored_path()).parent_path());
        // The std::string is compared with NONE by content, so an empty string would still write
        // an empty file.
        if (c.stored != NONE) support::write_file(rig.stored_path(), c.stored);
        if (c.partial != NONE) support::write_file(rig.partial_path(), c.partial);
        harness::RunResult r;
        r.out = c.out;
        r.status = c.status;
        Figures f;
        RunEnd end = RunEnd::unexpected;
        if (c.wrong) {
            // The macro wants exactly one non-fatal failure; the empty text matches whatever its
            // message is.
            EXPECT_NONFATAL_FAILURE(end = rig.judge(r, f), "");
            EXPECT_EQ(1, f.wrong);
        } else {
            end = rig.judge(r, f);
            EXPECT_EQ(0, f.wrong);
        }
        // Checked for wrong rows too: a bad success comes back as unexpected, while a bad
        // cancelled run stays cancelled.
        EXPECT_EQ(c.end, end);
        EXPECT_EQ(1, f.runs);
        bool whole = end == RunEnd::completed || end == RunEnd::already_held;
        EXPECT_EQ(whole ? 1 : 0, f.completed);
        // A wrong run counts neither as completed nor as a kept prefix.
        EXPECT_EQ(!whole && !c.wrong ? 1 : 0, f.prefix);
    }
}

TEST(Judge, RelayCountsAreReadFromTheFinalLines) {
    const std::string err =
        "relay: up drop=0.1,dup=0,reorder=0,delay=0:0+0,corrupt=0\n"
        "relay listening on 127.0.0.1:9000, forwarding to 127.0.0.1:9001, seed 1\n"
        "relay: after 5 datagrams: up received=3 forwarded=3 dropped=1 duplicated=0 reordered=0 "
        "delayed=0 "
        "corrupted=0 hold_expired=0 unsent=0 cut=0\n"
        "relay: up received=10 forwarded=9 dropped=2 duplicated=1 reordered=3 delayed=4 "
        "corrupted=0 "
        "hold_expired=0 unsent=0 cut=5\n"
        "relay: down received=8 forwarded=8 dropped=1 duplicated=0 reordered=0 delayed=2 "
        "corrupted=6 "
        "hold_expired=1 unsent=0 cut=0\n"
        "relay: stopped (signal), 1 clients seen\n";
    reliability::RelayCounts c = reliability::parse_relay_counts(err);
    EXPECT_TRUE(c.parsed);
    // Both directions are summed, 10 + 8; the interim report's 3 must stay out, or this would be
    // 21.
    EXPECT_EQ(18u, c.received);
    EXPECT_EQ(3u, c.dropped);
    EXPECT_EQ(1u, c.duplicated);
    EXPECT_EQ(3u, c.reordered);
    EXPECT_EQ(6u, c.delayed);
    EXPECT_EQ(6u, c.corrupted);
    EXPECT_EQ(5u, c.cut);
    // A lone line cut short after its first count must not pass as parsed.
    EXPECT_FALSE(reliability::parse_relay_counts("relay: up received=1\n").parsed);
}

}  // namespace
