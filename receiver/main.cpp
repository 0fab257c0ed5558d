// receiver: accepts uploads from the upload client over UDP and keeps them,
// resumable, in a storage folder. Event loops on sockets of one port (see
// loop.h), each serving a share of the machines; this thread sets them up,
// reads the stop signals and does the service manager's work.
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
#include "protocol/messages.h"
#include "receiver/disk/expiry.h"
#include "receiver/operate/log.h"
#include "receiver/run/loop.h"
#include "receiver/operate/metrics.h"
#include "receiver/operate/notify.h"
#include "receiver/operate/options.h"
#include "receiver/run/port_group.h"
#include "receiver/decide/service.h"
#include "receiver/run/shared.h"
#include "receiver/run/socket_buffer.h"
#include "receiver/operate/status_view.h"
#include "receiver/disk/storage.h"
#include "receiver/decide/validate.h"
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

// Reads a stop signal waiting on `signal_fd` into stop_signal, if any.
void take_stop_signal(int signal_fd) {
    signalfd_siginfo info{};
    if (read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        stop_signal = static_cast<int>(info.ssi_signo);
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

// Blocks SIGINT and SIGTERM in this thread and the ones started after it,
// and returns a descriptor that reads them, for this thread's wait (-1 on
// failure). A stop is then never lost: a handler could run in another
// thread, or between a look at a flag and the sleep.
int stop_signals() {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    if (pthread_sigmask(SIG_BLOCK, &stops, nullptr) != 0) return -1;
    // A log reader that goes away must not end the service.
    signal(SIGPIPE, SIG_IGN);
    return signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK);
}

// The view of the storage folder (--status): 0, or 1 when DIR cannot be
// read.
int show_status(const std::string& program, const receiver::Options& opts) {
    std::vector<receiver::UploadRow> rows;
    std::string error = receiver::scan_storage(opts.dir, rows);
    if (!error.empty()) {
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
void add_counts(std::vector<std::pair<const char*, uint64_t>>& into,
                const std::vector<std::pair<const char*, uint64_t>>& from) {
    for (const auto& f : from) {
        auto same = std::find_if(into.begin(), into.end(), [&f](const auto& i) {
            return i.first == f.first || std::strcmp(i.first, f.first) == 0;
        });
        if (same != into.end())
            same->second += f.second;
        else
            into.push_back(f);
    }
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
    receiver::scan_storage(dir, rows);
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

}  // namespace

int main(int argc, char** argv) {
    // Installed under another name than it is built with: texts use the
    // name it was called by.
    std::string program = argc > 0 ? argv[0] : "receiver";
    program.erase(0, program.rfind('/') + 1);
    receiver::Options opts;
    std::string error;
    if (!receiver::parse_options(argc, argv, &opts, &error)) {
        std::fprintf(stderr, "%s: %s\n", program.c_str(), error.c_str());
        return 2;
    }
    switch (opts.action) {
    case receiver::Action::Help:
        std::fputs(receiver::usage_text(program).c_str(), stdout);
        return 0;
    case receiver::Action::Version:
        std::printf("%s (%s) %s\n", program.c_str(), UDP_UPLOAD_PACKAGE, UDP_UPLOAD_VERSION);
        return 0;
    case receiver::Action::Status: return show_status(program, opts);
    case receiver::Action::Run: break;
    }

    receiver::Log log(STDERR_FILENO, opts.quiet);
    // An upload known by name alone may come from any machine: its
    // datagrams would reach several loops, so one loop serves them all.
    int wanted = opts.shared_names ? 1 : opts.threads > 0 ? opts.threads : default_threads();
    // The port first: a start that fails on it leaves no storage folders.
    std::vector<int> socks;
    std::string warning;
    error = receiver::open_port(opts.bind, opts.port, wanted, socks, warning);
    if (!error.empty()) {
        log.error("%s", error.c_str());
        return 1;
    }
    if (!warning.empty()) log.warning("%s", warning.c_str());
    const int loop_count = static_cast<int>(socks.size());
    opts.limits.max_open_files = descriptors_for_partials(loop_count);
    receiver::Storage storage;
    error = storage.open(opts.dir);
    if (!error.empty()) {
        log.error("%s", error.c_str());
        return 1;
    }
    // Expiry walks the partial folder through a descriptor of its own.
    std::string partial_dir = opts.dir + "/" + receiver::PARTIAL_DIR;
    int partial_fd = open(partial_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (partial_fd < 0) {
        log.error("cannot open %s: %s", partial_dir.c_str(), std::strerror(errno));
        return 1;
    }
    std::vector<int> wake_fds;
    for (int i = 0; i < loop_count; ++i) {
        int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd < 0) {
            log.error("eventfd: %s", std::strerror(errno));
            return 1;
        }
        wake_fds.push_back(fd);
    }
    // Written once at the stop and never read: it stays readable for every
    // loop.
    int stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd < 0) {
        log.error("eventfd: %s", std::strerror(errno));
        return 1;
    }
    // Before any thread starts: they all inherit the blocked signals.
    int signal_fd = stop_signals();
    if (signal_fd < 0) {
        log.error("signalfd: %s", std::strerror(errno));
        return 1;
    }

    // The service manager hears that the receiver serves once it does, and
    // from this thread that it is alive while every loop turns: a loop stuck
    // longer than the watchdog allows has the receiver restarted.
    receiver::Notifier notifier;
    int timeout_ms = RECEIVE_TIMEOUT_MS;
    if (notifier.watchdog_every_ms() > 0 && notifier.watchdog_every_ms() < timeout_ms)
        timeout_ms = static_cast<int>(notifier.watchdog_every_ms());

    receiver::Shared shared(loop_count, opts.limits.max_uploads,
                            {opts.limits.min_free, opts.limits.min_free_inodes},
                            [&storage] { return storage.free_room(); });
    std::atomic<bool> stopping{false};
    receiver::LoopPlan plan;
    plan.log = &log;
    plan.storage = &storage;
    plan.shared = &shared;
    plan.limits = opts.limits;
    plan.shared_names = opts.shared_names;
    plan.stop_fd = stop_fd;
    plan.stopping = &stopping;
    plan.timeout_ms = timeout_ms;
    // A writer thread takes a loop's writes while datagrams wait only where
    // it has a processor of its own; beside a loop on every processor it
    // would take turns with the loops, and each hand-off would cost more
    // than the write.
    plan.hand_off_writes = 2 * loop_count <= processors();
    // Each loop's buffer holds its share of the room's requests.
    const int room = std::min(opts.limits.max_uploads, ROOM);
    plan.buffer_uploads = loop_count == 1 ? room
                                          : std::max((room + loop_count - 1) / loop_count,
                                                     receiver::RECEIVE_BUFFER_START_UPLOADS);
    Loops loops;
    for (int i = 0; i < loop_count; ++i)
        loops.push_back(std::make_unique<receiver::Loop>(i, socks[static_cast<size_t>(i)],
                                                         wake_fds[static_cast<size_t>(i)], plan));
    // The loops' buffers meet the same cap: it is told once.
    for (const auto& loop : loops) {
        std::string w = loop->buffer_warning();
        if (!w.empty()) {
            log.warning("%s", w.c_str());
            break;
        }
    }
    // Scripts and tests wait for this line, so it is written even when
    // quiet; once it is, every loop's socket has the buffer for its share of
    // a room that begins at once.
    sockaddr_in addr{};
    socklen_t addr_len = sizeof addr;
    getsockname(socks[0], reinterpret_cast<sockaddr*>(&addr), &addr_len);
    log.notice("listening on %s, storing in %s", net::format_peer(addr).c_str(),
               storage.path().c_str());
    // Expiry runs here, off the loops; it leaves alone the partials that
    // any loop's sessions hold, looked at under the lock they take them by.
    receiver::Expiry expiry(
        partial_fd, receiver::PARTIAL_DIR, opts.partial_max_age_s,
        [&shared](const struct stat& file) { return shared.files.holds_locked(file); }, log,
        &shared.files.mutex());
    // Due now: partials abandoned while the receiver was down go first.
    expiry.tick(net::now_ms());

    const int64_t start_time_s = static_cast<int64_t>(std::time(nullptr));
    bool metrics_ok = true;
    auto write_metrics = [&] {
        std::string failed = receiver::write_file_atomically(
            opts.metrics_file, receiver::metrics_text(figures(loops, opts.dir, start_time_s)));
        // Once per spell of failures, not every 15 s.
        if (!failed.empty() && metrics_ok) log.error("metrics: %s", failed.c_str());
        metrics_ok = failed.empty();
    };
    if (!opts.metrics_file.empty()) write_metrics();
    notifier.ready(status_line(loops));
    std::vector<std::thread> threads;
    for (auto& loop : loops) threads.emplace_back([&loop] { loop->run(); });

    int64_t next_alive = 0, next_status = 0, next_metrics = 0;
    {
        int64_t now = net::now_ms();
        next_alive = now + notifier.watchdog_every_ms();
        next_status = now + STATUS_EVERY_MS;
        next_metrics = now + METRICS_EVERY_MS;
    }
    // A loop turns at least once per time-out; one silent for a watchdog
    // period longer is stuck.
    const int64_t stuck_after_ms = timeout_ms + notifier.watchdog_every_ms();
    while (stop_signal == 0) {
        const int64_t now = net::now_ms();
        if (notifier.watchdog_every_ms() > 0 && now >= next_alive) {
            bool turning = std::all_of(loops.begin(), loops.end(), [&](const auto& loop) {
                return now - loop->last_turn_ms() <= stuck_after_ms;
            });
            if (turning) notifier.alive();
            next_alive = now + notifier.watchdog_every_ms();
        }
        if (notifier.enabled() && now >= next_status) {
            notifier.status(status_line(loops));
            next_status = now + STATUS_EVERY_MS;
        }
        if (!opts.metrics_file.empty() && now >= next_metrics) {
            write_metrics();
            next_metrics = now + METRICS_EVERY_MS;
        }
        expiry.tick(now);
        pollfd p{signal_fd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) > 0) take_stop_signal(signal_fd);
    }
    notifier.stopping(std::string("stopping (") + strsignal(stop_signal) + "): closing uploads");
    stopping.store(true);
    uint64_t one = 1;
    (void)!write(stop_fd, &one, sizeof one);
    for (std::thread& t : threads) t.join();
    if (!opts.metrics_file.empty()) write_metrics();
    log.event("stopped by %s", strsignal(stop_signal));
    loops.clear();
    close(partial_fd);
    close(signal_fd);
    close(stop_fd);
    return 0;
}
