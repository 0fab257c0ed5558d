// How many requests one machine may make while its loop is behind: a
// machine asking for upload after upload at the speed of its network would
// keep its loop's socket full, and the honest machines that share the loop
// would find their datagrams dropped in front of it. Requests within a
// machine's budget are served as ever; the ones beyond it, while datagrams
// wait, are dropped unanswered before they cost a look at the disk or a
// reply. An honest client asks once a run, so it never reaches the bound.
#ifndef RECEIVER_RUN_REQUEST_BUDGET_H
#define RECEIVER_RUN_REQUEST_BUDGET_H

#include <cstddef>
#include <cstdint>

#include "receiver/run/probe_table.h"

namespace receiver {

class RequestBudget {
public:
    // Requests a machine may make at once, and how many more it is given
    // each second.
    static constexpr int32_t BURST = 64;
    static constexpr int32_t PER_SECOND = 32;

    // Machines whose budgets a receiver keeps: four times a room of a
    // thousand, so that a room's neighbourhoods of slots rarely fill.
    static constexpr size_t MACHINES = 4096;

    // Keeps the budgets of up to `slots` machines (a power of two); past
    // that, the one seen least recently is forgotten and starts afresh.
    explicit RequestBudget(size_t slots = MACHINES);
    // The slots of one of `loops` loops, each of which the machines of its
    // share of addresses reach: a power of two, at least its share of
    // MACHINES.
    static size_t share_of(int loops);

    // Takes one request of the machine `addr` at `now_ms`: false when its
    // budget is spent.
    bool take(uint32_t addr, int64_t now_ms);

private:
    static constexpr int32_t MILLI = 1000;  // a request, in thousandths
    struct Slot {
        bool used = false;
        uint32_t addr = 0;
        int64_t last_ms = 0;
        int32_t left = 0;  // thousandths of a request
    };
    ProbeTable<Slot> slots_;
};

}  // namespace receiver

#endif  // RECEIVER_RUN_REQUEST_BUDGET_H
