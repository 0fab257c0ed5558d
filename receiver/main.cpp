// receiver: accepts uploads from the upload client over UDP and keeps them,
// resumable, in a storage folder. Event loops on sockets of one port (see
// loop.h), each serving a share of the machines; this thread sets them up,
// reads the stop signals and does the service manager's work.
#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/ipv4.h"
#include "net/unique_fd.h"
#include "protocol/messages.h"
#include "receiver/disk/expiry.h"
#include "receiver/operate/liveness.h"
#include "receiver/operate/log.h"
#include "receiver/run/address_watch.h"
#include "receiver/run/loop.h"
#include "receiver/operate/metrics.h"
#include "receiver/operate/notify.h"
#include "receiver/operate/options.h"
#include "receiver/operate/reason_counts.h"
#include "receiver/run/port_group.h"
#include "receiver/decide/service.h"
#include "receiver/run/shared.h"
#include "receiver/run/socket_buffer.h"
#include "receiver/run/stored_sockets.h"
#include "receiver/operate/status_view.h"
#include "receiver/disk/storage.h"
#include "version/version.h"

namespace {

// The stop signal once it has been read, 0 until then.
int stop_signal = 0;

// Bounds how late an idle loop's check can come, and this thread's; shorter
// when the service manager's watchdog wants to hear more often.
constexpr int RECEIVE_TIMEOUT_MS = 1000;

// How often the service manager is told how the receiver does (shown by
// systemctl status), and how often the metrics file is written: a scrape
// interval of node_exporter's.
constexpr int64_t STATUS_EVERY_MS = 2000;
constexpr int64_t METRICS_EVERY_MS = 15000;

// The signal that has the receiver let go of its uploads, as when the
// address it serves leaves the host: a failover's notify script sends it to
// the receiver on the host that gives the address up. Not SIGHUP, which
// asks a daemon to reload its settings, as this one does not, and which a
// terminal that closes sends too.
constexpr int LET_GO_SIGNAL = SIGUSR1;

// The signal waiting on `signal_fd`, 0 if none.
int take_signal(int signal_fd) {
    signalfd_siginfo info{};
    if (read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        return static_cast<int>(info.ssi_signo);
    return 0;
}

// The machines of a room that may all begin their uploads at the same
// moment, at the end of a class: the receive buffers hold their requests.
constexpr int ROOM = 1024;

// Descriptors kept for other things than partials: the log, the storage
// folders, expiry's walk, and per loop its socket, its wake-up and its
// writer's closes still queued.
constexpr int OTHER_DESCRIPTORS = 64;
constexpr int LOOP_DESCRIPTORS = receiver::WRITER_CHUNKS;

// Raises the soft limit on open files to the hard one, as a server that
// keeps a descriptor per active upload may, and returns how many partials
// each of `loops` loops may keep open at once within it.
int descriptors_for_partials(int loops) {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
    if (lim.rlim_cur < lim.rlim_max) {
        rlimit raised = lim;
        raised.rlim_cur = lim.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
    }
    // Very large limits (unlimited) are no use beyond the table's size.
    const rlim_t most = static_cast<rlim_t>(1) << 20;
    rlim_t room = lim.rlim_cur > most ? most : lim.rlim_cur;
    int n = (static_cast<int>(room) - OTHER_DESCRIPTORS) / loops - LOOP_DESCRIPTORS;
    return n > 16 ? n : 16;
}

// The processors the receiver may run on.
int processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? std::max(1, CPU_COUNT(&set)) : 1;
}

// The loops to run when --threads does not say: one per processor the
// receiver may run on, within the default's bound.
int default_threads() { return std::min(processors(), receiver::DEFAULT_THREADS_MOST); }

// Blocks SIGINT, SIGTERM and the let-go signal in this thread and the ones
// started after it, and returns a descriptor that reads them, for this
// thread's wait (-1 on failure). A stop is then never lost: a handler could
// run in another thread, or between a look at a flag and the sleep.
int stop_signals() {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, LET_GO_SIGNAL);
    if (pthread_sigmask(SIG_BLOCK, &stops, nullptr) != 0) return -1;
    // A log reader that goes away must not end the service.
    signal(SIGPIPE, SIG_IGN);
    return signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK);
}

