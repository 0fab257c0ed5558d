// Refusals and drops counted by reason, for the metrics and the status
// line: reasons are few, so a list will do.
#ifndef RECEIVER_OPERATE_REASON_COUNTS_H
#define RECEIVER_OPERATE_REASON_COUNTS_H

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace receiver {

// A reason as the log words it (text of static storage) and its count.
using ReasonCounts = std::vector<std::pair<const char*, uint64_t>>;

// Adds `n` to the count of `reason`. Equal texts are one reason, from
// wherever they come.
inline void count(ReasonCounts& counts, const char* reason, uint64_t n = 1) {
    for (auto& c : counts)
        if (c.first == reason || std::strcmp(c.first, reason) == 0) {
            c.second += n;
            return;
        }
    counts.emplace_back(reason, n);
}

}  // namespace receiver

#endif  // RECEIVER_OPERATE_REASON_COUNTS_H
