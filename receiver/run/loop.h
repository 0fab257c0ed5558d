// One event loop of the receiver: its own socket of the port, and the
// Service, Sessions table, Writer, mailbox, outbox, wake-up descriptor and
// receive buffer of the machines whose datagrams reach that socket. Nothing
// on its datagram path is shared with the other loops but the log and the
// bounds of shared.h, taken per upload, never per chunk.
//
// The loop knows of the protocol only that a datagram goes to the service
// (and, for a machine's budget, what the rules say may begin an upload): it
// decides when to look at the socket, when to poll and when to sleep,
// flushes the outbox before it sleeps, and hands the writer's news in.
#ifndef RECEIVER_RUN_LOOP_H
#define RECEIVER_RUN_LOOP_H

#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "net/unique_fd.h"
#include "receiver/operate/log.h"
#include "receiver/disk/mailbox.h"
#include "receiver/run/outbox.h"
#include "receiver/run/receive_batch.h"
#include "receiver/run/request_budget.h"
#include "receiver/decide/service.h"
#include "receiver/run/shared.h"
#include "receiver/run/socket_buffer.h"
#include "receiver/disk/disk_on_writer.h"
#include "receiver/run/wait_gauge.h"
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
    // Whether the writer's write thread takes the writes of chunks while datagrams
    // wait; else the loop always writes them itself.
    bool hand_off_writes = true;
    int buffer_uploads = 0;  // the start size of its receive buffer, in uploads
    // The most flushes its writer runs at once.
    int task_threads = TASK_THREADS;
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
    // Asks the loop, from another thread, to close its uploads on its next
    // turn as it does at its stop, `why` (static) in their lines: their
    // partials stay, and a client that asks again, here or on another host,
    // is answered from the disk. The loop then adds how many it closed to
    // `closed` and writes 1 to the eventfd `done_fd`. Not asked again
    // before it has.
    void close_uploads(const char* why, std::atomic<int>* closed, int done_fd);
    // From another thread, once `stopping` is set or close_uploads() asked:
    // ends the loop's sleep in its receive, which the stop's descriptor and
    // the wake-up cannot.
    void interrupt();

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
    // When a turn began, by both clocks: the steady one times the loop's own
    // waits, the system's is the one the kernel stamps datagrams with.
    struct Turn {
        std::chrono::steady_clock::time_point from;
        timespec real_from{};
    };
    // What a look at the socket found.
    struct Arrival {
        ssize_t len = -1;    // the datagram's true length, or -1
        int error = EAGAIN;  // errno when none, as when the socket was not looked at
        sockaddr_in peer{};
        bool backlog = false;              // it was waiting already when the turn began
        bool slept = false;                // the loop slept for it
        timespec arrived{};                // the kernel's stamp of its arrival, or zero
        in_addr local{};                   // the address it was sent to, or INADDR_ANY
        const DataMessage* msg = nullptr;  // where it was taken to
        // The socket had none (or was not looked at); after a wait, the
        // time-out passed.
        bool none() const { return len < 0 && (error == EAGAIN || error == EWOULDBLOCK); }
    };

    // Tells the service the time, and publishes the report.
    void tick();
    void publish();
    // Marks the turn's start for last_turn_ms().
    Turn begin_turn();
    // Takes a datagram already waiting, when a look is worth its call, or
    // the next of those one look took.
    Arrival look();
    // What the loop owes before it sleeps. True when it did something, and
    // the socket is to be looked at again before any wait.
    bool before_sleep();
    // Waits for the next datagram, the writer's news, the stop or the
    // time-out.
    Arrival wait_for_datagram(DataMessage& msg);
    ssize_t receive(DataMessage& msg, sockaddr_in& peer, socklen_t& peer_len, bool poll,
                    bool& slept, timespec& at, in_addr& local);
    // Whether the loop may sleep in a blocking receive, deaf to the wake-up
    // descriptor, rather than poll the socket with it.
    bool may_sleep_in_receive();
    // Makes the socket blocking again after interrupt().
    void unblock_interrupted();
    // Learns how soon datagrams come (whether to poll before sleeping) and
    // tells the writer whether to take the writes.
    void pace(const Arrival& a, const Turn& t);
    // A turn without a datagram: the time-out ticks, a failure is logged.
    void no_datagram(const Arrival& a);
    // Tells the service the time every so many datagrams.
    void keep_time();
    // Whether the datagram, which may begin an upload, is beyond its
    // machine's budget while datagrams wait.
    bool over_budget(const DataMessage& msg, const Arrival& a);
    // Grows the receive buffer for the uploads now active.
    void fit_buffer();
    // Does what close_uploads() asked.
    void close_asked_uploads();
    // Whether the datagram waited in the socket since before the loop let
    // go of its uploads.
    bool from_before_let_go(const Arrival& a) const;

    LoopPlan plan_;
    net::UniqueFd sock_;
    int flags_ = 0;  // the socket's status flags, blocking
    net::UniqueFd wake_;
    // Declared before the writer, whose tasks post to it until its end.
    Mailbox mailbox_;
    // Declared before the service, which queues work on it until its end.
    Writer writer_;
    DiskOnWriter disk_;
    // Where the service's replies wait for what they tell to be true, and
    // leave from.
    Outbox outbox_;
    Service service_;
    ReceiveBuffer buffer_;
    ReceiveBatch batch_;
    RequestBudget budget_;
    WaitGauge gauge_;
    bool active_ = false;  // a datagram came last turn
    unsigned since_tick_ = 0;
    std::string start_warning_;
    mutable std::mutex report_mutex_;
    Report report_;
    std::atomic<int64_t> turn_ms_;
    // The loop's thread while it runs, for interrupt(); 0 before and after.
    std::atomic<pid_t> tid_{0};
    // What close_uploads() asked, set before the flag.
    std::atomic<bool> close_asked_{false};
    const char* close_why_ = nullptr;
    // When the loop last let go of its uploads (by the kernel's clock), or
    // zero.
    timespec let_go_at_{};
    std::atomic<int>* closed_ = nullptr;
    int closed_fd_ = -1;
};

}  // namespace receiver

#endif  // RECEIVER_RUN_LOOP_H
