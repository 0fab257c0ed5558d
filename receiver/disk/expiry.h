// Abandoned partials expire: a partial that no upload has written for
// longer than a set age is removed, so that clients that never come back do
// not fill the disk. The walk works on whatever folders lie below the
// partial folder, to any depth (within a bound), so it does not depend on
// how partials are keyed.
#ifndef RECEIVER_DISK_EXPIRY_H
#define RECEIVER_DISK_EXPIRY_H

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <mutex>

#include "receiver/operate/log.h"

namespace receiver {

// Whether a file (by its stat) belongs to an upload under way, which
// expiry must leave alone however old its last write.
using HeldFile = std::function<bool(const struct stat&)>;

// Removes, below the folder open as `partial_fd` (shown in the log as
// `shown_as`), every regular file last modified more than `max_age_s`
// seconds before `now_s` (seconds since 1970) that `held` does not claim,
// then every folder that those removals left empty. Links are never
// followed, other kinds of file are left alone, and every step goes through
// a descriptor of the folder above. Each removal is logged, as is a removal
// that fails. Returns the number of files removed. When `guard` is given,
// each file's look through `held` and its removal, and each folder's
// removal, run under it, so that an upload that takes a file or makes one
// under the same lock either is seen or finds it gone.
int expire_partials(int partial_fd, const char* shown_as, int64_t now_s, int64_t max_age_s,
                    const HeldFile& held, Log& log, std::mutex* guard = nullptr);

// Runs expire_partials on the first tick and then once every CHECK_EVERY_MS
// of the steady clock the ticks tell. A `max_age_s` of 0 keeps partials for
// ever: nothing is ever checked.
class Expiry {
public:
    static constexpr int64_t CHECK_EVERY_MS = 3600 * 1000;

    // `partial_fd` stays the caller's and must outlive this.
    // `guard`, when given, as for expire_partials.
    Expiry(int partial_fd, const char* shown_as, int64_t max_age_s, HeldFile held, Log& log,
           std::mutex* guard = nullptr)
        : partial_fd_(partial_fd),
          shown_as_(shown_as),
          max_age_s_(max_age_s),
          held_(std::move(held)),
          log_(log),
          guard_(guard) {}

    // `now_ms` is a steady clock's; the age of a file is judged by the wall
    // clock, as its modification time is.
    void tick(int64_t now_ms);

private:
    int partial_fd_;
    const char* shown_as_;
    int64_t max_age_s_;
    HeldFile held_;
    Log& log_;
    std::mutex* guard_;
    bool ran_ = false;
    int64_t last_ms_ = 0;
};

}  // namespace receiver

#endif  // RECEIVER_DISK_EXPIRY_H
