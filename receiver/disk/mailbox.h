// The loop's mailbox: what other threads hand back to the event loop.
//
// The writer's tasks finish an upload off the loop (a flush, a rename), but
// what follows (the session's end, its reply, the folders' tidying) belongs
// to the loop, which owns the sessions and the replies. A task posts it
// here and wakes the loop; the loop runs it on its own thread.
#ifndef RECEIVER_DISK_MAILBOX_H
#define RECEIVER_DISK_MAILBOX_H

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

namespace receiver {

class Mailbox {
public:
    // `wake_fd`, when not -1, is an eventfd bumped at each post, which the
    // loop's wait watches.
    explicit Mailbox(int wake_fd) : wake_fd_(wake_fd) {}
    Mailbox(const Mailbox&) = delete;
    Mailbox& operator=(const Mailbox&) = delete;

    // From any thread: hands `on_loop` to the loop thread, which runs it in
    // run_posted(), and wakes the loop.
    void post_to_loop(std::function<void()> on_loop);
    // On the loop thread: runs what was posted, oldest first.
    void run_posted();
    // On the loop thread: whether run_posted() has anything to run.
    bool has_news() const { return any_posted_.load(std::memory_order_acquire); }

private:
    std::mutex mutex_;
    std::vector<std::function<void()>> posted_;
    // Looked at on every turn of the loop: no lock unless there is news.
    std::atomic<bool> any_posted_{false};
    int wake_fd_;
};

}  // namespace receiver

#endif  // RECEIVER_DISK_MAILBOX_H
