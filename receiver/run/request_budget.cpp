/*
 * Keeps a token bucket per address in a fixed table: a take finds or claims a slot, refills it for
 * elapsed time, then spends one request.
 */
#include "receiver/run/request_budget.h"

#include <algorithm>

namespace receiver {

RequestBudget::RequestBudget(size_t slots) : slots_(slots) {}

size_t RequestBudget::share_of(int loops) {
    size_t slots = MACHINES;
    // For 3 loops, 4096 halves to 2048 and stops there, since 1024 * 3 is below MACHINES.
    while (slots > ProbeTable<Slot>::PROBE && (slots / 2) * static_cast<size_t>(loops) >= MACHINES)
        slots /= 2;
    return slots;
}

bool RequestBudget::take(uint32_t addr, int64_t now_ms) {
    // Fibonacci hashing: addresses of one subnet differ in their low bits.
    const size_t home = static_cast<size_t>((addr * 2654435761u) >> 8);
    ProbeTable<Slot>::Found found = slots_.find(
        home, [addr](const Slot& s) { return s.used && s.addr == addr; },
        [](const Slot& s) { return !s.used; }, [](const Slot& s) { return s.last_ms; });
    Slot* slot = found.slot;
    if (!found.mine) *slot = Slot{true, addr, now_ms, BURST * MILLI};
    // Milliseconds times requests per second are already thousandths: 500 ms gain 16000, or 16
    // requests.
    const int64_t gained = std::max<int64_t>(0, now_ms - slot->last_ms) * PER_SECOND;
    slot->left = static_cast<int32_t>(std::min<int64_t>(BURST * MILLI, slot->left + gained));
    // Moved on a refusal too, or the same time would be credited twice.
    slot->last_ms = now_ms;
    if (slot->left < MILLI) return false;
    slot->left -= MILLI;
    return true;
}

}  // namespace receiver
