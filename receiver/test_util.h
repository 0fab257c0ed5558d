// Checks shared by the receiver's tests, beside the harness's helpers.
#ifndef RECEIVER_TEST_UTIL_H
#define RECEIVER_TEST_UTIL_H

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace receiver {
namespace testing_util {

// Compares two byte strings, reporting sizes and the first difference
// rather than dumping the bytes.
inline ::testing::AssertionResult same_bytes(const std::string& got, const std::string& want) {
    if (got == want) return ::testing::AssertionSuccess();
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                         << "; first difference at byte " << i;
}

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

// Every entry below `root`, as paths relative to it, sorted.
inline std::vector<std::string> tree(const std::string& root) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : std::filesystem::recursive_directory_iterator(root, ec))
        out.push_back(std::filesystem::relative(e.path(), root, ec).string());
    std::sort(out.begin(), out.end());
    return out;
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
