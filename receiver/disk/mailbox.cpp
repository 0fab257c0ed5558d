/*
 * Queues closures under a mutex and runs them later as one batch, with an atomic flag that spares
 * an idle turn the lock.
 */
#include "receiver/disk/mailbox.h"

#include <unistd.h>

#include <cstdint>
#include <utility>

namespace receiver {

void Mailbox::post_to_loop(std::function<void()> on_loop) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        posted_.push_back(std::move(on_loop));
        any_posted_.store(true, std::memory_order_release);
    }
    if (wake_fd_ < 0) return;
    uint64_t one = 1;
    // A full counter still wakes the loop; nothing is lost.
    ssize_t ignored = ::write(wake_fd_, &one, sizeof one);
    (void)ignored;
}

void Mailbox::run_posted() {
    if (!any_posted_.load(std::memory_order_acquire)) return;
    std::vector<std::function<void()>> todo;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Swapped out so that the jobs run without the lock: one that posts again fills the
        // emptied queue, for the next call.
        todo.swap(posted_);
        any_posted_.store(false, std::memory_order_relaxed);
    }
    for (auto& f : todo) f();
}

}  // namespace receiver