// The view of the storage folder (--status): 0, or 1 when DIR cannot be
// read.
int show_status(const std::string& program, const receiver::Options& opts) {
    std::vector<receiver::UploadRow> rows;
    std::string error;
    if (!receiver::scan_storage(opts.dir, rows, &error)) {
        std::fprintf(stderr, "%s: %s\n", program.c_str(), error.c_str());
        return 1;
    }
    std::fputs((opts.json ? receiver::status_json(rows) : receiver::status_table(rows)).c_str(),
               stdout);
    return 0;
}

// "1.5 GiB": bytes for a person.
std::string amount(int64_t bytes) {
    const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
    double v = static_cast<double>(bytes);
    int u = 0;
    while (v >= 1024 && u < 4) v /= 1024, ++u;
    char buf[32];
    if (u == 0)
        std::snprintf(buf, sizeof buf, "%lld bytes", static_cast<long long>(bytes));
    else
        std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
    return buf;
}

using Loops = std::vector<std::unique_ptr<receiver::Loop>>;

// Adds `from`'s counts by reason to `into`'s.
void add_counts(receiver::ReasonCounts& into, const receiver::ReasonCounts& from) {
    for (const auto& f : from) receiver::count(into, f.first, f.second);
}

// What all loops have done, as of their last ticks.
receiver::Loop::Report totals(const Loops& loops) {
    receiver::Loop::Report t;
    for (const auto& loop : loops) {
        receiver::Loop::Report r = loop->report();
        t.active += r.active;
        t.counts.stored += r.counts.stored;
        t.counts.received += r.counts.received;
        add_counts(t.counts.refused, r.counts.refused);
        add_counts(t.counts.dropped, r.counts.dropped);
    }
    return t;
}

// The line systemctl status shows.
std::string status_line(const Loops& loops) {
    receiver::Loop::Report t = totals(loops);
    return std::to_string(t.active) + " uploads under way; since start " +
           std::to_string(t.counts.stored) + " stored, " + amount(t.counts.received) + " received";
}

// The figures of the metrics file: the loops' counts, and what the storage
// folder holds now (read here, off the loops).
receiver::Figures figures(const Loops& loops, const std::string& dir, int64_t start_time_s) {
    receiver::Figures f;
    f.start_time_s = start_time_s;
    receiver::Loop::Report t = totals(loops);
    f.active = t.active;
    f.stored = t.counts.stored;
    f.received = t.counts.received;
    for (const auto& r : t.counts.refused) f.refused.emplace_back(r.first, r.second);
    for (const auto& d : t.counts.dropped) f.dropped.emplace_back(d.first, d.second);
    int64_t drops = -1;
    for (const auto& loop : loops) {
        int64_t d = loop->kernel_drops();
        if (d >= 0) drops = (drops < 0 ? 0 : drops) + d;
    }
    if (drops >= 0) f.dropped.emplace_back("receive buffer full", static_cast<uint64_t>(drops));
    std::vector<receiver::UploadRow> rows;
    // A folder that cannot be read counts nothing here; --status says why.
    std::string unread;
    receiver::scan_storage(dir, rows, &unread);
    for (const receiver::UploadRow& r : rows) {
        if (r.stored) {
            ++f.stored_files;
        } else {
            ++f.partials;
            f.partial_bytes += r.held;
        }
    }
    return f;
}

// The receiver as main sets it up, phase by phase, and takes it down: what
// each phase makes is kept here, in the order it is made, so that it goes
// in the reverse order (the loops before the descriptors they read, the
// log last).
class Receiver {
public:
    explicit Receiver(const receiver::Options& opts)
        : opts_(opts), log_(STDERR_FILENO, opts.quiet) {}

    receiver::Log& log() { return log_; }

