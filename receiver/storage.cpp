#include "receiver/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "receiver/validate.h"

namespace receiver {
namespace {

std::string sys_error(const std::string& what) { return what + ": " + std::strerror(errno); }

struct SizeDirName {
    char text[16];
    explicit SizeDirName(int32_t size) {
        std::snprintf(text, sizeof text, "%d", static_cast<int>(size));
    }
};

// Opens the folder `name` inside `parent`, refusing a symbolic link.
int open_dir_at(int parent, const char* name) {
    return openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

Storage::~Storage() {
    if (partial_fd_ >= 0) close(partial_fd_);
    if (dir_fd_ >= 0) close(dir_fd_);
}

std::string Storage::open(const std::string& dir) {
    path_ = dir;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return "cannot create " + dir + ": " + ec.message();
    // DIR itself is the operator's choice and may be a link; what lies
    // inside it is not trusted.
    dir_fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd_ < 0) return sys_error("cannot open " + dir);
    if (mkdirat(dir_fd_, PARTIAL_DIR, 0700) != 0 && errno != EEXIST)
        return sys_error("cannot create " + dir + "/" + PARTIAL_DIR);
    partial_fd_ = open_dir_at(dir_fd_, PARTIAL_DIR);
    if (partial_fd_ < 0) return sys_error("cannot open " + dir + "/" + PARTIAL_DIR);
    // Permissions alone do not tell (root, read-only mounts): make a file.
    char probe[64];
    std::snprintf(probe, sizeof probe, ".probe-%ld", static_cast<long>(getpid()));
    int fd = openat(partial_fd_, probe, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return sys_error("cannot write in " + dir + "/" + PARTIAL_DIR);
    close(fd);
    unlinkat(partial_fd_, probe, 0);
    return "";
}

bool Storage::has_complete(const char* name, int32_t size) const {
    struct stat st;
    if (fstatat(dir_fd_, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    return S_ISREG(st.st_mode) && st.st_size == size;
}

int Storage::open_partial(const char* name, int32_t size, bool create, int32_t& held,
                          std::string& error) const {
    error.clear();
    SizeDirName sub(size);
    if (create && mkdirat(partial_fd_, sub.text, 0700) != 0 && errno != EEXIST) {
        error = sys_error(std::string("mkdir ") + PARTIAL_DIR + "/" + sub.text);
        return -1;
    }
    int sub_fd = open_dir_at(partial_fd_, sub.text);
    if (sub_fd < 0) {
        if (!create && errno == ENOENT) return -1;
        error = sys_error(std::string("open ") + PARTIAL_DIR + "/" + sub.text);
        return -1;
    }
    // O_NONBLOCK: a FIFO planted in the folder must not hang the receiver;
    // it is refused below as not a regular file.
    int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (create ? O_CREAT : 0);
    int fd = openat(sub_fd, name, flags, 0644);
    int open_errno = errno;
    close(sub_fd);
    if (fd < 0) {
        if (!create && open_errno == ENOENT) return -1;
        errno = open_errno;
        error = sys_error(std::string("open partial of size ") + sub.text);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        error = sys_error("fstat partial");
    } else if (!S_ISREG(st.st_mode)) {
        error = "partial is not a regular file";
    } else if (st.st_size > size && ftruncate(fd, size) != 0) {
        error = sys_error("truncate partial");
    }
    if (!error.empty()) {
        close(fd);
        return -1;
    }
    held = st.st_size > size ? size : static_cast<int32_t>(st.st_size);
    return fd;
}

void Storage::start_writeback(int fd, int64_t from, int64_t len) const {
    sync_file_range(fd, from, len, SYNC_FILE_RANGE_WRITE);
}

std::string Storage::complete(int fd, const char* name, int32_t size) const {
    if (fsync(fd) != 0) return sys_error("fsync");
    SizeDirName sub(size);
    int sub_fd = open_dir_at(partial_fd_, sub.text);
    if (sub_fd < 0) return sys_error(std::string("open ") + PARTIAL_DIR + "/" + sub.text);
    int rc = renameat(sub_fd, name, dir_fd_, name);
    int rename_errno = errno;
    close(sub_fd);
    if (rc != 0) {
        errno = rename_errno;
        return sys_error("rename into " + path_);
    }
    // The rename is only durable once the folder itself is flushed.
    if (fsync(dir_fd_) != 0) return sys_error("fsync " + path_);
    // Fails, harmlessly, while other partials of this size remain.
    unlinkat(partial_fd_, sub.text, AT_REMOVEDIR);
    return "";
}

}  // namespace receiver
