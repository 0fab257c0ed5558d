// relay: a fault-injecting UDP relay for testing uploads on loopback.
//
// It takes datagrams where the client sends them, forwards each to the
// receiver from a socket of its own for that client (so the receiver sees
// one peer per client and answers it there), and forwards the answers back.
// On the way, per direction, it drops, duplicates, reorders, delays and
// corrupts datagrams as told, with a seed so that a run can be replayed. It
// is bounded: it stops after a given time or number of datagrams, or on
// SIGINT/SIGTERM, and then prints what it did, one line per direction of
// key=value counts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/number.h"
#include "net/ipv4.h"
#include "tools/relay/faults.h"
#include "version/version.h"

namespace {

using net::format_peer;
using net::parse_peer;
using net::same_peer;
using relay::Decision;
using relay::FaultPlan;
using relay::FaultRules;

const char USAGE[] =
    "usage: relay [--listen ADDR:PORT] [--target ADDR:PORT] [--source ADDR] [--seed N]\n"
    "             [--up FAULTS] [--down FAULTS] [--both FAULTS] [--hold-ms MS]\n"
    "             [--max-seconds S] [--max-datagrams N] [--cut-after N]\n"
    "             [--report-at N]...\n"
    "       relay --help | --version\n"
    "Relays UDP datagrams from clients at --listen (default 127.0.0.1:9000) to\n"
    "a receiver at --target (default 127.0.0.1:9001) and its answers back,\n"
    "injecting faults. --source ADDR sends towards the receiver from that\n"
    "local address (e.g. 127.0.0.2), so that its clients appear to come from\n"
    "another machine. FAULTS is a comma-separated list, applied to each\n"
    "datagram of that direction (up: client to receiver, down: back):\n"
    "  drop=P  dup=P  reorder=P  corrupt=P  delay=P:MS[+JITTER]  none\n"
    "P is a fraction (0.05) or a percentage (5%); MS and JITTER are milliseconds,\n"
    "with up to three decimals (0.1 for 100 us). corrupt alters the name or\n"
    "the size field of a record. reorder holds a datagram back until the next\n"
    "one of its client and direction has gone ahead, at most --hold-ms\n"
    "(default 2000). The relay stops after --max-seconds (default 600) or\n"
    "--max-datagrams received (default 10000000), or on SIGINT/SIGTERM, and\n"
    "then prints its counts on standard error. --cut-after N cuts the link\n"
    "once N datagrams have been received: every later one is dropped (and\n"
    "counted as cut). --report-at N (repeatable) prints the counts also when\n"
    "the N-th datagram has been received. The seed (default: from the clock)\n"
    "is printed at start, so any run can be replayed.\n";

// Clients served at once; the one idle longest gives way to a new one.
constexpr size_t MAX_FLOWS = 256;
// Room for the largest UDP datagram.
constexpr size_t MAX_DATAGRAM = 65536;

enum Direction { UP = 0, DOWN = 1 };
const char* const DIRECTION_NAME[2] = {"up", "down"};

struct Options {
    sockaddr_in listen{};
    sockaddr_in target{};
    bool source_given = false;
    sockaddr_in source{};  // port 0: any
    uint64_t seed = 0;
    bool seed_given = false;
    FaultRules faults[2];
    int hold_ms = 2000;
    int64_t max_ms = 600 * 1000;
    uint64_t max_datagrams = 10000000;
    uint64_t cut_after = UINT64_MAX;
    std::vector<uint64_t> report_at;
};

struct Counts {
    uint64_t received = 0;
    uint64_t forwarded = 0;  // copies sent, duplicates included
    uint64_t dropped = 0;
    uint64_t duplicated = 0;
    uint64_t reordered = 0;     // held back, then sent behind a later datagram
    uint64_t hold_expired = 0;  // held back, but no later datagram came in time
    uint64_t delayed = 0;
    uint64_t corrupted = 0;
    uint64_t unsent = 0;  // still waiting when the relay stopped
    uint64_t cut = 0;     // dropped because the link was cut
};

struct Packet {
    std::vector<unsigned char> bytes;
    int copies = 1;
};

// One client: its address and the relay's socket towards the receiver.
struct Flow {
    uint64_t id = 0;
    sockaddr_in client{};
    int fd = -1;
    int64_t last_used = 0;
    // A datagram held back for reordering, per direction.
    bool holding[2] = {false, false};
    Packet held[2];
    int64_t held_until[2] = {0, 0};
};

struct Pending {
    uint64_t flow;
    Direction dir;
    Packet packet;
};

// Returns "" or the message for a bad command line; `help` is set for --help,
// `version` for --version.
std::string parse_options(int argc, char** argv, Options& o, bool& help, bool& version) {
    parse_peer("127.0.0.1:9000", o.listen);
    parse_peer("127.0.0.1:9001", o.target);
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            help = true;
            return "";
        }
        if (arg == "--version") {
            version = true;
            return "";
        }
        if (i + 1 >= argc) return "option " + arg + " needs a value (see --help)";
        std::string v = argv[++i];
        std::string err;
        if (arg == "--listen") {
            if (!parse_peer(v, o.listen))
                return "bad address for --listen: \"" + v + "\" (want ADDR:PORT)";
        } else if (arg == "--target") {
            if (!parse_peer(v, o.target))
                return "bad address for --target: \"" + v + "\" (want ADDR:PORT)";
        } else if (arg == "--source") {
            o.source = sockaddr_in{};
            o.source.sin_family = AF_INET;
            if (inet_pton(AF_INET, v.c_str(), &o.source.sin_addr) != 1)
                return "bad address for --source: \"" + v + "\" (want an IPv4 address)";
            o.source_given = true;
        } else if (arg == "--seed") {
            std::optional<uint64_t> n = cli::parse_number<uint64_t>(v, 0, UINT64_MAX);
            if (!n) return "bad seed: \"" + v + "\"";
            o.seed = *n;
            o.seed_given = true;
        } else if (arg == "--up" || arg == "--down" || arg == "--both") {
            for (int d = UP; d <= DOWN; ++d) {
                if ((arg == "--up" && d != UP) || (arg == "--down" && d != DOWN)) continue;
                err = relay::parse_fault_rules(v, o.faults[d]);
                if (!err.empty()) return arg + ": " + err;
            }
        } else if (arg == "--hold-ms") {
            std::optional<int> n = cli::parse_number<int>(v, 1, 60000);
            if (!n) return "bad --hold-ms: \"" + v + "\" (1 to 60000)";
            o.hold_ms = *n;
        } else if (arg == "--max-seconds") {
            std::optional<int64_t> n = cli::parse_number<int64_t>(v, 1, 86400);
            if (!n) return "bad --max-seconds: \"" + v + "\" (1 to 86400)";
            o.max_ms = *n * 1000;
        } else if (arg == "--max-datagrams") {
            std::optional<uint64_t> n = cli::parse_number<uint64_t>(v, 1, UINT64_MAX);
            if (!n) return "bad --max-datagrams: \"" + v + "\"";
            o.max_datagrams = *n;
        } else if (arg == "--cut-after") {
            std::optional<uint64_t> n = cli::parse_number<uint64_t>(v, 0, UINT64_MAX);
            if (!n) return "bad --cut-after: \"" + v + "\"";
            o.cut_after = *n;
        } else if (arg == "--report-at") {
            std::optional<uint64_t> n = cli::parse_number<uint64_t>(v, 1, UINT64_MAX);
            if (!n) return "bad --report-at: \"" + v + "\"";
            // A few check points are plenty; more would only flood the output.
            if (o.report_at.size() >= 16) return "at most 16 --report-at";
            o.report_at.push_back(*n);
        } else {
            return "unknown option " + arg + " (see --help)";
        }
    }
    return "";
}

