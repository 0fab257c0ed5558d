// The receiver's file work on threads of its own.
//
// While datagrams wait in its socket, the event loop copies a chunk's
// bytes here and takes the next datagram; one thread writes them to the
// partial and starts their writeback, and a few more run the tasks that
// complete or close an upload (flushes, renames, closes), so that no flush
// lies on a client's round trip, and a flush that waits for the disk holds
// up neither the loop nor other uploads' writes. The loop answers a chunk
// once done() has passed its write (see written()): a reply counts only
// bytes in the kernel's hands, and a crash of the process loses nothing a
// client was told is held.
//
// Writes are done in the order queued, so that a partial is always a prefix
// of its upload. Each task runs only after every write queued before it
// (a flush flushes every byte its upload was told is held). Tasks of one
// key run one at a time in the order queued, so that uploads of one name
// are put in place in the order they completed; tasks of different keys
// run side by side, so that when many uploads end at once their flushes
// share the disk's commits instead of waiting one behind another. A write that
// fails ends the writes of its upload: the later ones queued with the same
// tag are skipped (a hole would break the prefix), and the failure waits
// for the loop in take_failures().
//
// The queue holds a fixed number of chunks; write() waits while it is full,
// so memory is bounded and a slow disk slows the replies down instead of
// piling up bytes. Only the loop thread queues, drains and takes news.
#ifndef RECEIVER_DISK_WRITER_H
#define RECEIVER_DISK_WRITER_H

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "protocol/messages.h"

namespace receiver {

// Each time this many more bytes of a partial are written they are sent to
// disk in the background, by whichever thread writes them. Without it the
// kernel leaves them in memory until the flush that completes the upload,
// which then waits for all of them at once; with it that flush waits for the
// last window only. A small window matters when many uploads end together:
// their flushes then share the disk, and 64 uploads of 4 MiB each flushed
// 4 MiB windows whole at the end.
constexpr int64_t WRITEBACK_BYTES = 256 << 10;

// The threads that run a writer's tasks at most; they are started as tasks
// come, up to this bound. A completion waits mostly for the file system's
// commits (of the file, then of its rename), and flushes issued together
// share one: when a thousand uploads on four loops completed at once, the
// last reply came 0.45-0.9 s after its chunk with one thread a loop, 0.3 s
// with four and 0.15-0.23 s with eight.
constexpr int TASK_THREADS = 8;

class Writer {
public:
    // How a chunk reaches the file: pwrite, or a stand-in that fails on
    // cue in tests.
    using WriteFn = ssize_t (*)(int fd, const void* data, size_t count, off_t offset);

    // `chunks`: how many chunks the queue holds. `wake_fd`, when not -1, is
    // an eventfd bumped when a write fails. Tasks hand their news to the
    // loop through its mailbox (mailbox.h). `task_threads`: the most tasks
    // that run at once (at least one).
    Writer(size_t chunks, int wake_fd, WriteFn write_fn = ::pwrite,
           int task_threads = TASK_THREADS);
    // Does everything still queued, then stops the threads.
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Queues `count` (at most CHUNK_SIZE) bytes to be written at `offset`
    // of `fd`. `tag` names the upload in a failure and must differ between
    // uploads that are under way at once.
    void write(int fd, int64_t offset, const char* data, size_t count, uint64_t tag);
    // Queues a task, run on a task thread once the writes queued before it
    // are done. Tasks of one nonzero `key` run one at a time in the order
    // queued; a task of key 0 waits for none. Two names whose keys collide
    // are merely kept in order.
    void queue_task(std::function<void()> task, uint64_t key = 0);
    // The most tasks that run at once.
    int task_threads() const { return most_task_threads_; }
    // Closes `fd` once the writes queued before are done, on the write
    // thread: a descriptor given back to make room must not wait behind
    // the flushes on the task threads.
    void close_after_writes(int fd);
    // Waits until everything queued so far is done.
    void drain();
    // Waits until the writes queued so far are done, and no longer: bytes
    // can then be read back, while flushes and renames may still be under
    // way. Any failure among those writes is then in take_failures().
    void drain_writes();

    struct Failure {
        uint64_t tag;
        int64_t offset;  // where the failed write began
        int64_t done;    // bytes of it that did reach the file
        int error;       // errno, or 0 for a short write
    };
    // The failures since the last call, oldest first.
    std::vector<Failure> take_failures();
    // On the loop thread: whether take_failures() has news. Once idle() or
    // drain_writes() said the writes are done, their failures show here.
    bool has_failures() const { return failures_waiting_.load(std::memory_order_acquire); }

