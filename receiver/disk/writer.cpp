#include "receiver/disk/writer.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

namespace receiver {
namespace {

// How long an eager writer looks for new work before it sleeps: about the
// time between two chunks of a fast upload.
constexpr std::chrono::microseconds EAGER_TIME(50);

}  // namespace

Writer::Writer(size_t chunks, int wake_fd, WriteFn write_fn, int task_threads)
    : ring_(chunks > 0 ? chunks : 1),
      // Not value-initialised (new char[], not make_unique): untouched.
      chunk_bytes_(new char[ring_.size() * CHUNK_SIZE]),
      wake_fd_(wake_fd),
      write_fn_(write_fn),
      most_task_threads_(std::max(task_threads, 1)),
      write_thread_([this] { work(); }) {
    std::lock_guard<std::mutex> lock(mutex_);
    task_threads_.reserve(static_cast<size_t>(most_task_threads_));
    task_threads_.emplace_back([this] { run_tasks(); });
}

Writer::~Writer() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    work_ready_.notify_one();
    // Only the write thread starts task threads: once it has ended, the
    // list stays as it is.
    write_thread_.join();
    task_ready_.notify_all();
    for (std::thread& t : task_threads_) t.join();
}

Writer::Job& Writer::slot() {
    uint64_t q = queued_.load(std::memory_order_relaxed);
    if (q - done_.load(std::memory_order_acquire) == ring_.size()) {
        // The write thread frees a slot within microseconds, sooner than
        // the loop could sleep and be woken.
        auto until = std::chrono::steady_clock::now() + EAGER_TIME;
        while (q - done_.load(std::memory_order_acquire) == ring_.size() &&
               std::chrono::steady_clock::now() < until)
            sched_yield();
    }
    if (q - done_.load(std::memory_order_acquire) == ring_.size()) {
        std::unique_lock<std::mutex> lock(mutex_);
        loop_waiting_.store(true);
        room_ready_.wait(lock, [&] { return q - done_.load() < ring_.size(); });
        loop_waiting_.store(false);
    }
    return ring_[q % ring_.size()];
}

void Writer::publish() {
    // Sequentially consistent, as is the write thread's store to sleeping_
    // before its last look at queued_: one of the two sees the other.
    queued_.fetch_add(1);
    if (sleeping_.load()) {
        { std::lock_guard<std::mutex> lock(mutex_); }
        work_ready_.notify_one();
    }
}

void Writer::write(int fd, int64_t offset, const char* data, size_t count, uint64_t tag) {
    Job& job = slot();
    job.kind = Kind::write;
    job.fd = fd;
    job.offset = offset;
    job.count = std::min(count, static_cast<size_t>(CHUNK_SIZE));
    job.tag = tag;
    std::memcpy(data_of(job), data, job.count);
    publish();
}

void Writer::queue_task(std::function<void()> task, uint64_t key) {
    Job& job = slot();
    job.kind = Kind::task;
    job.tag = key;
    job.task = std::move(task);
    ++tasks_queued_;
    publish();
}

void Writer::close_after_writes(int fd) {
    Job& job = slot();
    job.kind = Kind::close;
    job.fd = fd;
    publish();
}

void Writer::drain_writes() { wait_written(queued_.load(std::memory_order_relaxed)); }

void Writer::wait_written(uint64_t mark) {
    if (written(mark)) return;
    // A few writes are done sooner than the loop could sleep and be woken.
    auto until = std::chrono::steady_clock::now() + EAGER_TIME;
    while (!written(mark) && std::chrono::steady_clock::now() < until) sched_yield();
    if (written(mark)) return;
    std::unique_lock<std::mutex> lock(mutex_);
    loop_waiting_.store(true);
    room_ready_.wait(lock, [&] { return done_.load() >= mark; });
    loop_waiting_.store(false);
}

void Writer::drain() {
    uint64_t q = queued_.load(std::memory_order_relaxed);
    std::unique_lock<std::mutex> lock(mutex_);
    loop_waiting_.store(true);
    // A task is in tasks_ before its job counts as done.
    room_ready_.wait(lock,
                     [&] { return done_.load() == q && tasks_.empty() && running_keys_.empty(); });
    loop_waiting_.store(false);
}

bool Writer::failed(uint64_t tag) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::find(failed_tags_.begin(), failed_tags_.end(), tag) != failed_tags_.end();
}

void Writer::forget_failed(const std::function<bool(uint64_t tag)>& ended) {
    std::lock_guard<std::mutex> lock(mutex_);
    failed_tags_.erase(std::remove_if(failed_tags_.begin(), failed_tags_.end(), ended),
                       failed_tags_.end());
}

std::vector<Writer::Failure> Writer::take_failures() {
    std::vector<Failure> out;
    // Looked at on every turn of the loop: no lock unless there is news.
    if (!failures_waiting_.load(std::memory_order_acquire)) return out;
    std::lock_guard<std::mutex> lock(mutex_);
    out.swap(failures_);
    failures_waiting_.store(false, std::memory_order_relaxed);
    return out;
}