// The relay keeps time in microseconds, so that it can delay datagrams on
// links faster than a millisecond.
int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class Relay {
public:
    explicit Relay(const Options& o)
        : opt_(o),
          plans_{FaultPlan(o.faults[UP], o.seed * 2 + 1),
                 FaultPlan(o.faults[DOWN], o.seed * 2 + 2)} {}
    ~Relay() {
        for (auto& f : flows_) close(f->fd);
        if (listen_fd_ >= 0) close(listen_fd_);
    }

    // Binds the listening socket; "" or why not.
    std::string open() {
        listen_fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (listen_fd_ < 0) return std::string("socket: ") + std::strerror(errno);
        if (bind(listen_fd_, reinterpret_cast<const sockaddr*>(&opt_.listen), sizeof opt_.listen) !=
            0)
            return "cannot bind " + format_peer(opt_.listen) + ": " + std::strerror(errno);
        if (opt_.source_given) {
            // Found out now rather than when the first client comes.
            int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            bool ok = probe >= 0 && bind(probe, reinterpret_cast<const sockaddr*>(&opt_.source),
                                         sizeof opt_.source) == 0;
            std::string why = std::strerror(errno);
            if (probe >= 0) close(probe);
            if (!ok) return "cannot send from --source " + format_peer(opt_.source) + ": " + why;
        }
        return "";
    }

    // Relays until a bound is reached or a signal arrives at `signal_fd`.
    // Returns the reason it stopped.
    std::string run(int signal_fd) {
        const int64_t start = now_us();
        const int64_t end = start + opt_.max_ms * 1000;
        std::vector<unsigned char> buf(MAX_DATAGRAM);
        for (;;) {
            int64_t now = now_us();
            send_due(now);
            if (now >= end) return "time limit of " + std::to_string(opt_.max_ms / 1000) + " s";
            if (total_ >= opt_.max_datagrams)
                return "datagram limit of " + std::to_string(opt_.max_datagrams);

            std::vector<pollfd> fds;
            fds.push_back({signal_fd, POLLIN, 0});
            fds.push_back({listen_fd_, POLLIN, 0});
            for (auto& f : flows_) fds.push_back({f->fd, POLLIN, 0});
            int64_t wake = std::min(end, next_due());
            int64_t wait_us = std::max<int64_t>(0, wake - now);
            timespec timeout{static_cast<time_t>(wait_us / 1000000),
                             static_cast<long>(wait_us % 1000000) * 1000};
            int n = ppoll(fds.data(), fds.size(), &timeout, nullptr);
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::string("poll: ") + std::strerror(errno);
            }
            if (fds[0].revents) return "signal";
            now = now_us();
            if (fds[1].revents) take_from_client(buf, now);
            // Flows may be replaced while taking; match by descriptor.
            for (size_t i = 2; i < fds.size() && total_ < opt_.max_datagrams; ++i)
                if (fds[i].revents) take_from_receiver(fds[i].fd, buf, now);
        }
    }

    void print_counts(const char* prefix) const {
        for (int d = UP; d <= DOWN; ++d) {
            const Counts& c = counts_[d];
            std::fprintf(
                stderr,
                "%s%s received=%llu forwarded=%llu dropped=%llu duplicated=%llu reordered=%llu"
                " delayed=%llu corrupted=%llu hold_expired=%llu unsent=%llu cut=%llu\n",
                prefix, DIRECTION_NAME[d], ull(c.received), ull(c.forwarded), ull(c.dropped),
                ull(c.duplicated), ull(c.reordered), ull(c.delayed), ull(c.corrupted),
                ull(c.hold_expired), ull(c.unsent), ull(c.cut));
        }
    }

    // Counts what was still waiting to go, for the final report.
    void abandon_pending() {
        for (auto& p : pending_) counts_[p.second.dir].unsent += p.second.packet.copies;
        for (auto& f : flows_)
            for (int d = UP; d <= DOWN; ++d)
                if (f->holding[d]) counts_[d].unsent += f->held[d].copies;
    }

    size_t flows_seen() const { return next_id_; }

