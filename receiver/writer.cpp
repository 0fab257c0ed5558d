#include "receiver/writer.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace receiver {
namespace {

// Each time this many more bytes of a partial are written they are sent to
// disk in the background. Without it the kernel leaves them in memory until
// the flush that completes the upload, which then waits for all of them at
// once; with it that flush waits for the last few MiB only.
constexpr int64_t WRITEBACK_BYTES = 4 << 20;

// How long an eager writer looks for new work before it sleeps: about the
// time between two chunks of a fast upload.
constexpr std::chrono::microseconds EAGER_TIME(50);

// Threads that run tasks. One keeps them in order; more, for flushes side
// by side, measured no faster here: the disk is what they wait for.
constexpr int TASK_THREADS = 1;

}  // namespace

Writer::Writer(size_t chunks, int wake_fd)
    : ring_(chunks > 0 ? chunks : 1), wake_fd_(wake_fd), thread_([this] { work(); }) {
    for (int i = 0; i < TASK_THREADS; ++i) task_threads_.emplace_back([this] { run_tasks(); });
}

Writer::~Writer() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    work_ready_.notify_one();
    thread_.join();
    task_ready_.notify_all();
    for (std::thread& t : task_threads_) t.join();
}

void Writer::write(int fd, int64_t offset, const char* data, size_t count, uint64_t tag) {
    std::unique_lock<std::mutex> lock(mutex_);
    room_ready_.wait(lock, [this] { return count_ < ring_.size(); });
    Job& job = ring_[(head_ + count_) % ring_.size()];
    job.fd = fd;
    job.offset = offset;
    job.count = std::min(count, sizeof job.data);
    job.tag = tag;
    std::memcpy(job.data, data, job.count);
    queued_.store(++count_, std::memory_order_release);
    bool wake = sleeping_.load(std::memory_order_relaxed);
    lock.unlock();
    if (wake) work_ready_.notify_one();
}

void Writer::run(std::function<void()> task) {
    std::unique_lock<std::mutex> lock(mutex_);
    room_ready_.wait(lock, [this] { return count_ < ring_.size(); });
    Job& job = ring_[(head_ + count_) % ring_.size()];
    job.fd = -1;
    job.task = std::move(task);
    queued_.store(++count_, std::memory_order_release);
    bool wake = sleeping_.load(std::memory_order_relaxed);
    lock.unlock();
    if (wake) work_ready_.notify_one();
}

void Writer::drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    room_ready_.wait(lock, [this] { return count_ == 0 && tasks_.empty() && tasks_running_ == 0; });
}

bool Writer::failed(uint64_t tag) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::find(failed_tags_.begin(), failed_tags_.end(), tag) != failed_tags_.end();
}

std::vector<Writer::Failure> Writer::take_failures() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Failure> out;
    out.swap(failures_);
    return out;
}

void Writer::post(std::function<void()> on_loop) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        posted_.push_back(std::move(on_loop));
    }
    wake_loop();
}

void Writer::run_posted() {
    std::vector<std::function<void()>> todo;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (posted_.empty()) return;
        todo.swap(posted_);
    }
    for (auto& f : todo) f();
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
    ssize_t done = pwrite(job.fd, job.data, job.count, job.offset);
    if (done >= 0 && static_cast<size_t>(done) == job.count) {
        int64_t end = job.offset + static_cast<int64_t>(job.count);
        if (job.offset / WRITEBACK_BYTES != end / WRITEBACK_BYTES) {
            int64_t window = end / WRITEBACK_BYTES - 1;
            sync_file_range(job.fd, window * WRITEBACK_BYTES, WRITEBACK_BYTES, SYNC_FILE_RANGE_WRITE);
        }
        return;
    }
    Failure f{job.tag, job.offset, done > 0 ? done : 0, done < 0 ? errno : 0};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        failed_tags_.push_back(job.tag);
        failures_.push_back(f);
    }
    any_failed_.store(true, std::memory_order_relaxed);
    wake_loop();
}

void Writer::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (count_ == 0 && !stopping_ && eager_.load(std::memory_order_relaxed)) {
            // Looks without the lock, which the loop needs to queue.
            lock.unlock();
            auto until = std::chrono::steady_clock::now() + EAGER_TIME;
            while (queued_.load(std::memory_order_acquire) == 0 &&
                   std::chrono::steady_clock::now() < until)
                sched_yield();
            lock.lock();
        }
        if (count_ == 0) {
            if (stopping_) return;
            sleeping_.store(true, std::memory_order_relaxed);
            work_ready_.wait(lock, [this] { return count_ > 0 || stopping_; });
            sleeping_.store(false, std::memory_order_relaxed);
            continue;
        }
        Job& job = ring_[head_];
        if (job.fd < 0) {
            // The writes before it are done: the task thread takes it on.
            tasks_.push_back(std::move(job.task));
            job.task = nullptr;
            task_ready_.notify_one();
        } else {
            lock.unlock();
            do_write(job);
            lock.lock();
        }
        head_ = (head_ + 1) % ring_.size();
        queued_.store(--count_, std::memory_order_release);
        room_ready_.notify_all();
    }
}

void Writer::run_tasks() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // The write thread has stopped (joined) before stopping_ counts here.
        task_ready_.wait(lock, [this] { return !tasks_.empty() || (stopping_ && count_ == 0); });
        if (tasks_.empty()) return;
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        ++tasks_running_;
        lock.unlock();
        task();
        task = nullptr;
        lock.lock();
        --tasks_running_;
        room_ready_.notify_all();
    }
}

}  // namespace receiver
