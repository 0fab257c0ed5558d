#include "receiver/disk/writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/bytes.h"
#include "tests/support/files.h"

namespace receiver {
namespace {

using support::pattern_bytes;
using support::read_file;
using support::same_bytes;
using support::TempDir;

class File {
public:
    File(const std::string& path, int flags) : fd_(open(path.c_str(), flags | O_CLOEXEC, 0644)) {
        EXPECT_GE(fd_, 0) << path << ": " << std::strerror(errno);
    }
    ~File() {
        if (fd_ >= 0) close(fd_);
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

int64_t size_of(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// Queues `bytes` from `from` on as chunk-sized writes of `tag`.
constexpr size_t CHUNK = CHUNK_SIZE;

void queue_chunks(Writer& w, int fd, const std::string& bytes, size_t from, size_t to,
                  uint64_t tag) {
    for (size_t at = from; at < to; at += CHUNK) {
        size_t n = to - at < CHUNK ? to - at : CHUNK;
        w.write(fd, static_cast<int64_t>(at), bytes.data() + at, n, tag);
    }
}

// Tasks follow the writes queued before them (a completion flushes what
// was answered). A queue of two chunks, so that most writes wait for room; eager or not,
// the thread must end up with the same file.
TEST(Writer, WritesLandInOrderAndEachTaskRunsAfterTheWritesBeforeIt) {
    for (bool eager : {false, true}) {
        SCOPED_TRACE(eager ? "eager" : "sleeping");
        TempDir tmp;
        const std::string bytes = pattern_bytes(50 * CHUNK_SIZE + 123);
        File f(tmp.file("part"), O_RDWR | O_CREAT);
        // Per task: the bytes queued before it, and whether the file held
        // them all when it ran (later writes may have landed too).
        std::vector<size_t> before;
        std::vector<bool> held;  // touched only by tasks, read after drain
        {
            Writer w(2, -1);
            w.set_eager(eager);
            for (size_t upto = 0; upto < bytes.size();) {
                size_t next = std::min(upto + 10 * CHUNK, bytes.size());
                queue_chunks(w, f.fd(), bytes, upto, next, 1);
                before.push_back(next);
                w.queue_task([&held, &bytes, &tmp, next] {
                    std::string now = read_file(tmp.file("part"));
                    held.push_back(now.size() >= next && now.compare(0, next, bytes, 0, next) == 0);
                });
                upto = next;
            }
            w.drain();
            EXPECT_TRUE(same_bytes(read_file(tmp.file("part")), bytes));
            EXPECT_EQ(before.size(), 6u);
            EXPECT_EQ(held, std::vector<bool>(before.size(), true));
            EXPECT_TRUE(w.take_failures().empty());
        }
    }
}

TEST(Writer, TasksRunOneAtATimeInTheOrderQueued) {
    std::vector<int> order;
    int running = 0;
    int most = 0;
    {
        Writer w(4, -1);
        for (int i = 0; i < 200; ++i)
            w.queue_task([&, i] {
                most = std::max(most, ++running);
                order.push_back(i);
                --running;
            });
        w.drain();
    }
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
    EXPECT_EQ(most, 1);
}

// A write that fails leaves a hole: the later writes of its upload must not
// land after it, while other uploads go on.
TEST(Writer, AFailedWriteSkipsTheLaterWritesOfItsTagOnly) {
    TempDir tmp;
    const std::string bytes = pattern_bytes(3 * CHUNK_SIZE);
    File one(tmp.file("one"), O_RDWR | O_CREAT);
    File read_only(tmp.file("one"), O_RDONLY);
    File two(tmp.file("two"), O_RDWR | O_CREAT);
    Writer w(8, -1);
    w.write(one.fd(), 0, bytes.data(), CHUNK_SIZE, 1);
    w.write(read_only.fd(), CHUNK_SIZE, bytes.data() + CHUNK_SIZE, CHUNK_SIZE, 1);
    w.write(one.fd(), 2 * CHUNK_SIZE, bytes.data() + 2 * CHUNK_SIZE, CHUNK_SIZE, 1);
    bool failed_one = false;
    bool failed_two = true;
    w.queue_task([&] {
        failed_one = w.failed(1);
        failed_two = w.failed(2);
    });
    queue_chunks(w, two.fd(), bytes, 0, bytes.size(), 2);
    w.drain();

    EXPECT_TRUE(failed_one);
    EXPECT_FALSE(failed_two);
    EXPECT_TRUE(same_bytes(read_file(tmp.file("one")), bytes.substr(0, CHUNK)));
    EXPECT_TRUE(same_bytes(read_file(tmp.file("two")), bytes));
    std::vector<Writer::Failure> failures = w.take_failures();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].tag, 1u);
    EXPECT_EQ(failures[0].offset, CHUNK_SIZE);
    EXPECT_EQ(failures[0].done, 0);
    EXPECT_EQ(failures[0].error, EBADF);
    EXPECT_TRUE(w.take_failures().empty());
    // Once its upload has ended its record goes; an upload's under way stays.
    w.write(read_only.fd(), 0, bytes.data(), CHUNK_SIZE, 3);
    w.drain();
    w.forget_failed([](uint64_t tag) { return tag == 1; });
    EXPECT_FALSE(w.failed(1));
    EXPECT_TRUE(w.failed(3));
}

// The receiver's last replies and closes are queued right before it ends.
TEST(Writer, EndingDoesEverythingStillQueued) {
    TempDir tmp;
    const std::string bytes = pattern_bytes(20 * CHUNK_SIZE);
    File f(tmp.file("part"), O_RDWR | O_CREAT);
    int64_t size_at_task = -1;
    {
        Writer w(4, -1);
        queue_chunks(w, f.fd(), bytes, 0, bytes.size(), 7);
        w.queue_task([&] { size_at_task = size_of(f.fd()); });
    }
    EXPECT_EQ(size_at_task, static_cast<int64_t>(bytes.size()));
    EXPECT_TRUE(same_bytes(read_file(tmp.file("part")), bytes));
}

}  // namespace
}  // namespace receiver
