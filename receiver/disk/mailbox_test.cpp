#include "receiver/disk/mailbox.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "receiver/disk/writer.h"

namespace receiver {
namespace {

// What the writer's tasks post wakes the loop and runs on the loop's
// thread, in the order posted, once (tasks of one key, as one name's
// completions are, post in the order queued).
TEST(Mailbox, PostedWorkWakesTheLoopAndRunsThereOldestFirst) {
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(wake, 0);
    std::vector<int> ran;  // touched only on this thread
    {
        Mailbox mailbox(wake);
        Writer w(4, -1);
        for (int i = 1; i <= 3; ++i)
            w.queue_task(
                [&mailbox, &ran, i] { mailbox.post_to_loop([&ran, i] { ran.push_back(i); }); }, 1);
        w.drain();
        EXPECT_TRUE(ran.empty());
        uint64_t news = 0;
        EXPECT_EQ(read(wake, &news, sizeof news), static_cast<ssize_t>(sizeof news));
        EXPECT_GE(news, 1u);
        mailbox.run_posted();
        EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
        mailbox.run_posted();
        EXPECT_EQ(ran.size(), 3u);
    }
    close(wake);
}

}  // namespace
}  // namespace receiver
