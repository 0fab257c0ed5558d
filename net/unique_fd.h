// A descriptor that is closed when its owner goes: a socket, a file or a
// folder opened for the length of one function or one object.
#ifndef NET_UNIQUE_FD_H
#define NET_UNIQUE_FD_H

#include <unistd.h>

namespace net {

class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ >= 0) close(fd_);
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fd_; }
    // Gives up ownership.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

}  // namespace net

#endif  // NET_UNIQUE_FD_H