void Writer::wake_loop() {
    if (wake_fd_ < 0) return;
    uint64_t one = 1;
    // A full counter still wakes the loop; nothing is lost.
    ssize_t ignored = ::write(wake_fd_, &one, sizeof one);
    (void)ignored;
}

void Writer::do_write(Job& job) {
    if (any_failed_.load(std::memory_order_relaxed) && failed(job.tag)) return;
    ssize_t done = write_fn_(job.fd, data_of(job), job.count, job.offset);
    if (done >= 0 && static_cast<size_t>(done) == job.count) {
        int64_t end = job.offset + static_cast<int64_t>(job.count);
        if (job.offset / WRITEBACK_BYTES != end / WRITEBACK_BYTES) {
            int64_t window = end / WRITEBACK_BYTES - 1;
            sync_file_range(job.fd, window * WRITEBACK_BYTES, WRITEBACK_BYTES,
                            SYNC_FILE_RANGE_WRITE);
        }
        return;
    }
    Failure f{job.tag, job.offset, done > 0 ? done : 0, done < 0 ? errno : 0};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        failed_tags_.push_back(job.tag);
        failures_.push_back(f);
        failures_waiting_.store(true, std::memory_order_release);
    }
    any_failed_.store(true, std::memory_order_release);
    wake_loop();
}

void Writer::work() {
    for (uint64_t next = 0;; ++next) {
        if (queued_.load(std::memory_order_acquire) == next) {
            if (eager_.load(std::memory_order_relaxed)) {
                auto until = std::chrono::steady_clock::now() + EAGER_TIME;
                while (queued_.load(std::memory_order_acquire) == next &&
                       std::chrono::steady_clock::now() < until)
                    sched_yield();
            }
            if (queued_.load(std::memory_order_acquire) == next) {
                std::unique_lock<std::mutex> lock(mutex_);
                sleeping_.store(true);
                work_ready_.wait(lock, [&] { return queued_.load() != next || stopping_; });
                sleeping_.store(false);
                // Stopping is seen only with nothing queued: what was queued
                // before the end is still done.
                if (queued_.load() == next) return;
            }
        }
        Job& job = ring_[next % ring_.size()];
        switch (job.kind) {
        case Kind::write: do_write(job); break;
        case Kind::close: close(job.fd); break;
        case Kind::task: {
            // The writes before it are done: a task thread takes it on.
            std::lock_guard<std::mutex> lock(mutex_);
            hand_on(job.tag, std::move(job.task));
            job.task = nullptr;
            break;
        }
        }
        done_.store(next + 1);
        if (loop_waiting_.load()) {
            { std::lock_guard<std::mutex> lock(mutex_); }
            room_ready_.notify_all();
        }
    }
}

void Writer::hand_on(uint64_t key, std::function<void()> task) {
    tasks_.push_back({key, std::move(task)});
    task_ready_.notify_one();
    if (task_threads_.size() >= static_cast<size_t>(most_task_threads_) ||
        tasks_.size() + running_keys_.size() <= task_threads_.size())
        return;
    try {
        task_threads_.emplace_back([this] { run_tasks(); });
    } catch (const std::system_error&) {
        // Out of threads for now: those there are take the task.
    }
}

std::deque<Writer::Task>::iterator Writer::next_task() {
    // A task waits while one of its key runs or waits before it.
    std::vector<uint64_t> waiting;
    for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
        if (it->key == 0) return it;
        if (std::find(running_keys_.begin(), running_keys_.end(), it->key) == running_keys_.end() &&
            std::find(waiting.begin(), waiting.end(), it->key) == waiting.end())
            return it;
        waiting.push_back(it->key);
    }
    return tasks_.end();
}

void Writer::run_tasks() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        auto next = tasks_.end();
        // The write thread has stopped (joined) before stopping_ counts here.
        task_ready_.wait(lock, [&] {
            next = next_task();
            return next != tasks_.end() ||
                   (tasks_.empty() && stopping_ && done_.load() == queued_.load());
        });
        if (next == tasks_.end()) {
            // Nothing is left to run: the others waiting end too.
            task_ready_.notify_all();
            return;
        }
        Task task = std::move(*next);
        tasks_.erase(next);
        running_keys_.push_back(task.key);
        lock.unlock();
        task.run();
        task.run = nullptr;
        tasks_finished_.fetch_add(1, std::memory_order_release);
        lock.lock();
        running_keys_.erase(std::find(running_keys_.begin(), running_keys_.end(), task.key));
        // A task of its key that waited may run now; this thread looks at
        // once, another one is woken should this one take something else.
        if (!tasks_.empty()) task_ready_.notify_one();
        room_ready_.notify_all();
    }
}

}  // namespace receiver
