// A table of a fixed number of slots in which a key is looked for only in
// the PROBE slots from its home: a lookup stays a few cache lines long
// whatever the table holds, nothing is allocated once it is made, and a
// neighbourhood this wide rarely fills. A key that is not there is given
// the first slot of its neighbourhood that may be taken (free, or holding
// what no longer counts), else the oldest, whose entry is given up. Kept by
// what must stay bounded per machine while datagrams come in: a machine's
// budget of requests, the log's folds and its lines per machine.
#ifndef RECEIVER_RUN_PROBE_TABLE_H
#define RECEIVER_RUN_PROBE_TABLE_H

#include <cassert>
#include <cstddef>
#include <vector>

namespace receiver {

template <typename Slot>
class ProbeTable {
public:
    static constexpr size_t PROBE = 8;

    // `slots`: a power of two, so that a home wraps with a mask.
    explicit ProbeTable(size_t slots) : slots_(slots) {
        assert(slots > 0 && (slots & (slots - 1)) == 0);
    }

    // The slot for a key whose home is `home` (any number: it wraps).
    // `matches(slot)` tells the key's own slot; `spare(slot)` one that may
    // be taken; `age(slot)` orders the others, the least the oldest.
    // `mine` is false when the key was not found and `slot` is the one to
    // give it, still holding what it held.
    struct Found {
        Slot* slot;
        bool mine;
    };
    template <typename Matches, typename Spare, typename Age>
    Found find(size_t home, Matches matches, Spare spare, Age age) {
        const size_t mask = slots_.size() - 1;
        Slot* free = nullptr;
        Slot* oldest = nullptr;
        for (size_t i = 0; i < PROBE; ++i) {
            Slot& s = slots_[(home + i) & mask];
            if (matches(s)) return {&s, true};
            if (spare(s)) {
                if (free == nullptr) free = &s;
            } else if (oldest == nullptr || age(s) < age(*oldest)) {
                oldest = &s;
            }
        }
        return {free != nullptr ? free : oldest, false};
    }

    size_t size() const { return slots_.size(); }
    // Every slot, for a walk over all of them.
    typename std::vector<Slot>::iterator begin() { return slots_.begin(); }
    typename std::vector<Slot>::iterator end() { return slots_.end(); }

private:
    std::vector<Slot> slots_;
};

}  // namespace receiver

#endif  // RECEIVER_RUN_PROBE_TABLE_H