private:
    static unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

    Flow* flow_by_id(uint64_t id) {
        for (auto& f : flows_)
            if (f->id == id) return f.get();
        return nullptr;
    }

    Flow* flow_for_client(const sockaddr_in& from, int64_t now) {
        for (auto& f : flows_)
            if (same_peer(f->client, from)) return f.get();
        // Non-blocking: a descriptor that poll reported may since belong to
        // another flow, and a read must never wait.
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return nullptr;
        if (opt_.source_given &&
            bind(fd, reinterpret_cast<const sockaddr*>(&opt_.source), sizeof opt_.source) != 0) {
            std::fprintf(stderr, "relay: cannot bind %s: %s\n", format_peer(opt_.source).c_str(),
                         std::strerror(errno));
            close(fd);
            return nullptr;
        }
        if (flows_.size() >= MAX_FLOWS) {
            size_t oldest = 0;
            for (size_t i = 1; i < flows_.size(); ++i)
                if (flows_[i]->last_used < flows_[oldest]->last_used) oldest = i;
            close(flows_[oldest]->fd);
            flows_.erase(flows_.begin() + static_cast<std::ptrdiff_t>(oldest));
        }
        auto f = std::make_unique<Flow>();
        f->id = next_id_++;
        f->client = from;
        f->fd = fd;
        f->last_used = now;
        flows_.push_back(std::move(f));
        return flows_.back().get();
    }

    void take_from_client(std::vector<unsigned char>& buf, int64_t now) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t got = recvfrom(listen_fd_, buf.data(), buf.size(), 0,
                               reinterpret_cast<sockaddr*>(&from), &fl);
        if (got < 0) return;
        Flow* f = flow_for_client(from, now);
        if (f == nullptr) return;
        f->last_used = now;
        take(*f, UP, buf.data(), static_cast<size_t>(got), now);
    }

    void take_from_receiver(int fd, std::vector<unsigned char>& buf, int64_t now) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t got =
            recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (got < 0) return;
        // Only the receiver speaks to a flow's socket; anything else is noise.
        if (!same_peer(from, opt_.target)) return;
        for (auto& f : flows_) {
            if (f->fd != fd) continue;
            f->last_used = now;
            take(*f, DOWN, buf.data(), static_cast<size_t>(got), now);
            return;
        }
    }

    // Decides a datagram's fate and queues what is to be sent.
    void take(Flow& f, Direction dir, unsigned char* data, size_t len, int64_t now) {
        Counts& c = counts_[dir];
        ++c.received;
        ++total_;
        Decision d = plans_[dir].decide();
        if (std::find(opt_.report_at.begin(), opt_.report_at.end(), total_) !=
            opt_.report_at.end()) {
            std::string prefix = "relay: after " + std::to_string(total_) + " datagrams: ";
            print_counts(prefix.c_str());
        }
        if (total_ > opt_.cut_after) {
            ++c.cut;
            return;
        }
        if (d.drop) {
            ++c.dropped;
            return;
        }
        if (relay::corrupt_record(data, len, d)) ++c.corrupted;
        Packet p;
        p.bytes.assign(data, data + len);
        if (d.dup) {
            p.copies = 2;
            ++c.duplicated;
        }
        int64_t due = now;
        if (d.delayed) {
            due += d.delay_us;
            ++c.delayed;
        }
        if (d.reorder && !f.holding[dir]) {
            f.holding[dir] = true;
            f.held[dir] = std::move(p);
            f.held_until[dir] = due + static_cast<int64_t>(opt_.hold_ms) * 1000;
            return;
        }
        pending_.emplace(due, Pending{f.id, dir, std::move(p)});
    }

    void send_copies(const Flow& f, Direction dir, const Packet& p) {
        for (int i = 0; i < p.copies; ++i) {
            ssize_t sent;
            if (dir == UP)
                sent = sendto(f.fd, p.bytes.data(), p.bytes.size(), 0,
                              reinterpret_cast<const sockaddr*>(&opt_.target), sizeof opt_.target);
            else
                sent = sendto(listen_fd_, p.bytes.data(), p.bytes.size(), 0,
                              reinterpret_cast<const sockaddr*>(&f.client), sizeof f.client);
            if (sent >= 0) ++counts_[dir].forwarded;
        }
    }

    int64_t next_due() const {
        int64_t due = INT64_MAX;
        if (!pending_.empty()) due = pending_.begin()->first;
        for (auto& f : flows_)
            for (int d = UP; d <= DOWN; ++d)
                if (f->holding[d] && f->held_until[d] < due) due = f->held_until[d];
        return due;
    }

    void send_due(int64_t now) {
        while (!pending_.empty() && pending_.begin()->first <= now) {
            Pending p = std::move(pending_.begin()->second);
            pending_.erase(pending_.begin());
            Flow* f = flow_by_id(p.flow);
            if (f == nullptr) continue;
            send_copies(*f, p.dir, p.packet);
            // The datagram held back goes right behind the one that overtook it.
            if (f->holding[p.dir]) {
                send_copies(*f, p.dir, f->held[p.dir]);
                f->holding[p.dir] = false;
                ++counts_[p.dir].reordered;
            }
        }
        for (auto& f : flows_) {
            for (int d = UP; d <= DOWN; ++d) {
                if (!f->holding[d] || f->held_until[d] > now) continue;
                send_copies(*f, static_cast<Direction>(d), f->held[d]);
                f->holding[d] = false;
                ++counts_[d].hold_expired;
            }
        }
    }

    Options opt_;
    FaultPlan plans_[2];
    int listen_fd_ = -1;
    std::vector<std::unique_ptr<Flow>> flows_;
    uint64_t next_id_ = 0;
    // Datagrams waiting for their time, in order of it (ties in arrival order).
    std::multimap<int64_t, Pending> pending_;
    Counts counts_[2];
    uint64_t total_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    bool help = false;
    bool version = false;
    std::string err = parse_options(argc, argv, opt, help, version);
    if (help) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    if (version) {
        std::printf("relay (%s) %s\n", UDP_UPLOAD_PACKAGE, UDP_UPLOAD_VERSION);
        return 0;
    }
    if (!err.empty()) {
        std::fprintf(stderr, "relay: %s\n", err.c_str());
        return 2;
    }
    if (!opt.seed_given)
        opt.seed =
            static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());

    // Signals are read from a descriptor, so a stop request cannot slip in
    // between a check and the wait.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    int signal_fd = signalfd(-1, &stop, SFD_CLOEXEC);
    if (signal_fd < 0) {
        std::fprintf(stderr, "relay: signalfd: %s\n", std::strerror(errno));
        return 1;
    }

    // The default timer slack (50 us) would stretch every sub-millisecond
    // delay by about that much.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

    Relay relay(opt);
    err = relay.open();
    if (!err.empty()) {
        std::fprintf(stderr, "relay: %s\n", err.c_str());
        return 1;
    }
    std::fprintf(stderr, "relay: up %s\nrelay: down %s\n",
                 relay::format_fault_rules(opt.faults[UP]).c_str(),
                 relay::format_fault_rules(opt.faults[DOWN]).c_str());
    std::fprintf(stderr, "relay listening on %s, forwarding to %s, seed %llu\n",
                 format_peer(opt.listen).c_str(), format_peer(opt.target).c_str(),
                 static_cast<unsigned long long>(opt.seed));
    std::string why = relay.run(signal_fd);
    relay.abandon_pending();
    relay.print_counts("relay: ");
    std::fprintf(stderr, "relay: stopped (%s), %zu clients seen\n", why.c_str(),
                 relay.flows_seen());
    close(signal_fd);
    return 0;
}