    // Binds the port, with a socket for each loop, or takes the sockets a
    // run before kept in the service manager's store where they are what
    // the settings ask; logs why the loops are fewer than asked, if they
    // are. The port comes first: a start that fails on it leaves no
    // storage folders.
    bool bind(std::string* err);
    // Opens the storage folder, made if missing, and the partial folder
    // expiry walks.
    bool check_storage(std::string* err);
    // Makes the loops (not yet running), the descriptors that wake and stop
    // them, the stop signals' descriptor and what the loops share.
    bool set_up_loops(std::string* err);
    // Writes the ready line, removes the partials that expired while the
    // receiver was down and writes the first metrics.
    void announce();
    // Tells the service manager the receiver is ready.
    void tell_ready() { notifier_.ready(status_line(loops_)); }
    void start_loops();
    // Until a stop signal: tells the service manager that the receiver is
    // alive while every loop turns and how it does, writes the metrics and
    // expires partials; has the loops let go of their uploads when the
    // address leaves the host or the let-go signal comes.
    void serve();
    // Stops the loops, which close their uploads, and writes the last
    // metrics.
    void stop();

private:
    // Takes the sockets the store passed to this start, if they fit the
    // settings; true if it did. Those that do not fit leave the store and
    // are closed, with a line that says so, so that the port can be bound
    // anew.
    bool take_kept_sockets(int wanted);
    // Hands every loop's socket to the store, for the next start.
    void keep_sockets();
    void write_metrics();
    // Reads the signals and the address changes that came.
    void take_signals();
    void take_address_changes();
    // Asks every loop to close its uploads, for `cause` (static); with one
    // asking already, this one is folded into it.
    void let_go(const char* cause, const std::string& words);
    // Counts the loops that have, and says so once all have.
    void count_let_go();

    receiver::Options opts_;
    receiver::Log log_;
    std::vector<int> socks_;  // the loops' once they are made
    bool kept_ = false;       // socks_ came from the store
    receiver::Storage storage_;
    net::UniqueFd partial_fd_;
    // Written once at the stop and never read: it stays readable for
    // every loop.
    net::UniqueFd stop_fd_;
    net::UniqueFd signal_fd_;
    receiver::Notifier notifier_;
    int timeout_ms_ = RECEIVE_TIMEOUT_MS;
    std::unique_ptr<receiver::Shared> shared_;
    std::atomic<bool> stopping_{false};
    Loops loops_;
    std::vector<std::thread> threads_;
    std::unique_ptr<receiver::Expiry> expiry_;
    receiver::AddressWatch address_watch_;
    uint32_t bound_addr_ = 0;  // network order; 0 for every address
    // Written by each loop that has closed its uploads when asked.
    net::UniqueFd let_go_fd_;
    std::atomic<int> let_go_closed_{0};
    int let_go_waiting_ = 0;  // loops yet to close theirs
    std::string let_go_words_;
    int64_t start_time_s_ = 0;
    bool metrics_ok_ = true;
};

bool Receiver::bind(std::string* err) {
    // An upload known by name alone may come from any machine: its
    // datagrams would reach several loops, so one loop serves them all.
    int wanted = opts_.shared_names ? 1 : opts_.threads > 0 ? opts_.threads : default_threads();
    if (!take_kept_sockets(wanted)) {
        std::string warning;
        if (!receiver::open_port(opts_.bind, opts_.port, wanted, socks_, &warning, err))
            return false;
        if (!warning.empty()) log_.warning("%s", warning.c_str());
        keep_sockets();
    }
    opts_.limits.max_open_files = descriptors_for_partials(static_cast<int>(socks_.size()));
    return true;
}

bool Receiver::take_kept_sockets(int wanted) {
    std::vector<receiver::StoredSocket> stored = receiver::take_stored_sockets();
    if (stored.empty()) return false;
    std::vector<int> fds;
    for (const receiver::StoredSocket& s : stored) fds.push_back(s.fd);
    std::string why;
    // The steering program goes on again: the run that attached it may
    // have been another version's.
    if (receiver::stored_sockets_fit(stored, opts_.bind, opts_.port, wanted, &why) &&
        receiver::steer_group(fds, &why)) {
        socks_ = fds;
        kept_ = true;
        return true;
    }
    log_.notice("binding anew: the sockets kept from the last run do not fit the settings (%s)",
                why.c_str());
    std::vector<std::string> names;
    for (const receiver::StoredSocket& s : stored) {
        if (std::find(names.begin(), names.end(), s.name) == names.end()) names.push_back(s.name);
        close(s.fd);
    }
    // The manager's copies hold the port as much as these did.
    notifier_.remove_stored(names);
    return false;
}

