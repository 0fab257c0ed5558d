// One event loop of the receiver: its own socket of the port, and the
// Service, Sessions table, Writer, wake-up descriptor and receive buffer of
// the machines whose datagrams reach that socket. Nothing on its datagram
// path is shared with the other loops but the log and the bounds of
// shared.h, taken per upload, never per chunk.
#ifndef RECEIVER_RUN_LOOP_H
#define RECEIVER_RUN_LOOP_H

#include <time.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "net/unique_fd.h"
#include "receiver/operate/log.h"
#include "receiver/run/request_budget.h"
#include "receiver/decide/service.h"
#include "receiver/run/shared.h"
#include "receiver/run/socket_buffer.h"
#include "receiver/disk/disk_on_writer.h"
#include "receiver/disk/storage.h"
#include "receiver/disk/writer.h"

namespace receiver {

// Chunks a loop's writer queue holds (4 KiB each).
constexpr int WRITER_CHUNKS = 256;

// What every loop is given alike.
struct LoopPlan {
    Log* log = nullptr;
    Storage* storage = nullptr;
    Shared* shared = nullptr;
    Limits limits;  // its max_open_files is this loop's share
    bool shared_names = false;
    // Readable once the receiver stops, and left so, with `stopping` set
    // first: every loop sees it.
    int stop_fd = -1;
    const std::atomic<bool>* stopping = nullptr;
    int timeout_ms = 1000;  // the longest a loop sleeps between ticks
    // Whether the writer thread takes the writes of chunks while datagrams
    // wait; else the loop always writes them itself.
    bool hand_off_writes = true;
    int buffer_uploads = 0;  // the start size of its receive buffer, in uploads
};

class Loop {
public:
    // Serves `sock` as loop `index`, woken by its writer through `wake_fd`;
    // it closes both at its end.
    Loop(int index, int sock, int wake_fd, const LoopPlan& plan);
    ~Loop();
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    // The warning of the receive buffer's start size, once, "" if none.
    std::string buffer_warning() { return start_warning_; }

    // Serves until the receiver stops, then closes its uploads (they stay
    // resumable) and waits for those being put in place. On its own thread.
    void run();

    // What the loop has done, as of its last tick: for the service
    // manager's status and the metrics, read from another thread.
    struct Report {
        Service::Counts counts;
        int active = 0;
    };
    Report report() const;
    // When the loop last began a turn (milliseconds of the steady clock):
    // one that stops turning is stuck.
    int64_t last_turn_ms() const { return turn_ms_.load(std::memory_order_relaxed); }
    // Datagrams the kernel dropped for the loop's socket: its receive buffer
    // was full (-1 when the system does not tell).
    int64_t kernel_drops() const;

private:
    // Tells the service the time, and publishes the report.
    void tick();
    void publish();
    ssize_t receive(DataMessage& msg, sockaddr_in& peer, socklen_t& peer_len, bool poll,
                    bool& slept, timespec& at);

    LoopPlan plan_;
    net::UniqueFd sock_;
    net::UniqueFd wake_;
    // Declared before the service, which queues work on it until its end.
    Writer writer_;
    DiskOnWriter disk_;
    Service service_;
    ReceiveBuffer buffer_;
    RequestBudget budget_;
    std::string start_warning_;
    mutable std::mutex report_mutex_;
    Report report_;
    std::atomic<int64_t> turn_ms_;
};

}  // namespace receiver

#endif  // RECEIVER_RUN_LOOP_H
