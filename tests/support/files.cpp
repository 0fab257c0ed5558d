/*
 * File helpers for tests: a temporary folder that removes itself, reads and writes that fail the
 * running test on error, and queries that answer false or -1 instead. wait_for_growth() builds on
 * file_size(), sleeping on inotify events between looks.
 */
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace support {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/upload-test-XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable, terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        // path_ stays empty, which tells the destructor there is nothing to remove.
        return;
    }
    path_ = buf.data();
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    // Make everything removable first: tests may take write permission away.
    for (auto& e : std::filesystem::recursive_directory_iterator(path_, ec))
        if (e.is_directory(ec) && !e.is_symlink(ec)) chmod(e.path().c_str(), 0700);
    std::filesystem::remove_all(path_, ec);
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f) ADD_FAILURE() << "cannot write " << path;
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        ADD_FAILURE() << "cannot read " << path;
        return {};
    }
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Follows links, so a dangling link counts as missing here but as present in exists_nofollow().
bool file_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool exists_nofollow(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string written_to(int fd) {
    std::string out;
    char buf[4096];
    off_t at = 0;
    ssize_t n;
    // pread keeps its own offset, so the descriptor's file position does not move for others
    // sharing it.
    while ((n = pread(fd, buf, sizeof buf, at)) > 0) {
        out.append(buf, static_cast<size_t>(n));
        at += n;
    }
    return out;
}

long long file_size(const std::string& path) {
    struct stat st;
    // With -1 for a missing file, wait_for_growth() waits for creation even when asked for 0
    // bytes.
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

std::vector<std::string> tree(const std::string& root) {
    std::vector<std::string> out;
    std::error_code ec;
    // lexically_relative, not relative: the latter resolves links, and a
    // planted link must show as itself.
    for (auto& e : std::filesystem::recursive_directory_iterator(root, ec))
        out.push_back(e.path().lexically_relative(root).string());
    // Directory order is unspecified; sorting lets tests compare whole lists.
    std::sort(out.begin(), out.end());
    return out;
}

bool wait_for_growth(const std::string& path, long long bytes, std::chrono::milliseconds limit) {
    int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0) return false;
    std::string dir = std::filesystem::path(path).parent_path().string();
    // The folder is watched because the file may not exist yet. The watch comes before the first
    // size check, so growth in between still wakes poll.
    bool ok = inotify_add_watch(fd, dir.c_str(), IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE) >= 0;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (ok && file_size(path) < bytes) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            ok = false;
            break;
        }
        char buf[4096];
        // Drains the queued events, or the next poll would return at once; the non-blocking
        // descriptor ends the loop when none are left.
        while (read(fd, buf, sizeof buf) > 0) {
        }
    }
    close(fd);
    return ok;
}

}  // namespace support
