/*
 * Turns the acknowledged byte count into a percentage and prints it when it rises, with
 * lastPercent in the upload state carrying the previous value from call to call; the elapsed time
 * comes from the state's start stamp.
 */
#include "client/progress.h"

int32_t percent_held(int32_t totalAcked, int32_t localSize) {
    if (localSize <= 0) return 0;
    // Under 1024 bytes the shifted size is 0 and could not be a divisor.
    if ((localSize >> 10) == 0) return totalAcked * 100 / localSize;
    return ((totalAcked >> 10) * 100) / (localSize >> 10);
}

void report_progress(UploadState& s, FILE* out) {
    s.percent = percent_held(s.totalAcked, s.localSize);
    if (s.percent > s.lastPercent) {
        // A resumed upload starts high; listing every value it skipped would
        // claim progress this run did not make.
        if (!s.resumed) {
            // From 3 to 6 this prints 4 and 5; 6 follows with the offset.
            for (int32_t p = s.lastPercent + 1; p < s.percent; ++p)
                platform::print(out, "現전송률 = %3d%%\n", p);
        }
        platform::print(out, "-> Ack 수신: Offset = %d : ", s.msgAck.offset);
        platform::print(out, "現전송률 = %3d%%\n", s.percent);
    }
    s.lastPercent = s.percent;
}

double elapsed_seconds(platform::TimeStamp start, platform::TimeStamp finish) {
    return static_cast<double>(platform::elapsed_ms(start, finish)) / 1000.0;
}

void report_elapsed(const UploadState& s, FILE* out) {
    platform::TimeStamp finish = platform::now();
    platform::print(out, "전송 소요 시간: %.2f seconds.\n", elapsed_seconds(s.start, finish));
}
