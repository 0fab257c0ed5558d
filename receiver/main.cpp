// receiver: accepts uploads from the upload client over UDP and keeps them,
// resumable, in a storage folder. One socket and one loop, which hands the
// file work to a writer thread.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <time.h>
#include <linux/sockios.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "net/ipv4.h"
#include "protocol/messages.h"
#include "receiver/expiry.h"
#include "receiver/log.h"
#include "receiver/metrics.h"
#include "receiver/notify.h"
#include "receiver/options.h"
#include "receiver/service.h"
#include "receiver/socket_buffer.h"
#include "receiver/status_view.h"
#include "receiver/storage.h"
#include "receiver/validate.h"
#include "receiver/wait_gauge.h"
#include "receiver/writer.h"
#include "version/version.h"

namespace {

// The stop signal once the loop has read it, 0 until then.
volatile sig_atomic_t stop_signal = 0;

// How often the loop tells the service the time while datagrams keep coming:
// the clock is not read per datagram, and an idle socket tells it through
// the receive time-out instead.
constexpr unsigned TICK_EVERY = 64;
// Bounds how late an idle check can come; shorter when the service
// manager's watchdog wants to hear more often.
constexpr int RECEIVE_TIMEOUT_MS = 1000;

// How often the service manager is told how the receiver does (shown by
// systemctl status), and how often the metrics file is written: a scrape
// interval of node_exporter's.
constexpr int64_t STATUS_EVERY_MS = 2000;
constexpr int64_t METRICS_EVERY_MS = 15000;

// How long the loop polls for the next datagram before it sleeps, while
// recent datagrams came within that time. A client in the middle of an
// upload on loopback sends its next chunk a few microseconds after it reads
// the reply, sooner than the kernel can put the receiver to sleep and wake
// it again. On a slower link the loop sleeps at once (see WaitGauge), and an
// idle socket is never polled.
constexpr std::chrono::microseconds POLL_TIME(50);

// Chunks the writer's queue holds (4 KiB each).
constexpr int WRITER_CHUNKS = 256;

// Reads a stop signal waiting on `signal_fd` into stop_signal, if any.
void take_stop_signal(int signal_fd) {
    signalfd_siginfo info{};
    if (read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        stop_signal = static_cast<sig_atomic_t>(info.ssi_signo);
}

// Receives one datagram into msg, polling first for up to POLL_TIME when
// `poll` is set, then sleeping until a datagram comes, the writer has news
// on `wake_fd` or a stop signal can be read from `signal_fd` (both EINTR;
// the signal is then in stop_signal), or `timeout_ms` pass (EAGAIN). A
// longer datagram shows its true length, so it is dropped rather than taken
// cut short. `slept` tells whether it slept.
ssize_t receive(int sock, int wake_fd, int signal_fd, DataMessage& msg, sockaddr_in& peer,
                socklen_t& peer_len, bool poll, int timeout_ms, bool& slept) {
    sockaddr* from = reinterpret_cast<sockaddr*>(&peer);
    slept = false;
    if (poll) {
        ssize_t got =
            net::receive_polling(sock, &msg, sizeof msg, peer, peer_len, POLL_TIME, &stop_signal);
        if (got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return got;
    }
    pollfd fds[3] = {{sock, POLLIN, 0}, {wake_fd, POLLIN, 0}, {signal_fd, POLLIN, 0}};
    slept = true;
    int n = ::poll(fds, 3, timeout_ms);
    if (n < 0) return -1;
    if (n == 0) {
        errno = EAGAIN;
        return -1;
    }
    if (fds[1].revents != 0) {
        uint64_t news;
        ssize_t ignored = read(wake_fd, &news, sizeof news);
        (void)ignored;
    }
    if (fds[2].revents != 0) {
        take_stop_signal(signal_fd);
        errno = EINTR;
        return -1;
    }
    if (fds[0].revents == 0) {
        errno = EINTR;
        return -1;
    }
    peer_len = sizeof peer;
    return recvfrom(sock, &msg, sizeof msg, MSG_TRUNC | MSG_DONTWAIT, from, &peer_len);
}

// How long after `from`, by the system clock, the datagram just received
// on `sock` arrived, from the kernel's stamp of its arrival; -1 when there
// is none. A receive that slept ends a wake-up later than its datagram
// came: timed by its own clock, a fast client would look slow as soon as
// the loop slept, and the loop, no longer polling, would go on sleeping.
int64_t arrived_after(int sock, const timespec& from) {
    timespec at{};
    if (ioctl(sock, SIOCGSTAMPNS, &at) != 0) return -1;
    return (static_cast<int64_t>(at.tv_sec) - from.tv_sec) * 1000000000 +
           (at.tv_nsec - from.tv_nsec);
}

// The machines of a room that may all begin their uploads at the same
// moment, at the end of a class: the receive buffer holds their requests.
constexpr int ROOM = 1024;

// Descriptors kept for other things than partials: the socket, the log,
// the storage folders, expiry's walk, the writer's closes still queued.
constexpr int OTHER_DESCRIPTORS = WRITER_CHUNKS + 64;

// Raises the soft limit on open files to the hard one, as a server that
// keeps a descriptor per active upload may, and returns how many partials
// may be open at once within it.
int descriptors_for_partials() {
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
    int n = static_cast<int>(room) - OTHER_DESCRIPTORS;
    return n > 16 ? n : 16;
}

// Blocks SIGINT and SIGTERM in this thread and the ones started after it,
// and returns a descriptor that reads them, for the loop's wait (-1 on
// failure). A stop is then never lost: a handler could run in another
// thread, or between the loop's look at a flag and its sleep.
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

// The line systemctl status shows.
std::string status_line(const receiver::Service& service) {
    receiver::Service::Counts c = service.counts();
    return std::to_string(service.active()) + " uploads under way; since start " +
           std::to_string(c.stored) + " stored, " + amount(c.received) + " received";
}

// Datagrams the kernel dropped for this socket: its receive buffer was full
// when they came (-1 when the system does not tell).
int64_t kernel_drops(int sock) {
    uint32_t mem[SK_MEMINFO_VARS] = {};
    socklen_t len = sizeof mem;
    if (getsockopt(sock, SOL_SOCKET, SO_MEMINFO, mem, &len) != 0 || len <= SK_MEMINFO_DROPS * 4)
        return -1;
    return mem[SK_MEMINFO_DROPS];
}

// The figures of the metrics file: the service's counts, and what the
// storage folder holds now.
receiver::Figures figures(const receiver::Service& service, const std::string& dir, int sock,
                          int64_t start_time_s) {
    receiver::Figures f;
    f.start_time_s = start_time_s;
    f.active = service.active();
    receiver::Service::Counts c = service.counts();
    f.stored = c.stored;
    f.received = c.received;
    for (const auto& r : c.refused) f.refused.emplace_back(r.first, r.second);
    for (const auto& d : c.dropped) f.dropped.emplace_back(d.first, d.second);
    int64_t drops = kernel_drops(sock);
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
    switch (receiver::parse_options(argc, argv, opts, error)) {
    case receiver::Parsed::Help:
        std::fputs(receiver::usage_text(program).c_str(), stdout);
        return 0;
    case receiver::Parsed::Version:
        std::printf("%s (%s) %s\n", program.c_str(), UDP_UPLOAD_PACKAGE, UDP_UPLOAD_VERSION);
        return 0;
    case receiver::Parsed::Error:
        std::fprintf(stderr, "%s: %s\n", program.c_str(), error.c_str());
        return 2;
    case receiver::Parsed::Status: return show_status(program, opts);
    case receiver::Parsed::Run: break;
    }

    receiver::Log log(STDERR_FILENO, opts.quiet);
    opts.limits.max_open_files = descriptors_for_partials();
    // The port first: a start that fails on it leaves no storage folders.
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        log.error("socket: %s", std::strerror(errno));
        return 1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(opts.port);
    inet_pton(AF_INET, opts.bind.c_str(), &addr.sin_addr);  // checked by parse_options
    if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        log.error("cannot bind %s:%u: %s", opts.bind.c_str(), static_cast<unsigned>(opts.port),
                  std::strerror(errno));
        return 1;
    }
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
    // Sized for a room of machines that all begin at once, grown past it
    // as more uploads become active.
    receiver::ReceiveBuffer buffer(sock, std::min(opts.limits.max_uploads, ROOM));
    std::string buffer_warning = buffer.fit(0);
    if (!buffer_warning.empty()) log.warning("%s", buffer_warning.c_str());
    // The first look at the arrival stamps turns them on for the socket.
    timespec unused{};
    ioctl(sock, SIOCGSTAMPNS, &unused);
    int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) {
        log.error("eventfd: %s", std::strerror(errno));
        return 1;
    }
    int signal_fd = stop_signals();
    if (signal_fd < 0) {
        log.error("signalfd: %s", std::strerror(errno));
        return 1;
    }
    socklen_t addr_len = sizeof addr;
    getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &addr_len);
    // Scripts and tests wait for this line, so it is written even when quiet.
    log.notice("listening on %s, storing in %s", net::format_peer(addr).c_str(),
               storage.path().c_str());

