/*
 * Bounds the uploads with an atomic counter, counts the holders of each partial under a mutex, and
 * judges whether new bytes fit on the disk. For space, each loop hands in its running total of
 * written bytes and a function giving its claim. The ledger lowers the last system reading by the
 * writes published since and weighs it against all claims. A granted claim is recorded under the
 * same lock, so two loops cannot both be given the same room.
 */
#include "receiver/shared.h"

#include <utility>

#include "receiver/space.h"

namespace receiver {
namespace {

// How long the free-space figure of the system is trusted (lowered by what
// was written since); a refusal reads it afresh if it is older than the
// second figure.
constexpr int64_t FREE_FRESH_MS = 1000;
constexpr int64_t FREE_RECHECK_MS = 100;

}  // namespace

bool UploadCount::take() {
    int n = count_.load(std::memory_order_relaxed);
    // A failed exchange reloads n, so the bound is tested again on the current count.
    while (n < most_)
        if (count_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) return true;
    return false;
}

bool HeldFiles::hold(int fd, const FileId& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    struct stat st;
    // Expiry removed it between its open and now: it is no partial.
    if (fstat(fd, &st) != 0 || st.st_nlink == 0) return false;
    hold_locked(id);
    return true;
}

void HeldFiles::drop(const FileId& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = held_.find(id);
    // The entry goes only with its last holder; dropping an id not held does nothing.
    if (it != held_.end() && --it->second == 0) held_.erase(it);
}

bool HeldFiles::holds_locked(const struct stat& file) const {
    return held_.count(FileId::of(file)) != 0;
}

// written_ takes its size from claims_, so claims_ must stay declared before it.
SpaceLedger::SpaceLedger(int loops, std::function<int64_t()> free_bytes)
    : free_bytes_(std::move(free_bytes)),
      claims_(static_cast<size_t>(loops < 1 ? 1 : loops), 0),
      written_(claims_.size(), 0) {}

int64_t SpaceLedger::written() const {
    int64_t sum = 0;
    for (int64_t w : written_) sum += w;
    return sum;
}

int64_t SpaceLedger::estimate(int64_t now_ms, bool fresh) {
    const int64_t written = this->written();
    int64_t age = now_ms - read_ms_;
    if (!known_ || age >= FREE_FRESH_MS || (fresh && age >= FREE_RECHECK_MS)) {
        read_ = free_bytes_();
        read_ms_ = now_ms;
        written_at_read_ = written;
        known_ = true;
    }
    if (read_ < 0) return -1;
    // With 1000 read when 300 were written, a total of 450 now gives 850.
    return read_ - (written - written_at_read_);
}

int64_t SpaceLedger::others_of(int slot) const {
    int64_t sum = 0;
    for (size_t i = 0; i < claims_.size(); ++i)
        if (static_cast<int>(i) != slot) sum += claims_[i];
    return sum;
}

SpaceLedger::Verdict SpaceLedger::admit(int slot, int64_t now_ms, int64_t needed, int64_t reserve,
                                        const Claim& own, int64_t written) {
    std::lock_guard<std::mutex> lock(mutex_);
    written_[static_cast<size_t>(slot)] = written;
    Verdict v;
    // A figure 500 ms old serves the first pass and is read again on the second.
    for (bool fresh : {false, true}) {
        v.free = estimate(now_ms, fresh);
        // Runs under the lock, so own must not call back into the ledger.
        int64_t mine = own(v.free);
        v.others = mine + others_of(slot);
        v.fits = fits(v.free, needed + v.others, reserve);
        if (v.fits) {
            claims_[static_cast<size_t>(slot)] = mine + needed;
            break;
        }
    }
    return v;
}

void SpaceLedger::publish(int slot, const Claim& own, int64_t written) {
    std::lock_guard<std::mutex> lock(mutex_);
    written_[static_cast<size_t>(slot)] = written;
    int64_t free = -1;
    if (known_ && read_ >= 0) free = read_ - (this->written() - written_at_read_);
    claims_[static_cast<size_t>(slot)] = own(free);
}

}  // namespace receiver
