/*
 * Checks classify_reply on records built in memory, with no socket involved. Each test makes a
 * chunk, derives a reply from it, changes the fields under test and compares the verdict. The
 * reply's length is passed separately from the record, so a cut datagram can be simulated while
 * its fields still look right.
 */
#include "client/transfer.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/records.h"

namespace {

DataMessage chunk(int32_t offset, int32_t len) {
    DataMessage m{};
    std::strcpy(m.fileName, "test.avi");
    m.fileSize = 10240;
    m.offset = offset;
    m.dataLen = len;
    return m;
}

AckMessage reply_to(const DataMessage& m, int32_t offset) { return support::ack_for(m, offset); }

TEST(ClassifyReply, JudgesEachReplyToTheChunkAt4096) {
    // The chunk covers 4096 up to 8192: only 8192 is accepted, 0 to 4096 is stale, and 6000, 12288
    // and -1 are rejected.
    const DataMessage sent = chunk(4096, 4096);
    struct Case {
        const char* note;
        int32_t offset;
        int len;
        const char* name;
        int32_t size;
        ReplyVerdict want;
    } cases[] = {
        {"holds the chunk's end", 8192, 264, "test.avi", 10240, ReplyVerdict::accepted},
        {"answer to the previous chunk", 4096, 264, "test.avi", 10240, ReplyVerdict::stale},
        {"answer to the request", 0, 264, "test.avi", 10240, ReplyVerdict::stale},
        {"holds part of the chunk", 6000, 264, "test.avi", 10240, ReplyVerdict::rejected},
        {"holds more than was sent", 12288, 264, "test.avi", 10240, ReplyVerdict::rejected},
        {"refusal", -1, 264, "test.avi", 10240, ReplyVerdict::rejected},
        {"other name", 8192, 264, "other.avi", 10240, ReplyVerdict::rejected},
        {"other size", 8192, 264, "test.avi", 10241, ReplyVerdict::rejected},
        {"one byte short", 8192, 263, "test.avi", 10240, ReplyVerdict::rejected},
        {"empty datagram", 8192, 0, "test.avi", 10240, ReplyVerdict::rejected},
    };
    for (const auto& c : cases) {
        AckMessage a = reply_to(sent, c.offset);
        // Clears the whole field first, so that no byte of the earlier name stays behind a shorter
        // one.
        std::memset(a.fileName, 0, NAME_SIZE);
        std::strcpy(a.fileName, c.name);
        a.fileSize = c.size;
        EXPECT_EQ(c.want, classify_reply(sent, a, c.len)) << c.note;
    }
}

TEST(ClassifyReply, ShortLastChunkIsAcceptedAtTheFileEnd) {
    const DataMessage sent = chunk(8192, 2048);
    EXPECT_EQ(ReplyVerdict::accepted, classify_reply(sent, reply_to(sent, 10240), 264));
    // 12288 would be the end of a full 4096-byte chunk; the end must come from dataLen, here 8192
    // + 2048 = 10240.
    EXPECT_EQ(ReplyVerdict::rejected, classify_reply(sent, reply_to(sent, 12288), 264));
}

TEST(ClassifyReply, EndPastInt32RangeIsNeverAccepted) {
    DataMessage sent = chunk(INT32_MAX - 10, 4096);
    sent.fileSize = INT32_MAX;
    // The end, 2147487733, wraps in 32 bits to INT32_MIN + 4085, the very offset replied. Summed
    // in 64 bits it does not match, and being negative the offset is not stale either.
    EXPECT_EQ(ReplyVerdict::rejected, classify_reply(sent, reply_to(sent, INT32_MIN + 4085), 264));
}

}  // namespace