    // Declared before the service, which queues work on it until its end.
    receiver::Writer writer(static_cast<size_t>(WRITER_CHUNKS), wake_fd);
    // The loop answers a chunk once its bytes are written, by itself or by
    // the writer; the flush that completes an upload stays off every round
    // trip.
    receiver::Service service(
        storage, log, writer,
        [sock](const sockaddr_in& to, const AckMessage& reply) {
            sendto(sock, &reply, sizeof reply, 0, reinterpret_cast<const sockaddr*>(&to),
                   sizeof to);
        },
        opts.limits);
    service.set_shared_names(opts.shared_names);
    receiver::Expiry expiry(
        partial_fd, receiver::PARTIAL_DIR, opts.partial_max_age_s,
        [&service](const struct stat& file) { return service.holds(file); }, log);
    // Due now: partials abandoned while the receiver was down go first.
    auto tick = [&] {
        service.tick();
        expiry.tick(net::now_ms());
    };
    tick();

    // The service manager hears that the receiver serves once it does, and
    // from the loop that it is alive: a loop stuck longer than the watchdog
    // allows is restarted.
    receiver::Notifier notifier;
    int timeout_ms = RECEIVE_TIMEOUT_MS;
    if (notifier.watchdog_every_ms() > 0 && notifier.watchdog_every_ms() < timeout_ms)
        timeout_ms = static_cast<int>(notifier.watchdog_every_ms());
    const int64_t start_time_s = static_cast<int64_t>(std::time(nullptr));
    bool metrics_ok = true;
    auto write_metrics = [&] {
        std::string failed = receiver::write_file_atomically(
            opts.metrics_file,
            receiver::metrics_text(figures(service, opts.dir, sock, start_time_s)));
        // Once per spell of failures, not every 15 s.
        if (!failed.empty() && metrics_ok) log.error("metrics: %s", failed.c_str());
        metrics_ok = failed.empty();
    };
    if (!opts.metrics_file.empty()) write_metrics();
    notifier.ready(status_line(service));
    int64_t next_alive = 0, next_status = 0, next_metrics = 0;
    {
        int64_t now = net::now_ms();
        next_alive = now + notifier.watchdog_every_ms();
        next_status = now + STATUS_EVERY_MS;
        next_metrics = now + METRICS_EVERY_MS;
    }

