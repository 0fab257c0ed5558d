#include "receiver/run/shared.h"

#include <algorithm>
#include <utility>

#include "receiver/disk/space.h"

namespace receiver {
namespace {

// How long the free-space figure of the system is trusted (lowered by what
// was written since); a refusal reads it afresh if it is older than the
// second figure.
constexpr int64_t FREE_FRESH_MS = 1000;
constexpr int64_t FREE_RECHECK_MS = 100;

}  // namespace

UploadCount::UploadCount(int loops, int most)
    : most_(most),
      asking_(static_cast<size_t>(loops < 1 ? 1 : loops), 0),
      without_(asking_.size(), 0) {}

bool UploadCount::take_from_asking() {
    for (size_t i = 0; i < asking_.size(); ++i)
        if (asking_[i] > 0) {
            --asking_[i];
            ++without_[i];
            return true;
        }
    return false;
}

bool UploadCount::take(int loop, bool asking) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (held_ < most_)
        ++held_;
    else if (!take_from_asking())
        return false;
    if (asking) ++asking_[static_cast<size_t>(loop)];
    return true;
}

bool UploadCount::keep(int loop) {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t i = static_cast<size_t>(loop);
    // Its loop's sessions that have only asked are alike: while any of
    // them holds a slot, this one may have it.
    if (asking_[i] > 0) {
        --asking_[i];
        return true;
    }
    if (held_ < most_)
        ++held_;
    else if (!take_from_asking())
        return false;
    --without_[i];
    return true;
}

void UploadCount::give(int loop, bool asking) {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t i = static_cast<size_t>(loop);
    if (asking && without_[i] > 0) {
        // One of the loop's sessions without a slot ends, or this one's
        // slot passes to one of them.
        --without_[i];
        return;
    }
    if (asking) --asking_[i];
    --held_;
}

int UploadCount::count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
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
    if (it != held_.end() && --it->second == 0) held_.erase(it);
}

bool HeldFiles::holds_locked(const struct stat& file) const {
    return held_.count(FileId::of(file)) != 0;
}

SpaceLedger::SpaceLedger(int loops, const Margins& kept, std::function<Room()> free_room)
    : kept_(kept),
      free_room_(std::move(free_room)),
      claims_(static_cast<size_t>(loops < 1 ? 1 : loops), 0),
      written_(claims_.size(), 0) {}

int64_t SpaceLedger::written() const {
    int64_t sum = 0;
    for (int64_t w : written_) sum += w;
    return sum;
}

Room SpaceLedger::estimate(int64_t now_ms, bool fresh) {
    const int64_t written = this->written();
    int64_t age = now_ms - read_ms_;
    if (!known_ || age >= FREE_FRESH_MS || (fresh && age >= FREE_RECHECK_MS)) {
        read_ = free_room_();
        read_ms_ = now_ms;
        written_at_read_ = written;
        inodes_since_read_ = 0;
        known_ = true;
    }
    Room now;
    if (read_.bytes >= 0) now.bytes = read_.bytes - (written - written_at_read_);
    if (read_.inodes >= 0) now.inodes = read_.inodes - inodes_since_read_;
    return now;
}

int64_t SpaceLedger::share_of(int64_t free) const {
    int64_t share = (free - kept_.bytes) / HOST_CLAIM_SHARE;
    return share < 0 ? 0 : share;
}

int64_t SpaceLedger::others_of(int slot) const {
    int64_t sum = 0;
    for (size_t i = 0; i < claims_.size(); ++i)
        if (static_cast<int>(i) != slot) sum += claims_[i];
    return sum;
}

SpaceLedger::Verdict SpaceLedger::admit(int slot, int64_t now_ms, const Ask& ask, const Claim& own,
                                        int64_t written) {
    std::lock_guard<std::mutex> lock(mutex_);
    written_[static_cast<size_t>(slot)] = written;
    Verdict v;
    for (bool fresh : {false, true}) {
        Room room = estimate(now_ms, fresh);
        v.free = room.bytes;
        v.free_inodes = room.inodes;
        const int64_t share = share_of(v.free);
        int64_t mine = own(share);
        v.others = mine + others_of(slot);
        const bool bytes_fit = fits(v.free, ask.bytes + v.others, kept_.bytes);
        v.inodes_short = bytes_fit && !fits(v.free_inodes, ask.inodes, kept_.inodes);
        v.fits = bytes_fit && !v.inodes_short;
        if (v.fits) {
            // Until it writes, the upload claims what it lacks only within
            // its machine's share, whichever loop looks.
            const int64_t asked = ask.host_asked < 0 ? 0 : ask.host_asked;
            const int64_t lacks = ask.bytes < 0 ? 0 : ask.bytes;
            claims_[static_cast<size_t>(slot)] =
                mine + std::min(asked + lacks, share) - std::min(asked, share);
            if (ask.inodes > 0) inodes_since_read_ += ask.inodes;
            break;
        }
    }
    return v;
}

void SpaceLedger::publish(int slot, const Claim& own, int64_t written) {
    std::lock_guard<std::mutex> lock(mutex_);
    written_[static_cast<size_t>(slot)] = written;
    int64_t free = -1;
    if (known_ && read_.bytes >= 0) free = read_.bytes - (this->written() - written_at_read_);
    claims_[static_cast<size_t>(slot)] = own(share_of(free));
}

}  // namespace receiver
