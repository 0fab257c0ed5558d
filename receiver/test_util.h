// Checks shared by the receiver's tests, beside the support library's.
#ifndef RECEIVER_TEST_UTIL_H
#define RECEIVER_TEST_UTIL_H

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/bytes.h"
#include "tests/support/files.h"

namespace receiver {
namespace testing_util {

// The byte comparison and tree lister of every level of test.
using support::same_bytes;
using support::tree;

// The address of a client on this host's loopback, at `port`.
inline sockaddr_in loopback_peer(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// True when something (a link counts, whatever it points to) is at `path`.
inline bool exists_nofollow(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// All that has been written to the file open as `fd`, from its start.
inline std::string written_to(int fd) {
    std::string out;
    char buf[4096];
    off_t at = 0;
    ssize_t n;
    while ((n = pread(fd, buf, sizeof buf, at)) > 0) {
        out.append(buf, static_cast<size_t>(n));
        at += n;
    }
    return out;
}

}  // namespace testing_util
}  // namespace receiver

#endif  // RECEIVER_TEST_UTIL_H