    DataMessage msg;
    AckMessage ack;
    unsigned since_tick = 0;
    bool active = false;  // a datagram came last time
    receiver::WaitGauge gauge(std::chrono::nanoseconds(POLL_TIME).count());
    while (stop_signal == 0) {
        sockaddr_in peer{};
        socklen_t peer_len = sizeof peer;
        auto waited_from = std::chrono::steady_clock::now();
        const int64_t now =
            std::chrono::duration_cast<std::chrono::milliseconds>(waited_from.time_since_epoch())
                .count();
        if (notifier.watchdog_every_ms() > 0 && now >= next_alive) {
            notifier.alive();
            next_alive = now + notifier.watchdog_every_ms();
        }
        if (notifier.enabled() && now >= next_status) {
            notifier.status(status_line(service));
            next_status = now + STATUS_EVERY_MS;
        }
        if (!opts.metrics_file.empty() && now >= next_metrics) {
            write_metrics();
            next_metrics = now + METRICS_EVERY_MS;
        }
        timespec real_from{};
        clock_gettime(CLOCK_REALTIME, &real_from);
        bool slept = false;
        // A datagram waiting already: there is a backlog, and the writer
        // takes the chunk's write while the loop goes on to the next one.
        ssize_t got = recvfrom(sock, &msg, sizeof msg, MSG_TRUNC | MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&peer), &peer_len);
        const bool backlog = got >= 0;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Nothing to do but wait: the replies held for the writer leave
            // first, or their clients would wait with the loop; each lets
            // its client send again, so the socket is looked at after each.
            if (service.replies_waiting()) {
                service.send_written(true);
                continue;
            }
            got = receive(sock, wake_fd, signal_fd, msg, peer, peer_len,
                          active && gauge.worth_polling(), timeout_ms, slept);
        }
        // Only the wait for the next datagram of a busy socket tells how
        // soon datagrams come; a wait that started idle says nothing.
        if (got >= 0 && active) {
            int64_t waited = slept ? arrived_after(sock, real_from) : -1;
            if (waited < 0)
                waited = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now() - waited_from)
                             .count();
            gauge.observe(waited);
        }
        // Without a backlog the loop writes a chunk itself, which spares a
        // hand-off on the client's round trip; the reply then leaves at once.
        writer.set_eager(backlog);
        active = got >= 0;
        service.poll_writer();
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                tick();
                since_tick = 0;
            } else if (errno != EINTR) {
                log.error("recvfrom: %s", std::strerror(errno));
            }
            continue;
        }
        if (++since_tick == TICK_EVERY) {
            tick();
            since_tick = 0;
            // A socket that never runs dry never lets the loop sleep on the
            // signal's descriptor: it is looked at here too.
            take_stop_signal(signal_fd);
        }
        if (service.handle(msg, static_cast<size_t>(got), peer, ack)) {
            // A lost reply is the client's to repair: it sends the chunk again.
            sendto(sock, &ack, sizeof ack, 0, reinterpret_cast<sockaddr*>(&peer), peer_len);
        }
        if (service.active() > buffer.uploads()) {
            buffer_warning = buffer.fit(service.active());
            if (!buffer_warning.empty()) log.warning("%s", buffer_warning.c_str());
        }
    }
    notifier.stopping(std::string("stopping (") + strsignal(stop_signal) + "): closing uploads");
    // Its last replies go out on the socket; uploads it put in place
    // meanwhile are logged.
    service.finish("receiver stopped");
    if (!opts.metrics_file.empty()) write_metrics();
    log.event("stopped by %s", strsignal(stop_signal));
    close(partial_fd);
    close(signal_fd);
    close(sock);
    return 0;
}
