#include "receiver/disk/storage.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <tuple>

#include "net/unique_fd.h"
#include "receiver/disk/folder.h"
#include "receiver/disk/space.h"

namespace receiver {
namespace {

std::string sys_error(const std::string& what) { return what + ": " + std::strerror(errno); }

// Fills *err with `why`; false, for the caller to return.
bool fail(std::string* err, const std::string& why) {
    *err = why;
    return false;
}

// The same with the system's text for errno after `what`.
bool fail_sys(std::string* err, const std::string& what) { return fail(err, sys_error(what)); }

struct SizeDirName {
    char text[16];
    explicit SizeDirName(int32_t size) {
        std::snprintf(text, sizeof text, "%d", static_cast<int>(size));
    }
};

using Fd = net::UniqueFd;

// Takes the write lock of the whole file open as `fd` for its open file
// description: `elsewhere` set when another one holds it. False, with
// errno, on a failure other than a file system that has no such locks.
bool lock_partial(int fd, bool& elsewhere) {
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    elsewhere = false;
    if (fcntl(fd, F_OFD_SETLK, &whole) == 0) return true;
    if (errno == EAGAIN || errno == EACCES) {
        elsewhere = true;
        return true;
    }
    return errno == ENOLCK || errno == EINVAL || errno == EOPNOTSUPP;
}

// Opens the folder `name` inside `parent`, refusing a symbolic link, and
// makes it first with `mode` when `create` is set. -1 with errno on failure.
int open_dir_at(int parent, const char* name, bool create = false, mode_t mode = 0700) {
    if (create && mkdirat(parent, name, mode) != 0 && errno != EEXIST) return -1;
    return openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// "HOST/SIZE", or "SIZE" when names are shared: a partial's folder for logs.
std::string size_folder_text(const StoreKey& key) {
    SizeDirName sub(key.size);
    return std::string(PARTIAL_DIR) + "/" + (*key.host ? std::string(key.host) + "/" : "") +
           sub.text;
}

}  // namespace

bool size_of_folder(const char* name, int32_t& size) {
    // Digits only, no leading zero but in "0" itself, at most the ten of
    // INT32_MAX: then the value cannot overflow before it is compared.
    size_t len = std::strlen(name);
    if (len == 0 || len > 10 || (name[0] == '0' && len > 1)) return false;
    for (size_t i = 0; i < len; ++i)
        if (name[i] < '0' || name[i] > '9') return false;
    long long v = std::strtoll(name, nullptr, 10);
    if (v > INT32_MAX) return false;
    size = static_cast<int32_t>(v);
    return true;
}

bool host_of_folder(const char* name, uint32_t& addr) {
    in_addr a{};
    char back[INET_ADDRSTRLEN];
    if (inet_pton(AF_INET, name, &a) != 1 || inet_ntop(AF_INET, &a, back, sizeof back) == nullptr ||
        std::strcmp(back, name) != 0)
        return false;
    addr = a.s_addr;
    return true;
}

Storage::~Storage() {
    if (partial_fd_ >= 0) close(partial_fd_);
    if (dir_fd_ >= 0) close(dir_fd_);
}

bool Storage::open(const std::string& dir, std::string* err) {
    path_ = dir;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(err, "cannot create " + dir + ": " + ec.message());
    // DIR itself is the operator's choice and may be a link; what lies
    // inside it is not trusted.
    dir_fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd_ < 0) return fail_sys(err, "cannot open " + dir);
    if (mkdirat(dir_fd_, PARTIAL_DIR, 0700) != 0 && errno != EEXIST)
        return fail_sys(err, "cannot create " + dir + "/" + PARTIAL_DIR);
    partial_fd_ = open_dir_at(dir_fd_, PARTIAL_DIR);
    if (partial_fd_ < 0) return fail_sys(err, "cannot open " + dir + "/" + PARTIAL_DIR);
    // Permissions alone do not tell (root, read-only mounts): make a file.
    char probe[64];
    std::snprintf(probe, sizeof probe, ".probe-%ld", static_cast<long>(getpid()));
    int fd = openat(partial_fd_, probe, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail_sys(err, "cannot write in " + dir + "/" + PARTIAL_DIR);
    close(fd);
    unlinkat(partial_fd_, probe, 0);
    return true;
}

int Storage::open_complete(const StoreKey& key, bool* folder) const {
    Fd host;
    int dir = dir_fd_;
    if (*key.host) {
        host.reset(open_dir_at(dir_fd_, key.host));
        if (host.get() < 0) {
            if (folder) *folder = false;
            return -1;
        }
        dir = host.get();
    }
    if (folder) *folder = true;
    // O_NONBLOCK: a FIFO planted in its place must not hang the receiver.
    return openat(dir, key.name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
}

Storage::Stored Storage::look_stored(const StoreKey& key) const {
    Stored found;
    Fd file(open_complete(key, &found.folder));
    struct stat st;
    if (file.get() >= 0 && fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode))
        found.size = static_cast<int64_t>(st.st_size);
    return found;
}

int Storage::count_stored(const char* host, int most) const {
    Fd own;
    int dir = dir_fd_;
    if (*host) {
        own.reset(open_dir_at(dir_fd_, host));
        if (own.get() < 0) return 0;
        dir = own.get();
    }
    Listing files(dir);
    if (!files.ok()) return 0;
    int count = 0;
    // The partial folder and the machines' folders (shared names keep none)
    // are folders: only files count.
    for (const char* name; count < most && (name = files.next()) != nullptr;) {
        struct stat st;
        if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) ++count;
    }
    return count;
}

bool Storage::complete_holds(const StoreKey& key, int32_t offset, const char* data,
                             size_t len) const {
    Fd file(open_complete(key));
    char buf[4096];  // a chunk
    if (file.get() < 0 || len > sizeof buf) return false;
    return pread(file.get(), buf, len, offset) == static_cast<ssize_t>(len) &&
           std::memcmp(buf, data, len) == 0;
}

bool Storage::open_size_folder(const StoreKey& key, bool create, int& fd, std::string* err) const {
    fd = -1;
    Fd host;
    int parent = partial_fd_;
    if (*key.host) {
        host.reset(open_dir_at(partial_fd_, key.host, create));
        if (host.get() < 0) {
            if (!create && errno == ENOENT) return true;
            return fail_sys(err, std::string("open ") + PARTIAL_DIR + "/" + key.host);
        }
        parent = host.get();
    }
    SizeDirName sub(key.size);
    fd = open_dir_at(parent, sub.text, create);
    if (fd < 0 && !(!create && errno == ENOENT))
        return fail_sys(err, "open " + size_folder_text(key));
    return true;
}

bool Storage::open_partial(const StoreKey& key, bool create, Partial& out, std::string* err) {
    out = Partial();
    int sub_fd = -1;
    if (!open_size_folder(key, create, sub_fd, err)) return false;
    if (sub_fd < 0) return true;
    Fd sub(sub_fd);
    // O_NONBLOCK: a FIFO planted in the folder must not hang the receiver;
    // it is refused below as not a regular file.
    int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (create ? O_CREAT : 0);
    Fd file(openat(sub.get(), key.name, flags, 0644));
    if (file.get() < 0) {
        if (!create && errno == ENOENT) return true;
        return fail_sys(err, "open partial in " + size_folder_text(key));
    }
    struct stat st;
    if (fstat(file.get(), &st) != 0) return fail_sys(err, "fstat partial");
    if (!S_ISREG(st.st_mode)) return fail(err, "partial is not a regular file");
    // Two receivers on one shared folder must never write one partial at
    // once. A file system without locks (ENOLCK, EINVAL) leaves it to the
    // checks of the file's identity and length, as before.
    if (!lock_partial(file.get(), out.elsewhere)) return fail_sys(err, "lock partial");
    out.id = FileId::of(st);
    out.held = st.st_size > key.size ? key.size : static_cast<int32_t>(st.st_size);
    if (out.elsewhere) {
        out.fd = file.release();
        return true;
    }
    if (st.st_size > key.size && ftruncate(file.get(), key.size) != 0)
        return fail_sys(err, "truncate partial");
    out.fd = file.release();
    return true;
}

bool Storage::look_at_partial(int fd, const StoreKey& key, PartialOnDisk& out,
                              std::string* err) const {
    out = PartialOnDisk();
    struct stat st;
    if (fd >= 0) {
        if (fstat(fd, &st) != 0) return fail_sys(err, "fstat partial");
        out.linked = st.st_nlink > 0;
        out.named = true;
        out.length = static_cast<int64_t>(st.st_size);
        out.id = FileId::of(st);
    }
    int sub_fd = -1;
    if (!open_size_folder(key, false, sub_fd, err)) return false;
    Fd sub(sub_fd);
    struct stat named;
    const bool found = sub.get() >= 0 &&
                       fstatat(sub.get(), key.name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                       S_ISREG(named.st_mode);
    if (fd >= 0) {
        out.named = found && FileId::of(named) == out.id;
        return true;
    }
    out.linked = out.named = found;
    if (found) {
        out.length = static_cast<int64_t>(named.st_size);
        out.id = FileId::of(named);
    }
    return true;
}

void Storage::start_writeback(int fd, int64_t from, int64_t len) const {
    sync_file_range(fd, from, len, SYNC_FILE_RANGE_WRITE);
}

bool Storage::complete(int fd, const StoreKey& key, std::string* warning, std::string* err) {
    if (warning) warning->clear();
    if (fsync(fd) != 0) return fail_sys(err, "fsync");
    struct stat written;
    if (fstat(fd, &written) != 0) return fail_sys(err, "fstat partial");
    int sub_fd = -1;
    if (!open_size_folder(key, false, sub_fd, err)) return false;
    if (sub_fd < 0) return fail(err, "the partial's folder is gone");
    Fd sub(sub_fd);
    Fd host;
    int target = dir_fd_;
    if (*key.host) {
        // Readable like DIR itself: these are the stored files.
        host.reset(open_dir_at(dir_fd_, key.host, true, 0755));
        if (host.get() < 0) return fail_sys(err, "open " + folder_of(key));
        target = host.get();
    }
    // A rename moves a name, not the file that was written: whatever else
    // has been put under the partial's name must not be stored.
    struct stat named;
    if (fstatat(sub.get(), key.name, &named, AT_SYMLINK_NOFOLLOW) != 0)
        return fail_sys(err, "stat partial in " + size_folder_text(key));
    if (FileId::of(named) != FileId::of(written))
        return fail(err, "the partial was replaced by another file");
    if (renameat(sub.get(), key.name, target, key.name) != 0)
        return fail_sys(err, "rename into " + folder_of(key));
    // The rename is only durable once the folders themselves are flushed:
    // the machine's folder, and DIR, which may have just gained it. The
    // file is in place either way, so this is no longer a failure to store.
    std::string late;
    if (fsync(target) != 0)
        late = sys_error("fsync " + folder_of(key));
    else if (target != dir_fd_ && fsync(dir_fd_) != 0)
        late = sys_error("fsync " + path_);
    if (warning) *warning = late;
    return true;
}

bool Storage::discard(const StoreKey& key, std::string* err) {
    int sub_fd = -1;
    if (!open_size_folder(key, false, sub_fd, err)) return false;
    if (sub_fd < 0) return true;
    Fd sub(sub_fd);
    if (unlinkat(sub.get(), key.name, 0) != 0 && errno != ENOENT)
        return fail_sys(err, "remove partial in " + size_folder_text(key));
    return true;
}

void Storage::tidy_partial_folders(const StoreKey& key) {
    // Each removal fails, harmlessly, while the folder holds other partials.
    SizeDirName sub(key.size);
    if (!*key.host) {
        unlinkat(partial_fd_, sub.text, AT_REMOVEDIR);
        return;
    }
    Fd host(open_dir_at(partial_fd_, key.host));
    if (host.get() < 0) return;
    if (unlinkat(host.get(), sub.text, AT_REMOVEDIR) == 0)
        unlinkat(partial_fd_, key.host, AT_REMOVEDIR);
}

bool Storage::trim_partials(const char* host, int keep,
                            const std::function<bool(const struct stat&)>& held,
                            std::vector<std::string>& removed, std::string* err) {
    std::string prefix = std::string(PARTIAL_DIR) + "/";
    Fd host_fd;
    int root = partial_fd_;
    if (*host) {
        host_fd.reset(open_dir_at(partial_fd_, host));
        if (host_fd.get() < 0) {
            if (errno == ENOENT) return true;
            return fail_sys(err, "open " + prefix + host);
        }
        root = host_fd.get();
        prefix += std::string(host) + "/";
    }
    Listing top(root);
    if (!top.ok()) return fail_sys(err, "list " + prefix);

    struct Found {
        struct timespec written;
        std::string folder, name;
        FileId id;
    };
    std::vector<Found> spare;  // the files `held` does not claim
    std::vector<std::string> emptied;
    std::string error;
    int count = 0;
    int budget = MAX_TRIM_ENTRIES;
    for (const char* entry; budget > 0 && (entry = top.next()) != nullptr;) {
        --budget;
        int32_t size = 0;
        if (!size_of_folder(entry, size)) continue;
        // A link or a file of that name is not opened as a folder.
        Fd sub(open_dir_at(root, entry));
        if (sub.get() < 0) continue;
        std::string folder = entry;
        Listing files(sub.get());
        if (!files.ok()) {
            if (error.empty()) error = sys_error("list " + prefix + folder);
            continue;
        }
        for (const char* name; budget > 0 && (name = files.next()) != nullptr;) {
            --budget;
            struct stat st;
            if (fstatat(sub.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
                continue;
            ++count;
            if (!held || !held(st)) spare.push_back({st.st_mtim, folder, name, FileId::of(st)});
        }
    }

    std::sort(spare.begin(), spare.end(), [](const Found& a, const Found& b) {
        return std::tie(a.written.tv_sec, a.written.tv_nsec, a.folder, a.name) <
               std::tie(b.written.tv_sec, b.written.tv_nsec, b.folder, b.name);
    });
    for (const Found& f : spare) {
        if (count <= std::max(keep, 0)) break;
        std::string path = prefix + f.folder + "/" + f.name;
        Fd sub(open_dir_at(root, f.folder.c_str()));
        struct stat st;
        if (sub.get() < 0 || fstatat(sub.get(), f.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) --count;
            continue;
        }
        // Only the file that was looked at: a name that has come to lead
        // elsewhere since is left alone.
        if (FileId::of(st) != f.id) continue;
        if (unlinkat(sub.get(), f.name.c_str(), 0) != 0) {
            if (error.empty()) error = sys_error("remove " + path);
            continue;
        }
        --count;
        removed.push_back(path);
        emptied.push_back(f.folder);
    }
    // Only the folders this trim may have emptied: one that was empty
    // before is about to take the new partial. Each removal fails,
    // harmlessly, while the folder holds anything.
    for (const std::string& folder : emptied) unlinkat(root, folder.c_str(), AT_REMOVEDIR);
    if (*host && count == 0 && !emptied.empty()) unlinkat(partial_fd_, host, AT_REMOVEDIR);
    if (!error.empty()) return fail(err, error);
    return true;
}

std::string Storage::folder_of(const StoreKey& key) const {
    return *key.host ? path_ + "/" + key.host : path_;
}

Room Storage::free_room() const { return receiver::free_room(dir_fd_); }

}  // namespace receiver
