/*
 * Checks the percentage and elapsed-time arithmetic on plain numbers, and the printed progress on
 * simulated acknowledgements. For the latter an upload state without socket or file goes through
 * report_progress chunk by chunk, printing to a memory stream. The text caught there must match
 * the expected lines exactly, spaces and line ends included.
 */
#include "client/progress.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// 8192 of 1048576 bytes is 8 of 1024 KiB, 0.78%, cut to 0; 12288 gives 1.17%, cut to 1. Sizes
// below 1024 would be 0 KiB, so 500 of 1000 must still give 50.
TEST(PercentHeld, CutsToKibibytesExceptForTinyFiles) {
    struct Case {
        int32_t acked, size, want;
    } cases[] = {
        {4096, 10240, 40},
        {8192, 10240, 80},
        {10240, 10240, 100},
        {8192, 1048576, 0},
        {12288, 1048576, 1},
        {1500, 1500, 100},
        {0, 1500, 0},
        {500, 1000, 50},
        {1, 1023, 0},
        {1023, 1023, 100},
        {INT32_MAX, INT32_MAX, 100},
        {1024 * 1024 * 1024, INT32_MAX, 50},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.want, percent_held(c.acked, c.size)) << c.acked << " of " << c.size;
}

// Feeds accepted chunks of the given sizes through the progress step and
// returns what it printed.
std::string progress_after(int32_t size, int32_t resume, const std::vector<int32_t>& chunks) {
    UploadState s{};
    s.localSize = size;
    s.resumeOffset = resume;
    s.totalAcked = resume;
    s.resumed = resume != 0;
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    for (int32_t c : chunks) {
        s.totalAcked += c;
        s.msgAck.offset = s.totalAcked;
        report_progress(s, out);
    }
    // The stream sets buf and len reliably only once flushed or closed, so the close precedes the
    // copy; the buffer is then the caller's to free.
    std::fclose(out);
    std::string text(buf, len);
    free(buf);
    return text;
}

// Both ends are included; a `from` above `to` gives an empty string.
std::string catch_up(int from, int to) {
    std::string s;
    char line[64];
    for (int p = from; p <= to; ++p) {
        std::snprintf(line, sizeof line, "現전송률 = %3d%%\n", p);
        s += line;
    }
    return s;
}

TEST(ReportProgress, FreshUploadPrintsEveryPercentage) {
    std::string want = catch_up(1, 39) + "-> Ack 수신: Offset = 4096 : 現전송률 =  40%\n" +
                       catch_up(41, 79) + "-> Ack 수신: Offset = 8192 : 現전송률 =  80%\n" +
                       catch_up(81, 99) + "-> Ack 수신: Offset = 10240 : 現전송률 = 100%\n";
    EXPECT_EQ(want, progress_after(10240, 0, {4096, 4096, 2048}));
}

// The state starts at 4096 of 10240, so the first chunk jumps to 80% with no lines for the
// percentages skipped.
TEST(ReportProgress, ResumedUploadPrintsOnlyCombinedLines) {
    EXPECT_EQ(
        "-> Ack 수신: Offset = 8192 : 現전송률 =  80%\n"
        "-> Ack 수신: Offset = 10240 : 現전송률 = 100%\n",
        progress_after(10240, 4096, {4096, 2048}));
}

TEST(ReportProgress, ChunksThatDoNotRaiseThePercentagePrintNothing) {
    EXPECT_EQ("", progress_after(1048576, 0, {4096, 4096}));
    EXPECT_EQ("-> Ack 수신: Offset = 12288 : 現전송률 =   1%\n",
              progress_after(1048576, 0, {4096, 4096, 4096}));
}

TEST(ElapsedSeconds, BorrowsAcrossTheSecond) {
    // 3 s less 130 ms is 2.87 s.
    EXPECT_DOUBLE_EQ(2.87, elapsed_seconds({100, 250}, {103, 120}));
    EXPECT_DOUBLE_EQ(0.0, elapsed_seconds({5, 999}, {5, 999}));
}

}  // namespace