void Receiver::keep_sockets() {
    for (size_t i = 0; i < socks_.size(); ++i)
        if (!notifier_.store(socks_[i], receiver::stored_socket_name(static_cast<int>(i)))) return;
}

bool Receiver::check_storage(std::string* err) {
    if (!storage_.open(opts_.dir, err)) return false;
    // Expiry walks the partial folder through a descriptor of its own.
    std::string partial_dir = opts_.dir + "/" + receiver::PARTIAL_DIR;
    partial_fd_.reset(open(partial_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (partial_fd_.get() < 0) {
        *err = "cannot open " + partial_dir + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool Receiver::set_up_loops(std::string* err) {
    const int loop_count = static_cast<int>(socks_.size());
    std::vector<int> wake_fds;
    for (int i = 0; i < loop_count; ++i) {
        int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd < 0) {
            *err = std::string("eventfd: ") + std::strerror(errno);
            return false;
        }
        wake_fds.push_back(fd);
    }
    stop_fd_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (stop_fd_.get() < 0) {
        *err = std::string("eventfd: ") + std::strerror(errno);
        return false;
    }
    // Before any thread starts: they all inherit the blocked signals.
    signal_fd_.reset(stop_signals());
    if (signal_fd_.get() < 0) {
        *err = std::string("signalfd: ") + std::strerror(errno);
        return false;
    }

    // The service manager hears from this thread that the receiver is
    // alive while every loop turns: a loop stuck longer than the watchdog
    // allows has the receiver restarted. Each loop wakes at least that
    // often.
    if (notifier_.watchdog_every_ms() > 0 && notifier_.watchdog_every_ms() < timeout_ms_)
        timeout_ms_ = static_cast<int>(notifier_.watchdog_every_ms());

    shared_ = std::make_unique<receiver::Shared>(
        loop_count, opts_.limits.max_uploads,
        receiver::Margins{opts_.limits.min_free, opts_.limits.min_free_inodes},
        [storage = &storage_] { return storage->free_room(); });
    receiver::LoopPlan plan;
    plan.log = &log_;
    plan.storage = &storage_;
    plan.shared = shared_.get();
    plan.limits = opts_.limits;
    plan.shared_names = opts_.shared_names;
    plan.stop_fd = stop_fd_.get();
    plan.stopping = &stopping_;
    plan.timeout_ms = timeout_ms_;
    // A loop's write thread takes its writes while datagrams wait only where
    // it has a processor of its own; beside a loop on every processor it
    // would take turns with the loops, and each hand-off would cost more
    // than the write.
    plan.hand_off_writes = 2 * loop_count <= processors();
    // Flushes issued together share the file system's journal commits, and
    // beyond a few dozen at once more threads bring no more: the receiver
    // keeps to about 32 in all (at least two a loop), so that many loops do
    // not each start a full set.
    plan.task_threads = std::clamp(32 / loop_count, 2, receiver::TASK_THREADS);
    // Each loop's buffer holds its share of the room's requests.
    const int room = std::min(opts_.limits.max_uploads, ROOM);
    plan.buffer_uploads = loop_count == 1 ? room
                                          : std::max((room + loop_count - 1) / loop_count,
                                                     receiver::RECEIVE_BUFFER_START_UPLOADS);
    for (int i = 0; i < loop_count; ++i)
        loops_.push_back(std::make_unique<receiver::Loop>(i, socks_[static_cast<size_t>(i)],
                                                          wake_fds[static_cast<size_t>(i)], plan));
    // The loops' buffers meet the same cap: it is told once.
    for (const auto& loop : loops_) {
        std::string w = loop->buffer_warning();
        if (!w.empty()) {
            log_.warning("%s", w.c_str());
            break;
        }
    }
    return true;
}

void Receiver::announce() {
    // Scripts and tests wait for this line, so it is written even when
    // quiet; once it is, every loop's socket has the buffer for its share of
    // a room that begins at once.
    sockaddr_in addr{};
    socklen_t addr_len = sizeof addr;
    getsockname(socks_[0], reinterpret_cast<sockaddr*>(&addr), &addr_len);
    log_.notice("listening on %s, storing in %s%s", net::format_peer(addr).c_str(),
                storage_.path().c_str(), kept_ ? " (sockets kept from the last run)" : "");
    // Expiry runs here, off the loops; it leaves alone the partials that
    // any loop's sessions hold, looked at under the lock they take them by.
    receiver::Shared* shared = shared_.get();
    expiry_ = std::make_unique<receiver::Expiry>(
        partial_fd_.get(), receiver::PARTIAL_DIR, opts_.partial_max_age_s,
        [shared](const struct stat& file) { return shared->files.holds_locked(file); }, log_,
        &shared->files.mutex());
    // Due now: partials abandoned while the receiver was down go first.
    expiry_->tick(net::now_ms());
    start_time_s_ = static_cast<int64_t>(std::time(nullptr));
    if (!opts_.metrics_file.empty()) write_metrics();
}

void Receiver::write_metrics() {
    std::string failed;
    bool ok = receiver::write_file_atomically(
        opts_.metrics_file, receiver::metrics_text(figures(loops_, opts_.dir, start_time_s_)),
        &failed);
    // Once per spell of failures, not every 15 s.
    if (!ok && metrics_ok_) log_.error("metrics: %s", failed.c_str());
    metrics_ok_ = ok;
}

void Receiver::start_loops() {
    for (auto& loop : loops_) threads_.emplace_back([&loop] { loop->run(); });
}

void Receiver::let_go(const char* cause, const std::string& words) {
    if (let_go_waiting_ > 0) return;
    let_go_words_ = words;
    let_go_closed_.store(0);
    let_go_waiting_ = static_cast<int>(loops_.size());
    for (auto& loop : loops_) loop->close_uploads(cause, &let_go_closed_, let_go_fd_.get());
    // Without the descriptor no answer comes: the next ask is not held up.
    if (let_go_fd_.get() < 0) let_go_waiting_ = 0;
}

void Receiver::count_let_go() {
    uint64_t done = 0;
    if (read(let_go_fd_.get(), &done, sizeof done) != static_cast<ssize_t>(sizeof done)) return;
    let_go_waiting_ -= static_cast<int>(done);
    if (let_go_waiting_ > 0) return;
    const int closed = let_go_closed_.load();
    const std::string line = let_go_words_ + ": closed " + std::to_string(closed) +
                             (closed == 1 ? " upload" : " uploads") + ", partials kept";
    log_.event("%s", line.c_str());
    if (notifier_.enabled()) notifier_.status(line);
}

void Receiver::take_signals() {
    for (int sig; (sig = take_signal(signal_fd_.get())) != 0;) {
        if (sig == LET_GO_SIGNAL)
            let_go("let go by SIGUSR1", "told by SIGUSR1 to let go");
        else
            stop_signal = sig;
    }
}

void Receiver::take_address_changes() {
    std::string lost;
    for (uint32_t addr : address_watch_.take(&lost)) {
        // Bound to every address, the loss of any may be the one clients
        // came to: which upload came through which is not known here, and
        // closing them all is safe, the partials being on disk.
        if (bound_addr_ != 0 && addr != bound_addr_) continue;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = addr;
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        let_go("address left", std::string("address ") + text + " left this host");
    }
    if (!lost.empty()) {
        log_.warning("%s", lost.c_str());
        let_go("address changes lost", lost);
    }
}

void Receiver::serve() {
    // The address watch is the receiver's own business: without it (a
    // system that forbids netlink) the receiver serves, the signal alone
    // telling it the address moved.
    {
        std::string refused;
        if (!address_watch_.open(&refused))
            log_.warning("%s: a lost address will not close the uploads", refused.c_str());
        in_addr bound{};
        inet_pton(AF_INET, opts_.bind.c_str(), &bound);
        bound_addr_ = bound.s_addr;
        let_go_fd_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (let_go_fd_.get() < 0)
            log_.warning("eventfd: %s: the uploads' closing will not be told",
                         std::strerror(errno));
    }
    int64_t next_alive = 0, next_status = 0, next_metrics = 0;
    {
        int64_t now = net::now_ms();
        next_alive = now + notifier_.watchdog_every_ms();
        next_status = now + STATUS_EVERY_MS;
        next_metrics = now + METRICS_EVERY_MS;
    }
    // A loop turns at least once per time-out; one silent for a watchdog
    // period longer is stuck.
    const int64_t stuck_after_ms = timeout_ms_ + notifier_.watchdog_every_ms();
    while (stop_signal == 0) {
        const int64_t now = net::now_ms();
        if (notifier_.watchdog_every_ms() > 0 && now >= next_alive) {
            bool turning = std::all_of(loops_.begin(), loops_.end(), [&](const auto& loop) {
                return now - loop->last_turn_ms() <= stuck_after_ms;
            });
            if (turning) notifier_.alive();
            next_alive = now + notifier_.watchdog_every_ms();
        }
        if (notifier_.enabled() && now >= next_status) {
            notifier_.status(status_line(loops_));
            next_status = now + STATUS_EVERY_MS;
        }
        if (!opts_.metrics_file.empty() && now >= next_metrics) {
            write_metrics();
            next_metrics = now + METRICS_EVERY_MS;
        }
        expiry_->tick(now);
        pollfd p[3] = {{signal_fd_.get(), POLLIN, 0},
                       {address_watch_.fd(), POLLIN, 0},
                       {let_go_fd_.get(), POLLIN, 0}};
        if (::poll(p, 3, timeout_ms_) <= 0) continue;
        if (p[0].revents != 0) take_signals();
        if (p[1].revents != 0) take_address_changes();
        if (p[2].revents != 0) count_let_go();
    }
}

void Receiver::stop() {
    notifier_.stopping(std::string("stopping (") + strsignal(stop_signal) + "): closing uploads");
    stopping_.store(true);
    uint64_t one = 1;
    (void)!write(stop_fd_.get(), &one, sizeof one);
    for (auto& loop : loops_) loop->interrupt();
    for (std::thread& t : threads_) t.join();
    if (!opts_.metrics_file.empty()) write_metrics();
    log_.event("stopped by %s", strsignal(stop_signal));
    loops_.clear();
}

// What is asked of a receiver that does not serve: its usage, its version,
// the view of the storage folder or whether a receiver answers. Returns the
// exit status.
int answer(const std::string& program, const receiver::Options& opts) {
    switch (opts.action) {
    case receiver::Action::Help: std::fputs(receiver::usage_text(program).c_str(), stdout); break;
    case receiver::Action::Version:
        std::printf("%s (%s) %s\n", program.c_str(), UDP_UPLOAD_PACKAGE, UDP_UPLOAD_VERSION);
        break;
    case receiver::Action::Status: return show_status(program, opts);
    case receiver::Action::Probe: {
        std::string why;
        if (receiver::probe_receiver(opts.bind, opts.port, &why)) return 0;
        std::fprintf(stderr, "%s: %s\n", program.c_str(), why.c_str());
        return 1;
    }
    case receiver::Action::Run: break;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Installed under another name than it is built with: texts use the
    // name it was called by.
    std::string program = argc > 0 ? argv[0] : "receiver";
    program.erase(0, program.rfind('/') + 1);
    receiver::Options opts;
    std::string err;
    if (!receiver::parse_options(argc, argv, &opts, &err)) {
        std::fprintf(stderr, "%s: %s\n", program.c_str(), err.c_str());
        return 2;
    }
    if (opts.action != receiver::Action::Run) return answer(program, opts);

    Receiver r(opts);
    if (!r.bind(&err) || !r.check_storage(&err) || !r.set_up_loops(&err)) {
        r.log().error("%s", err.c_str());
        return 1;
    }
    r.announce();
    r.tell_ready();
    r.start_loops();
    r.serve();
    r.stop();
    return 0;
}
