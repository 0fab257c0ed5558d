/*
 * Lists a folder through a descriptor opened anew, and turns file times into text; when the open
 * fails the stream stays null, and next() then ends at once.
 */
#include "receiver/disk/folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace receiver {

Listing::Listing(int fd) {
    int own = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own < 0) return;
    dir_ = fdopendir(own);
    if (dir_ == nullptr) {
        // close() may change errno, and the caller reads the fdopendir() error from it after ok()
        // says false.
        int saved = errno;
        close(own);
        errno = saved;
    }
}

Listing::~Listing() {
    if (dir_ != nullptr) closedir(dir_);
}

const char* Listing::next() {
    if (dir_ == nullptr) return nullptr;
    while (const dirent* e = readdir(dir_)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) return e->d_name;
    }
    return nullptr;
}

std::string utc_text(time_t t) {
    tm utc{};
    gmtime_r(&t, &utc);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return buf;
}

}  // namespace receiver
