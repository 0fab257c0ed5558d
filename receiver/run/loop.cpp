#include "receiver/run/loop.h"

#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <mutex>

#include "net/ipv4.h"
#include "receiver/decide/rules.h"

namespace receiver {
namespace {

// How often the loop tells the service the time while datagrams keep coming:
// the clock is not read per datagram, and an idle socket tells it through
// the receive time-out instead.
constexpr unsigned TICK_EVERY = 64;

// How long the loop polls for the next datagram before it sleeps, while
// recent datagrams came within that time. A client in the middle of an
// upload on loopback sends its next chunk a few microseconds after it reads
// the reply, sooner than the kernel can put the receiver to sleep and wake
// it again. On a slower link the loop sleeps at once (see WaitGauge), and an
// idle socket is never polled.
constexpr std::chrono::microseconds POLL_TIME(50);

// Nanoseconds from `from` to `at`, both of the system clock.
int64_t after(const timespec& from, const timespec& at) {
    return (static_cast<int64_t>(at.tv_sec) - from.tv_sec) * 1000000000 +
           (at.tv_nsec - from.tv_nsec);
}

// Takes the datagram waiting on `sock` into msg without waiting, the
// kernel's stamp of its arrival into `at` (zero when there is none) and the
// address it was sent to into `local` (INADDR_ANY when the socket does not
// tell, bound to that one address): both come with the datagram, not by a
// call of their own. A longer datagram shows its true length, so it is
// dropped rather than taken cut short.
ssize_t take(int sock, DataMessage& msg, sockaddr_in& peer, socklen_t& peer_len, timespec& at,
             in_addr& local, int wait = MSG_DONTWAIT) {
    iovec iov{&msg, sizeof msg};
    alignas(cmsghdr) char control[ARRIVAL_CONTROL];
    msghdr h{};
    h.msg_name = &peer;
    h.msg_namelen = sizeof peer;
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    h.msg_control = control;
    h.msg_controllen = sizeof control;
    ssize_t got = recvmsg(sock, &h, MSG_TRUNC | wait);
    peer_len = h.msg_namelen;
    at = timespec{};
    local.s_addr = INADDR_ANY;
    if (got < 0) return got;
    read_arrival(h, at, local);
    return got;
}

// Interrupts a loop asleep in its receive (see Loop::interrupt()). Its
// default is to be ignored, so one that reaches another thread, or comes
// before the handler is in place, does nothing.
constexpr int WAKE_SIGNAL = SIGURG;

// The loop thread's socket and its status flags, for the handler.
thread_local int wake_sock = -1;
thread_local int wake_flags = 0;
thread_local volatile std::sig_atomic_t interrupted = 0;

// Makes the socket non-blocking: a receive about to begin returns at once,
// one under way has returned with EINTR. The loop makes it blocking again.
void on_wake_signal(int) {
    if (wake_sock < 0) return;
    const int saved = errno;
    interrupted = 1;
    fcntl(wake_sock, F_SETFL, wake_flags | O_NONBLOCK);
    errno = saved;
}

void catch_wake_signal() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa {};
        sa.sa_handler = on_wake_signal;
        sigemptyset(&sa.sa_mask);
        // No SA_RESTART: the receive is to return.
        sigaction(WAKE_SIGNAL, &sa, nullptr);
    });
}

// Whether `sock` is bound to every address of the host (INADDR_ANY), where
// a datagram's own destination is the one place its reply may come from.
bool bound_to_any(int sock) {
    sockaddr_in self{};
    socklen_t len = sizeof self;
    return getsockname(sock, reinterpret_cast<sockaddr*>(&self), &len) == 0 &&
           self.sin_family == AF_INET && self.sin_addr.s_addr == INADDR_ANY;
}

}  // namespace

