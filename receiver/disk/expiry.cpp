#include "receiver/disk/expiry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "receiver/disk/folder.h"

namespace receiver {
namespace {

// Deeper than any layout of partials goes; anything below is not ours.
constexpr int MAX_DEPTH = 8;

struct Walk {
    int64_t now_s;
    int64_t max_age_s;
    const HeldFile& held;
    Log& log;
    std::mutex* guard;
    int removed = 0;
};

// The names in the folder open as `fd` (which stays open), read whole
// before anything is removed from the folder.
std::vector<std::string> names_in(int fd) {
    std::vector<std::string> names;
    Listing entries(fd);
    for (const char* name; (name = entries.next()) != nullptr;) names.emplace_back(name);
    return names;
}

// Walks the folder open as `fd`, shown as `shown`. Returns true when it
// removed anything in it, so the caller may try to remove the folder.
bool walk(int fd, const std::string& shown, int depth, Walk& w) {
    bool removed_any = false;
    for (const std::string& name : names_in(fd)) {
        struct stat st;
        if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        std::string path = shown + "/" + name;
        if (S_ISDIR(st.st_mode)) {
            if (depth >= MAX_DEPTH) continue;
            int sub = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) continue;
            bool emptied = walk(sub, path, depth + 1, w);
            close(sub);
            if (!emptied) continue;
            std::unique_lock<std::mutex> lock;
            if (w.guard != nullptr) lock = std::unique_lock<std::mutex>(*w.guard);
            // Fails, as it should, when anything is left in it.
            if (unlinkat(fd, name.c_str(), AT_REMOVEDIR) == 0) removed_any = true;
            continue;
        }
        if (!S_ISREG(st.st_mode)) continue;
        if (w.now_s - static_cast<int64_t>(st.st_mtime) <= w.max_age_s) continue;
        std::unique_lock<std::mutex> lock;
        if (w.guard != nullptr) lock = std::unique_lock<std::mutex>(*w.guard);
        if (w.held(st)) continue;
        // The file was looked at before the lock: a partial made under its
        // name since (an upload begun in between) is another file, and one
        // written since is no longer old. Looked at again just before the
        // removal, which goes by name.
        struct stat again;
        if (fstatat(fd, name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 ||
            again.st_dev != st.st_dev || again.st_ino != st.st_ino ||
            w.now_s - static_cast<int64_t>(again.st_mtime) <= w.max_age_s)
            continue;
        if (unlinkat(fd, name.c_str(), 0) != 0) {
            const char* why = std::strerror(errno);
            if (lock.owns_lock()) lock.unlock();
            w.log.error(UploadLine("cannot remove expired partial").partial(path).say(": %s", why));
            continue;
        }
        if (lock.owns_lock()) lock.unlock();
        w.log.notice(UploadLine("expired partial")
                         .partial(path)
                         .say(": %lld bytes, last written %s", static_cast<long long>(st.st_size),
                              utc_text(st.st_mtime).c_str()));
        ++w.removed;
        removed_any = true;
    }
    return removed_any;
}

}  // namespace

int expire_partials(int partial_fd, const char* shown_as, int64_t now_s, int64_t max_age_s,
                    const HeldFile& held, Log& log, std::mutex* guard) {
    Walk w{now_s, max_age_s, held, log, guard};
    walk(partial_fd, shown_as, 0, w);
    return w.removed;
}

void Expiry::tick(int64_t now_ms) {
    if (max_age_s_ <= 0) return;
    if (ran_ && now_ms - last_ms_ < CHECK_EVERY_MS) return;
    ran_ = true;
    last_ms_ = now_ms;
    expire_partials(partial_fd_, shown_as_, static_cast<int64_t>(std::time(nullptr)), max_age_s_,
                    held_, log_, guard_);
}

}  // namespace receiver