    // While set, the thread looks for new work for a short while before it
    // sleeps (the loop sets it while chunks come fast), which spares the
    // loop a wake-up call per chunk.
    void set_eager(bool on) { eager_.store(on, std::memory_order_relaxed); }
    bool eager() const { return eager_.load(std::memory_order_relaxed); }
    // On the loop thread: whether every write and task queued so far has
    // been taken on (tasks may still run).
    bool idle() const {
        return done_.load(std::memory_order_acquire) == queued_.load(std::memory_order_relaxed);
    }
    // On the loop thread: whether every write and task queued so far is
    // finished, tasks included, with what they posted to the mailbox: until
    // the loop queues more, nothing will come from the writer.
    bool settled() const {
        return idle() && tasks_finished_.load(std::memory_order_acquire) == tasks_queued_;
    }
    // On the loop thread: a mark of what is queued now, and whether
    // everything queued up to a mark has been done (writes returned).
    uint64_t mark() const { return queued_.load(std::memory_order_relaxed); }
    bool written(uint64_t mark) const { return done_.load(std::memory_order_acquire) >= mark; }
    // Waits until written(mark), and no longer.
    void wait_written(uint64_t mark);
    // Whether any write has ever failed: failed() need not be asked if not.
    bool any_failed() const { return any_failed_.load(std::memory_order_acquire); }

    // Whether a write queued with `tag` failed (for a task: of the writes
    // queued before it, all are done).
    bool failed(uint64_t tag);
    // On the loop thread: lets the failures of the tags that `ended` names
    // be forgotten (failed() is false for them after), so that the records
    // do not pile up. Only for tags of which nothing is queued any more and
    // of which nobody will ask again.
    void forget_failed(const std::function<bool(uint64_t tag)>& ended);

private:
    enum class Kind { write, close, task };
    struct Job {
        Kind kind = Kind::task;
        int fd = -1;
        int64_t offset = 0;
        size_t count = 0;
        uint64_t tag = 0;  // of a write: its upload; of a task: its key
        std::function<void()> task;
    };

    // The loop's side of the queue: the slot for the next job, once there
    // is room in the ring.
    Job& slot();
    // The bytes of a write job of the ring.
    char* data_of(const Job& job) {
        return &chunk_bytes_[static_cast<size_t>(&job - ring_.data()) * CHUNK_SIZE];
    }
    // Hands the job in slot() to the write thread.
    void publish();
    void work();
    // On the write thread, under the mutex: hands a task on to the task
    // threads, starting one more while they are fewer than the tasks.
    void hand_on(uint64_t key, std::function<void()> task);
    void run_tasks();
    // Under the mutex: the oldest task that may run now, or tasks_.end().
    struct Task {
        uint64_t key;
        std::function<void()> run;
    };
    std::deque<Task>::iterator next_task();
    void do_write(Job& job);
    void wake_loop();

    // One producer (the loop) and one consumer (the write thread) share the
    // ring through two counters, so that queuing a chunk takes no lock: the
    // loop fills ring_[queued_ % size] and then counts it, the write thread
    // counts a job done once it is finished with its slot. The mutex and
    // condition variables are for the rare waits: the write thread with
    // nothing to do, the loop with a full ring or in drain().
    std::vector<Job> ring_;
    // The chunks' bytes, a CHUNK_SIZE slot for each job of the ring, apart
    // from the jobs and left as the system gave them: a page is paid for
    // once a write fills it, so that a loop that writes its chunks itself
    // (or a quiet one) costs its jobs alone.
    std::unique_ptr<char[]> chunk_bytes_;
    std::atomic<uint64_t> queued_{0};
    std::atomic<uint64_t> done_{0};
    std::atomic<bool> sleeping_{false};      // the write thread waits for work
    std::atomic<bool> loop_waiting_{false};  // the loop waits for room or a drain
    std::atomic<bool> eager_{false};
    bool stopping_ = false;
    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable room_ready_;  // a job was done: room, or drained
    std::deque<Task> tasks_;              // handed on by the write thread
    std::vector<uint64_t> running_keys_;  // of the tasks running, one each
    uint64_t tasks_queued_ = 0;           // by the loop thread only
    std::atomic<uint64_t> tasks_finished_{0};
    std::condition_variable task_ready_;
    std::vector<Failure> failures_;
    std::atomic<bool> any_failed_{false};
    std::atomic<bool> failures_waiting_{false};
    std::vector<uint64_t> failed_tags_;  // of uploads still under way
    int wake_fd_;
    WriteFn write_fn_;
    const int most_task_threads_;
    std::thread write_thread_;
    // Started by the write thread as tasks come, joined by ~Writer.
    std::vector<std::thread> task_threads_;
};

}  // namespace receiver

#endif  // RECEIVER_DISK_WRITER_H
