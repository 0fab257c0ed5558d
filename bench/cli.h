// What the load tools of bench/ share: a monotonic clock and the checked
// number of an option.
#ifndef BENCH_CLI_H
#define BENCH_CLI_H

#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace bench {

// Nanoseconds of the monotonic clock.
inline int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The whole decimal number `s` within [lo, hi]; anything else calls `bad`,
// which does not return (the tool's usage text).
inline int64_t parse_count(const char* s, int64_t lo, int64_t hi, void (*bad)()) {
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || v < lo || v > hi) bad();
    return v;
}

}  // namespace bench

#endif  // BENCH_CLI_H
