#include "receiver/disk/writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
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
// was answered), whichever task thread takes them. A queue of two chunks,
// so that most writes wait for room, and a write that yields, so that the
// task threads have every chance to run ahead; eager or not, the thread
// must end up with the same file.
ssize_t slow_pwrite(int fd, const void* data, size_t count, off_t offset) {
    sched_yield();
    return ::pwrite(fd, data, count, offset);
}

TEST(Writer, WritesLandInOrderAndEachTaskRunsAfterTheWritesBeforeIt) {
    for (bool eager : {false, true}) {
        SCOPED_TRACE(eager ? "eager" : "sleeping");
        TempDir tmp;
        const std::string bytes = pattern_bytes(50 * CHUNK_SIZE + 123);
        File f(tmp.file("part"), O_RDWR | O_CREAT);
        // Per task: the bytes queued before it, and whether the file held
        // them all when it ran (later writes may have landed too). Each
        // task has a key of its own, so that they may run side by side,
        // and touches only its own entry.
        const size_t tasks = (bytes.size() + 10 * CHUNK - 1) / (10 * CHUNK);
        std::vector<size_t> before;
        std::vector<int> held(tasks, 0);  // read after drain
        {
            Writer w(2, -1, slow_pwrite);
            w.set_eager(eager);
            for (size_t upto = 0; upto < bytes.size();) {
                size_t next = std::min(upto + 10 * CHUNK, bytes.size());
                queue_chunks(w, f.fd(), bytes, upto, next, 1);
                int& mine = held[before.size()];
                w.queue_task(
                    [&mine, &bytes, &tmp, next] {
                        std::string now = read_file(tmp.file("part"));
                        mine = now.size() >= next && now.compare(0, next, bytes, 0, next) == 0;
                    },
                    before.size() + 1);
                before.push_back(next);
                upto = next;
            }
            w.drain();
            EXPECT_TRUE(same_bytes(read_file(tmp.file("part")), bytes));
            EXPECT_EQ(before.size(), 6u);
            EXPECT_EQ(held, std::vector<int>(before.size(), 1));
            EXPECT_TRUE(w.take_failures().empty());
        }
    }
}

TEST(Writer, TasksOfOneKeyRunOneAtATimeInTheOrderQueued) {
    std::vector<int> order;
    int running = 0;
    int most = 0;
    {
        Writer w(4, -1);
        for (int i = 0; i < 200; ++i)
            w.queue_task(
                [&, i] {
                    most = std::max(most, ++running);
                    order.push_back(i);
                    --running;
                },
                7);
        w.drain();
    }
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
    EXPECT_EQ(most, 1);
}

// Opens on demand or at the end of its scope: a task that waits on it is a
// flush that waits for a slow disk.
class Gate {
public:
    ~Gate() { open(); }
    std::function<void()> task() {
        std::shared_future<void> opened = opened_;
        return [opened] { opened.wait(); };
    }
    void open() {
        if (!open_) promise_.set_value();
        open_ = true;
    }

private:
    std::promise<void> promise_;
    std::shared_future<void> opened_ = promise_.get_future().share();
    bool open_ = false;
};

// One name's renames keep the order in which its uploads completed while
// another name's flush waits for the disk; other names and tasks of no key
// go on meanwhile, and the slow key's later task still waits its turn.
TEST(Writer, TasksOfOneKeyKeepTheirOrderWhileAnotherKeysTaskWaits) {
    constexpr uint64_t SLOW = 2, ORDERED = 1;
    std::mutex mutex;
    std::vector<int> order;
    int running = 0;
    int most = 0;
    bool after_slow = false;
    std::promise<void> ordered_done, free_done;
    Writer w(4, -1, ::pwrite, 3);
    Gate slow;
    w.queue_task(slow.task(), SLOW);
    w.queue_task(
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            after_slow = true;
        },
        SLOW);
    for (int i = 0; i < 100; ++i)
        w.queue_task(
            [&, i] {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    most = std::max(most, ++running);
                    order.push_back(i);
                }
                sched_yield();
                std::lock_guard<std::mutex> lock(mutex);
                --running;
                if (i == 99) ordered_done.set_value();
            },
            ORDERED);
    w.queue_task([&] { free_done.set_value(); });
    ASSERT_EQ(ordered_done.get_future().wait_for(std::chrono::seconds(20)),
              std::future_status::ready)
        << "one key's tasks waited for another key's";
    ASSERT_EQ(free_done.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "a task of no key waited for a key's";
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_FALSE(after_slow) << "ran before the task queued before it of its key";
        ASSERT_EQ(order.size(), 100u);
        for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
        EXPECT_EQ(most, 1);
    }
    slow.open();
    w.drain();
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(after_slow);
}

// Tasks of different keys run side by side up to the bound, never more,
// and drain() waits for every one of them.
TEST(Writer, TasksOfDifferentKeysRunSideBySideUpToTheBoundAndDrainWaitsForAll) {
    constexpr int THREADS = 3, TASKS = 4 * THREADS;
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0, most = 0, finished = 0;
    bool gave_up = false;
    Writer w(4, -1, ::pwrite, THREADS);
    EXPECT_EQ(w.task_threads(), THREADS);
    for (int i = 0; i < TASKS; ++i)
        w.queue_task(
            [&] {
                std::unique_lock<std::mutex> lock(mutex);
                most = std::max(most, ++running);
                changed.notify_all();
                // Each waits until the bound has been reached once; one by
                // one they would never get there.
                if (!changed.wait_for(lock, std::chrono::seconds(20),
                                      [&] { return most == THREADS || gave_up; }))
                    gave_up = true;
                --running;
                ++finished;
            },
            static_cast<uint64_t>(i + 1));
    w.drain();
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(finished, TASKS);
    EXPECT_EQ(most, THREADS);
    EXPECT_FALSE(gave_up);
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

// The receiver's last replies and closes are queued right before it ends,
// behind flushes that may take their time.
TEST(Writer, EndingDoesEverythingStillQueued) {
    TempDir tmp;
    const std::string bytes = pattern_bytes(20 * CHUNK_SIZE);
    File f(tmp.file("part"), O_RDWR | O_CREAT);
    std::vector<int64_t> size_at_task(TASK_THREADS + 1, -1);  // one entry per task
    {
        Writer w(4, -1, slow_pwrite);
        queue_chunks(w, f.fd(), bytes, 0, bytes.size(), 7);
        for (size_t i = 0; i < size_at_task.size(); ++i)
            w.queue_task(
                [&f, &at = size_at_task[i]] {
                    sched_yield();
                    at = size_of(f.fd());
                },
                i);
    }
    EXPECT_EQ(size_at_task,
              std::vector<int64_t>(size_at_task.size(), static_cast<int64_t>(bytes.size())));
    EXPECT_TRUE(same_bytes(read_file(tmp.file("part")), bytes));
}

}  // namespace
}  // namespace receiver
