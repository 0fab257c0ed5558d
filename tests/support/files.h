// Scratch folders and whole-file helpers for every level of test, from the
// unit tests to the end-to-end suites.
#ifndef TESTS_SUPPORT_FILES_H
#define TESTS_SUPPORT_FILES_H

#include <chrono>
#include <string>
#include <vector>

namespace support {

// A fresh temporary folder, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Whole-file helpers; they fail the current test on error.
void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
// True when `path` names something, following links.
bool file_exists(const std::string& path);
// True when something is at `path` itself: a link counts, whatever it
// points to.
bool exists_nofollow(const std::string& path);
// All that has been written to the file open as `fd`, from its start (a
// log the test keeps in a temporary file).
std::string written_to(int fd);
// The size of what `path` names, or -1 when nothing is there.
long long file_size(const std::string& path);
// Waits, on inotify events of the folder holding `path` rather than on a
// clock, until the file at `path` has at least `bytes`; false after
// `limit`. The folder must exist.
bool wait_for_growth(const std::string& path, long long bytes, std::chrono::milliseconds limit);
// Every entry below `root`, as paths relative to it, sorted; links are
// listed, never followed.
std::vector<std::string> tree(const std::string& root);

}  // namespace support

#endif  // TESTS_SUPPORT_FILES_H
