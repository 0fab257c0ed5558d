// What the user sees of a running upload: a line each time the whole-number
// percentage held by the receiver rises, and the time the data phase took.
#ifndef CLIENT_PROGRESS_H
#define CLIENT_PROGRESS_H

#include <cstdint>
#include <cstdio>

#include "client/upload_state.h"
#include "platform/platform.h"

// Whole-number percentage of `localSize` that `totalAcked` makes. Sizes are
// first cut to whole KiB, which keeps the product inside 32 bits for any
// file under 2 GiB; files under 1 KiB are computed on bytes.
int32_t percent_held(int32_t totalAcked, int32_t localSize);

// After an accepted chunk: when the percentage rose, prints the values
// skipped over (not after a resume) and then the reply's offset with the
// new percentage. Updates s.percent and s.lastPercent.
void report_progress(UploadState& s, FILE* out = stdout);

// Seconds from `start` to `finish`, to the millisecond.
double elapsed_seconds(platform::TimeStamp start, platform::TimeStamp finish);

// After the completion line: prints the time since s.start.
void report_elapsed(const UploadState& s, FILE* out = stdout);

#endif  // CLIENT_PROGRESS_H