Loop::Loop(int index, int sock, int wake_fd, const LoopPlan& plan)
    : plan_(plan),
      sock_(sock),
      wake_(wake_fd),
      mailbox_(wake_fd),
      writer_(static_cast<size_t>(WRITER_CHUNKS), wake_fd, ::pwrite, plan.task_threads),
      // The loop answers a chunk once its bytes are written, by itself or
      // by the writer; the flush that completes an upload stays off every
      // round trip.
      disk_(*plan.storage, writer_, mailbox_),
      outbox_(sock, disk_),
      service_(disk_, *plan.log, outbox_, plan.limits, {plan.shared_names, plan.shared, index}),
      // Sized for its share of a room of machines that all begin at once,
      // grown past it as more uploads become active.
      buffer_(sock, plan.buffer_uploads),
      budget_(RequestBudget::share_of(plan.shared != nullptr ? plan.shared->loops : 1)),
      gauge_(std::chrono::nanoseconds(POLL_TIME).count()),
      turn_ms_(net::now_ms()) {
    buffer_.fit(0, &start_warning_);
    catch_wake_signal();
    // Blocking, whatever an earlier holder of the socket left it as: the
    // loop sleeps in its receive, until the time-out at the latest.
    flags_ = fcntl(sock, F_GETFL) & ~O_NONBLOCK;
    fcntl(sock, F_SETFL, flags_);
    timeval timeout{plan.timeout_ms / 1000, (plan.timeout_ms % 1000) * 1000};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // Every datagram comes with the kernel's stamp of its arrival (see
    // run()); without it the loop times its waits by its own clock.
    int on = 1;
    setsockopt(sock, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    // Bound to every address, the loop learns which one each datagram was
    // sent to, and its reply leaves from that one (see outbox.h). A socket
    // bound to one address answers from it anyway, and is spared the work.
    if (bound_to_any(sock)) setsockopt(sock, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
}

Loop::~Loop() = default;

Loop::Report Loop::report() const {
    std::lock_guard<std::mutex> lock(report_mutex_);
    return report_;
}

int64_t Loop::kernel_drops() const {
    uint32_t mem[SK_MEMINFO_VARS] = {};
    socklen_t len = sizeof mem;
    if (getsockopt(sock_.get(), SOL_SOCKET, SO_MEMINFO, mem, &len) != 0 ||
        len <= SK_MEMINFO_DROPS * 4)
        return -1;
    return mem[SK_MEMINFO_DROPS];
}

void Loop::tick() {
    service_.tick();
    publish();
}

void Loop::publish() {
    Report r;
    r.counts = service_.counts();
    r.active = service_.active();
    std::lock_guard<std::mutex> lock(report_mutex_);
    report_ = std::move(r);
}

// Receives one datagram into msg, polling first for up to POLL_TIME when
// `poll` is set, then sleeping until a datagram comes, the writer has news
// (EINTR), the receiver stops or is asked to close its uploads (EINTR, with
// `stopping` or the ask set) or the time-out passes (EAGAIN). `slept` tells
// whether it slept, and `at` is then the datagram's arrival stamp (zero
// when there is none); `local` is where it was sent to, as take() tells.
ssize_t Loop::receive(DataMessage& msg, sockaddr_in& peer, socklen_t& peer_len, bool poll,
                      bool& slept, timespec& at, in_addr& local) {
    const int sock = sock_.get();
    slept = false;
    if (poll) {
        ssize_t got = net::receive_polling(
            [&] { return take(sock, msg, peer, peer_len, at, local); }, POLL_TIME);
        if (got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return got;
    }
    slept = true;
    if (may_sleep_in_receive()) return take(sock, msg, peer, peer_len, at, local, 0);
    pollfd fds[3] = {{sock, POLLIN, 0}, {wake_.get(), POLLIN, 0}, {plan_.stop_fd, POLLIN, 0}};
    int n = ::poll(fds, 3, plan_.timeout_ms);
    if (n < 0) return -1;
    if (n == 0) {
        errno = EAGAIN;
        return -1;
    }
    if (fds[1].revents != 0) {
        uint64_t news;
        ssize_t ignored = read(wake_.get(), &news, sizeof news);
        (void)ignored;
    }
    if (fds[2].revents != 0 || fds[0].revents == 0) {
        errno = EINTR;
        return -1;
    }
    return take(sock, msg, peer, peer_len, at, local);
}

void Loop::unblock_interrupted() {
    // A signal that lands during the call sets the flag again.
    while (interrupted != 0) {
        interrupted = 0;
        fcntl(sock_.get(), F_SETFL, flags_);
    }
}

bool Loop::may_sleep_in_receive() {
    unblock_interrupted();
    // One system call sleeps and receives, as the plainest receiver does;
    // but then only the datagram, the time-out or interrupt() can end the
    // sleep, not the wake-up descriptor. So only while the writer has
    // nothing under way that could bring news, and nothing else is owed.
    // Whoever stops the loop or asks it to close its uploads sets its flag
    // before interrupt(): the flag is seen here, or the receive returns.
    return writer_.settled() && !writer_.has_failures() && !mailbox_.has_news() &&
           !outbox_.waiting() && !plan_.stopping->load() && !close_asked_.load();
}

void Loop::interrupt() {
    const pid_t tid = tid_.load();
    if (tid != 0) syscall(SYS_tgkill, getpid(), tid, WAKE_SIGNAL);
}

Loop::Turn Loop::begin_turn() {
    Turn t;
    // A turn that serves a datagram a look took already has no wait to
    // time, and follows the turn of that look within microseconds: the
    // clocks are read once a look, not once a datagram.
    if (batch_.pending()) return t;
    t.from = std::chrono::steady_clock::now();
    turn_ms_.store(
        std::chrono::duration_cast<std::chrono::milliseconds>(t.from.time_since_epoch()).count(),
        std::memory_order_relaxed);
    clock_gettime(CLOCK_REALTIME, &t.real_from);
    return t;
}

Loop::Arrival Loop::look() {
    Arrival a;
    // A datagram waiting already: there is a backlog, and the writer takes
    // the chunk's write while the loop goes on to the next one. Where
    // datagrams come further apart than a poll would wait (a slower link,
    // one client), there is none to find: the loop goes straight to its
    // wait, which spares a call per datagram. What one look finds is taken
    // at once, and served one a turn.
    if (!batch_.pending() && (gauge_.worth_polling() || outbox_.waiting()) &&
        batch_.take(sock_.get()) < 0)
        a.error = errno;
    if (batch_.pending()) {
        const ReceiveBatch::Datagram d = batch_.next();
        a.msg = d.msg;
        a.len = d.len;
        a.error = 0;
        a.peer = d.peer;
        a.arrived = d.arrived;
        a.local = d.local;
    }
    a.backlog = a.len >= 0;
    return a;
}

bool Loop::before_sleep() {
    // The replies held for the writer leave before the loop waits, or their
    // clients would wait with it; each lets its client send again, so the
    // socket is looked at after each.
    if (!outbox_.waiting()) return false;
    outbox_.flush(true);
    return true;
}

Loop::Arrival Loop::wait_for_datagram(DataMessage& msg) {
    Arrival a;
    socklen_t peer_len = sizeof a.peer;
    a.len = receive(msg, a.peer, peer_len, active_ && gauge_.worth_polling(), a.slept, a.arrived,
                    a.local);
    // Read here, before anything else runs: the writer's news is taken in
    // next, and a completion's tidying of folders (a folder still holding
    // another partial is not removed) leaves errno set.
    a.error = a.len < 0 ? errno : 0;
    return a;
}

void Loop::pace(const Arrival& a, const Turn& t) {
    // Only the wait for the next datagram of a busy socket tells how soon
    // datagrams come; a wait that started idle says nothing.
    if (a.len >= 0 && active_) {
        // A receive that slept ends a wake-up later than its datagram came:
        // timed by its own clock, a fast client would look slow as soon as
        // the loop slept, and the loop, no longer polling, would go on
        // sleeping.
        int64_t waited = a.slept && a.arrived.tv_sec != 0 ? after(t.real_from, a.arrived) : -1;
        // One waiting already when looked at waited for nothing.
        if (waited < 0)
            waited = a.backlog ? 0
                               : std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now() - t.from)
                                     .count();
        gauge_.observe(waited);
    }
    // Without a backlog the loop writes a chunk itself, which spares a
    // hand-off on the client's round trip; the reply then leaves at once.
    writer_.set_eager(a.backlog && plan_.hand_off_writes);
    active_ = a.len >= 0;
}

void Loop::no_datagram(const Arrival& a) {
    if (a.none()) {
        tick();
        since_tick_ = 0;
    } else if (a.error != EINTR) {
        plan_.log->error("recvfrom: %s", std::strerror(a.error));
    }
}

void Loop::keep_time() {
    if (++since_tick_ == TICK_EVERY) {
        tick();
        since_tick_ = 0;
    }
}

bool Loop::over_budget(const DataMessage& msg, const Arrival& a) {
    // A machine asking beyond its budget while datagrams wait would fill the
    // socket in front of the machines that share this loop: its request is
    // dropped before it costs a look at the disk or a reply. Every upload
    // begun takes from the budget, whether the loop is busy or not.
    return may_begin_upload(msg, static_cast<size_t>(a.len)) &&
           !budget_.take(a.peer.sin_addr.s_addr, turn_ms_.load(std::memory_order_relaxed)) &&
           a.backlog;
}

void Loop::fit_buffer() {
    if (service_.active() <= buffer_.uploads()) return;
    std::string warning;
    buffer_.fit(service_.active(), &warning);
    if (!warning.empty()) plan_.log->warning("%s", warning.c_str());
}

void Loop::close_uploads(const char* why, std::atomic<int>* closed, int done_fd) {
    close_why_ = why;
    closed_ = closed;
    closed_fd_ = done_fd;
    close_asked_.store(true);
    uint64_t one = 1;
    (void)!write(wake_.get(), &one, sizeof one);
    interrupt();
}

void Loop::close_asked_uploads() {
    unblock_interrupted();
    close_asked_.store(false, std::memory_order_relaxed);
    // One being put in place stays: the writer finishes it.
    const int before = service_.active();
    service_.close_all(close_why_);
    clock_gettime(CLOCK_REALTIME, &let_go_at_);
    publish();
    closed_->fetch_add(before - service_.active());
    uint64_t one = 1;
    (void)!write(closed_fd_, &one, sizeof one);
}

bool Loop::from_before_let_go(const Arrival& a) const {
    return let_go_at_.tv_sec != 0 && a.arrived.tv_sec != 0 && after(a.arrived, let_go_at_) > 0;
}

void Loop::run() {
    wake_sock = sock_.get();
    wake_flags = flags_;
    tid_.store(static_cast<pid_t>(syscall(SYS_gettid)));
    tick();
    DataMessage msg;
    // A socket that never runs dry never lets the loop sleep on the stop's
    // descriptor: the flag is looked at on every turn.
    while (!plan_.stopping->load(std::memory_order_relaxed)) {
        if (close_asked_.load(std::memory_order_acquire)) close_asked_uploads();
        const Turn turn = begin_turn();
        Arrival a = look();
        if (a.none()) {
            if (before_sleep()) continue;
            a = wait_for_datagram(msg);
            a.msg = &msg;
        }
        pace(a, turn);
        service_.poll_writer();
        if (a.len < 0) {
            no_datagram(a);
            continue;
        }
        keep_time();
        // Its uploads were let go because the address they came by left
        // this host (or another host now holds it): a datagram that came
        // by it before, still queued, must not open them again here and
        // hold their partials from the host that took the address over.
        // None can have come by it since; its client sends again, to
        // whoever holds it now.
        if (from_before_let_go(a)) {
            service_.pass_over("queued before its uploads were let go");
            continue;
        }
        if (over_budget(*a.msg, a)) {
            service_.shed(a.peer);
            continue;
        }
        outbox_.answering(a.local);
        service_.handle(*a.msg, static_cast<size_t>(a.len), a.peer);
        fit_buffer();
    }
    tid_.store(0);
    unblock_interrupted();
    // Its last replies go out on the socket; uploads it put in place
    // meanwhile are logged.
    service_.finish("receiver stopped");
    publish();
    wake_sock = -1;
}

}  // namespace receiver
