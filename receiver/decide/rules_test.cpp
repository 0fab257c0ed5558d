#include "receiver/decide/rules.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "net/ipv4.h"

namespace receiver {
namespace {

const sockaddr_in OWNER = net::loopback(40000);
const sockaddr_in OTHER = net::loopback(40001);

// An upload of 4 chunks, 2 of them held.
constexpr int32_t SIZE = 4 * CHUNK_SIZE;
constexpr int32_t HELD = 2 * CHUNK_SIZE;

Session session(int32_t held = HELD, bool completing = false) {
    Session s;
    s.used = true;
    s.size = SIZE;
    s.held = held;
    s.owner = OWNER;
    s.completing = completing;
    return s;
}

DataMessage chunk(int32_t offset, int32_t len) {
    DataMessage m{};
    m.fileSize = SIZE;
    m.offset = offset;
    m.dataLen = len;
    return m;
}

// What a chunk asks of the disk, and its answer, for each place it can lie
// against the held bytes.
TEST(PlanChunk, ComparesWhatIsHeldWritesWhatIsNewAndCompletesTheWhole) {
    const int32_t C = CHUNK_SIZE;
    struct Case {
        const char* note;
        int32_t held, offset, len;
        int32_t compare_to, write_from;
        size_t write_count;
        bool complete;
        int32_t held_after;
    } cases[] = {
        {"the next chunk", HELD, HELD, C, HELD, 0, C, false, HELD + C},
        {"a duplicate of a held chunk", HELD, 0, C, C, 0, 0, false, HELD},
        {"part of a held chunk", HELD, 100, 10, 110, 0, 0, false, HELD},
        {"overlapping the held end", HELD, HELD - 96, C, HELD, 96, C - 96, false, HELD - 96 + C},
        {"the last chunk", 3 * C, 3 * C, C, 3 * C, 0, C, true, SIZE},
        {"the last chunk again, all held", SIZE, 3 * C, C, SIZE, 0, 0, true, SIZE},
        {"a short last chunk", SIZE - 10, SIZE - 10, 10, SIZE - 10, 0, 10, true, SIZE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.note);
        ChunkPlan p = plan_chunk(session(c.held), chunk(c.offset, c.len), OWNER);
        EXPECT_EQ(p.step, ChunkPlan::go_on);
        EXPECT_EQ(p.compare_to, c.compare_to);
        EXPECT_EQ(p.write_from, c.write_from);
        EXPECT_EQ(p.write_count, c.write_count);
        EXPECT_EQ(p.complete, c.complete);
        EXPECT_EQ(p.held_after, c.held_after);
    }
}

TEST(PlanChunk, RefusesOrDropsBeforeAnyDiskWork) {
    EXPECT_EQ(plan_chunk(session(), chunk(HELD, CHUNK_SIZE), OTHER).step, ChunkPlan::taken_over);
    EXPECT_EQ(plan_chunk(session(), chunk(HELD + 1, 10), OWNER).step, ChunkPlan::beyond);
    EXPECT_EQ(plan_chunk(session(HELD, true), chunk(HELD, CHUNK_SIZE), OTHER).step, ChunkPlan::drop)
        << "being put in place: dropped, whoever sends it";
}

TEST(PlanLoneChunk, GoesOnFromThePartialOrBeginsAtTheStartOnly) {
    struct Case {
        const char* note;
        bool has_partial;
        int32_t offset;
        LoneChunk want;
    } cases[] = {
        {"a partial on disk", true, HELD, LoneChunk::pick_up},
        {"a partial, a chunk from the start", true, 0, LoneChunk::pick_up},
        {"a partial, a chunk beyond it (plan_chunk refuses it)", true, 3 * CHUNK_SIZE,
         LoneChunk::pick_up},
        {"nothing held, the first chunk", false, 0, LoneChunk::begin},
        {"nothing held, a later chunk", false, CHUNK_SIZE, LoneChunk::refuse},
        {"nothing held, one byte in", false, 1, LoneChunk::refuse},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.note);
        EXPECT_EQ(plan_lone_chunk(chunk(c.offset, 10), c.has_partial), c.want);
    }
}

TEST(PlanRequest, ResumesOneChunkBackAndTakesOverFromAnEarlierRun) {
    RequestPlan same = plan_request(session(), OWNER);
    EXPECT_FALSE(same.take_over);
    EXPECT_FALSE(same.wait_for_completion);
    EXPECT_EQ(same.resume, HELD - CHUNK_SIZE);
    EXPECT_TRUE(plan_request(session(), OTHER).take_over);
    EXPECT_EQ(plan_request(session(100), OWNER).resume, 0) << "less than a chunk held";
    EXPECT_TRUE(plan_request(session(SIZE, true), OTHER).wait_for_completion);
}

}  // namespace
}  // namespace receiver
