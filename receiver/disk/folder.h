// What the three readers of the storage folder share: the storage itself,
// expiry and the status view each list folders and show a file's time, and
// do both the same way.
#ifndef RECEIVER_DISK_FOLDER_H
#define RECEIVER_DISK_FOLDER_H

#include <dirent.h>
#include <time.h>

#include <string>

namespace receiver {

// The entries of a folder, "." and ".." left out, in the file system's
// order; closed when it goes out of scope.
class Listing {
public:
    // Lists the folder open as `fd`, which stays the caller's, through a
    // descriptor of its own: one made by dup would share the reading
    // position with `fd`, so a listing nested in another of the same folder,
    // or one after it, would start where that one stopped.
    explicit Listing(int fd);
    ~Listing();
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;

    // False, with errno set, when the folder cannot be listed.
    bool ok() const { return dir_ != nullptr; }
    // The next entry's name, good until the next call; nullptr at the end.
    const char* next();

private:
    DIR* dir_ = nullptr;
};

// A file's time, in UTC to the second, as logs and scripts read it:
// "2026-12-22T23:40:01Z".
std::string utc_text(time_t t);

}  // namespace receiver

#endif  // RECEIVER_DISK_FOLDER_H
