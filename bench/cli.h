// What the tools of bench/ share: how they end on a failure or a bad
// command line, a monotonic clock and the checked number of an option.
#ifndef BENCH_CLI_H
#define BENCH_CLI_H

#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "cli/number.h"

namespace bench {

// Ends the tool after a failed call: "TOOL: WHAT: the system's reason" on
// standard error, status 1.
[[noreturn]] inline void die(const char* tool, const char* what) {
    std::fprintf(stderr, "%s: %s: %s\n", tool, what, std::strerror(errno));
    std::exit(1);
}

// Ends the tool on a bad command line: its usage text on standard error,
// status 2.
[[noreturn]] inline void usage_exit(const char* text) {
    std::fputs(text, stderr);
    std::exit(2);
}

// Nanoseconds of the monotonic clock.
inline int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The whole decimal number `s` within [lo, hi] (digits only, as
// cli::parse_number takes them); anything else calls `bad`, which does not
// return (the tool's usage text).
inline int64_t parse_count(const char* s, int64_t lo, int64_t hi, void (*bad)()) {
    std::optional<int64_t> v = cli::parse_number<int64_t>(s, lo, hi);
    if (!v) bad();
    return *v;
}

}  // namespace bench

#endif  // BENCH_CLI_H
