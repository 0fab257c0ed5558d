// loadgen: many lock-step uploads at once from one process, for measuring
// what the receiver serves together.
//
// Each upload has a socket (and so a source port) of its own and behaves as
// the upload client does: a request, then one chunk at a time, the next sent
// only once the reply to the last has come. The sockets are shared out among
// the threads, each serving its share over an epoll set of its own. The
// files' bytes are made up from their name and offset, so no source file is
// needed and every stored file can be checked afterwards against what was
// sent.
//
//   loadgen --uploads N --bytes B [--to ADDR] [--port P] [--dir DIR]
//           [--timeout-ms T] [--max-seconds S] [--prefix NAME]
//           [--hosts FIRST] [--threads K] [--poll 0|1] [--report-at B]
//
// The receiver listens on ADDR:P (default 127.0.0.1:9000). A chunk not
// answered within T ms (default 1000, as the client) is sent again, at most
// 20 times, after which its upload is given up; the whole run stops after S
// seconds (default 120). Unlike the client, an upload goes on after a
// port-unreachable (no receiver on the port for a moment, as while a
// virtual address moves to another host): it is counted, the first of the
// run says "loadgen: port unreachable, going on" on standard error, and
// the chunk is sent again in its time. With --hosts each upload's socket
// is bound to an address of its own before it connects, FIRST, the one
// after it and so on (loopback answers on all of 127/8; addresses ending in
// .0 or .255 are skipped), so that the receiver sees a room of machines;
// without it every upload comes from 127.0.0.1. With --dir, the receiver's storage folder,
// every completed upload is read back from DIR/ADDR/NAME and compared.
// K threads (default 1) share the uploads; with --poll 1 they poll epoll
// instead of sleeping in it, so that the load keeps up with a fast receiver
// at the cost of a processor each. With --report-at, the line "loadgen:
// after B bytes acknowledged" goes to standard error (flushed) once the
// chunks answered add up to B, for a test to act on a point of the run.
// Prints one line, also when some uploads failed:
//   uploads=N bytes=B seconds=S mibps=M resends=R checked=C first_done=F
//   done=D refused=X gave_up=G unfinished=U unreachable=P last_resends=L
// where F is when the first upload completed, in seconds from the start;
// M counts the completed uploads' bytes; X uploads were refused (a reply of
// -1), G given up after 20 unanswered sends, U still running at the time
// limit; P port-unreachables came back, all uploads together; L of the R
// resends were of the datagram that completes its upload (the last chunk;
// for an empty file, B 0, the request), whose reply the receiver sends
// only once the file is in place. Exits 0 only when every upload completed
// (and, with --dir, matched).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/cli.h"
#include "protocol/messages.h"
#include "version/version.h"

namespace {

constexpr int MAX_ATTEMPTS = 20;
constexpr int MAX_UPLOADS = 4096;
constexpr int MAX_THREADS = 64;

[[noreturn]] void die(const char* what) { bench::die("loadgen", what); }

[[noreturn]] void usage() {
    bench::usage_exit(
        "usage: loadgen --uploads N --bytes B [--to ADDR] [--port P] [--dir DIR]\n"
        "               [--timeout-ms T] [--max-seconds S] [--prefix NAME]\n"
        "               [--hosts FIRST] [--threads K] [--poll 0|1] [--report-at B]\n"
        "       loadgen --version\n"
        "The receiver is ADDR:P (default 127.0.0.1:9000). Unlike the client, an upload\n"
        "goes on after a port-unreachable: it is counted and the chunk sent again.\n");
}

using bench::now_ns;

int64_t parse_count(const char* s, int64_t lo, int64_t hi) {
    return bench::parse_count(s, lo, hi, usage);
}

// The byte image of upload `seed`: 8 bytes per position from splitmix64, so
// any chunk can be made again on its own.
void fill(uint64_t seed, int64_t offset, char* out, size_t len) {
    for (size_t i = 0; i < len; ++i) {
        int64_t pos = offset + static_cast<int64_t>(i);
        uint64_t z = seed * 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(pos / 8);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        out[i] = static_cast<char>(z >> (8 * (pos % 8)));
    }
}

// The same, a word at a time, for whole aligned chunks (the common case).
void fill_chunk(uint64_t seed, int64_t offset, char* out, size_t len) {
    if (offset % 8 != 0 || len % 8 != 0) {
        fill(seed, offset, out, len);
        return;
    }
    for (size_t w = 0; w < len / 8; ++w) {
        uint64_t z = seed * 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(offset / 8) + w;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        std::memcpy(out + 8 * w, &z, 8);
    }
}

enum class State { Running, Done, Refused, GaveUp };

struct Upload {
    int fd = -1;
    uint64_t seed = 0;
    std::string host;  // the source address, the receiver's folder for it
    DataMessage msg;   // the request, then the chunk in flight
    int64_t sent_at = 0;
    int attempts = 0;
    State state = State::Running;
    int64_t unreachable = 0;  // port-unreachables its socket was told of
};

// What every thread reads and none writes.
struct Run {
    int32_t size = 0;
    int64_t timeout_ns = 0;
    int64_t started = 0;
    int64_t deadline = 0;
    bool poll = false;
    int64_t report_at = 0;  // 0: no report
};

// Bytes of chunks answered so far, all threads together.
std::atomic<int64_t> acknowledged{0};

void count_acknowledged(const Run& run, int64_t bytes) {
    if (run.report_at == 0) return;
    int64_t before = acknowledged.fetch_add(bytes);
    if (before < run.report_at && before + bytes >= run.report_at) {
        std::fprintf(stderr, "loadgen: after %lld bytes acknowledged\n",
                     static_cast<long long>(run.report_at));
        std::fflush(stderr);
    }
}

// One thread's share of the uploads and what it counted.
struct Share {
    Upload* begin = nullptr;
    Upload* end = nullptr;
    int64_t resends = 0;
    int64_t last_resends = 0;  // of the resends, those of a completing datagram
    int64_t first_done = 0;    // 0 until one of its uploads completed
};

// Counts the failure of a call on u's connected socket if it was a
// port-unreachable come back for an earlier send: the kernel tells it once,
// to the next call, and the upload goes on.
void note_unreachable(Upload& u) {
    if (errno != ECONNREFUSED) return;
    ++u.unreachable;
    // Once a run, for one who waits to see it (a test that starts the
    // receiver only then).
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) {
        std::fprintf(stderr, "loadgen: port unreachable, going on\n");
        std::fflush(stderr);
    }
}

void send_current(Upload& u, int64_t now) {
    // A send that fails (a full buffer, a port-unreachable told now)
    // counts as an attempt lost on the way.
    if (send(u.fd, &u.msg, sizeof u.msg, 0) < 0) note_unreachable(u);
    u.sent_at = now;
    ++u.attempts;
}

// Whether `m` is the datagram whose reply ends an upload of `size` bytes:
// the last chunk, or the request of an empty file.
bool completes(const DataMessage& m, int32_t size) {
    return m.offset + m.dataLen == size && (m.dataLen != 0 || size == 0);
}

// Moves `u` on after the reply `ack`: true when it was the awaited one.
bool take_reply(Upload& u, const AckMessage& ack, const Run& run, int64_t now) {
    const int32_t size = run.size;
    if (!names_equal(ack.fileName, u.msg.fileName) || ack.fileSize != size) return false;
    int32_t want = u.msg.offset + u.msg.dataLen;
    if (ack.offset == -1) {
        // The receiver turned the upload away (full, short of space, or a
        // rule); the run counts it and goes on with the others.
        u.state = State::Refused;
        return true;
    }
    if (u.msg.dataLen == 0) {
        // The request: a fresh upload starts at 0; any other answer is the
        // receiver holding some of it already, which a checked run forbids.
        if (ack.offset != 0) {
            std::fprintf(stderr, "loadgen: %s: request answered with %d\n", u.msg.fileName,
                         ack.offset);
            std::exit(1);
        }
    } else if (ack.offset != want) {
        // A late answer to an earlier send of this chunk, or to the request.
        if (ack.offset >= 0 && ack.offset <= u.msg.offset) return false;
        std::fprintf(stderr, "loadgen: %s: chunk at %d answered with %d\n", u.msg.fileName,
                     u.msg.offset, ack.offset);
        std::exit(1);
    }
    if (u.msg.dataLen != 0) count_acknowledged(run, u.msg.dataLen);
    if (completes(u.msg, size)) {
        u.state = State::Done;
        return true;
    }
    int32_t next = u.msg.dataLen == 0 ? 0 : want;
    int32_t count = size - next < CHUNK_SIZE ? size - next : CHUNK_SIZE;
    u.msg.offset = next;
    u.msg.dataLen = count;
    fill_chunk(u.seed, next, u.msg.data, static_cast<size_t>(count));
    u.attempts = 0;
    send_current(u, now);
    return true;
}

// Drives the uploads of `share` until each has ended or the run's time is
// up.
void serve(const Run& run, Share& share) {
    int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) die("epoll_create1");
    int count = static_cast<int>(share.end - share.begin);
    for (int i = 0; i < count; ++i) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = static_cast<uint32_t>(i);
        if (epoll_ctl(ep, EPOLL_CTL_ADD, share.begin[i].fd, &ev) != 0) die("epoll_ctl");
    }
    for (Upload* u = share.begin; u != share.end; ++u) send_current(*u, run.started);
    int left = count;
    int64_t next_scan = run.started + run.timeout_ns / 4;
    std::vector<epoll_event> events(static_cast<size_t>(count));
    AckMessage ack;
    while (left > 0) {
        int64_t now = now_ns();
        if (now > run.deadline) break;
        int wait_ms = run.poll ? 0 : static_cast<int>((next_scan - now) / 1000000);
        int n = epoll_wait(ep, events.data(), count, wait_ms > 0 ? wait_ms : 0);
        if (n < 0 && errno != EINTR) die("epoll_wait");
        now = now_ns();
        for (int k = 0; k < n; ++k) {
            Upload& u = share.begin[events[static_cast<size_t>(k)].data.u32];
            for (;;) {
                ssize_t got = recv(u.fd, &ack, sizeof ack, MSG_TRUNC);
                if (got < 0) {
                    note_unreachable(u);
                    break;
                }
                if (got != ACK_MESSAGE_SIZE || u.state != State::Running) continue;
                if (take_reply(u, ack, run, now) && u.state != State::Running) {
                    --left;
                    if (u.state == State::Done && share.first_done == 0) share.first_done = now;
                }
            }
        }
        if (now >= next_scan) {
            for (Upload* u = share.begin; u != share.end; ++u) {
                if (u->state != State::Running || now - u->sent_at < run.timeout_ns) continue;
                if (u->attempts >= MAX_ATTEMPTS) {
                    std::fprintf(stderr,
                                 "loadgen: %s from %s: %d sends of the chunk at %d unanswered\n",
                                 u->msg.fileName, u->host.c_str(), u->attempts, u->msg.offset);
                    u->state = State::GaveUp;
                    --left;
                    continue;
                }
                send_current(*u, now);
                ++share.resends;
                if (completes(u->msg, run.size)) ++share.last_resends;
            }
            next_scan = now + run.timeout_ns / 4;
        }
    }
    close(ep);
}

bool check_file(const std::string& path, uint64_t seed, int64_t size) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "loadgen: %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    static char got[1 << 20];
    static char want[1 << 20];
    int64_t at = 0;
    bool same = true;
    for (;;) {
        ssize_t n = read(fd, got, sizeof got);
        if (n < 0) die("read");
        if (n == 0) break;
        fill_chunk(seed, at, want, static_cast<size_t>(n));
        if (std::memcmp(got, want, static_cast<size_t>(n)) != 0) same = false;
        at += n;
    }
    close(fd);
    if (at != size) same = false;
    if (!same) std::fprintf(stderr, "loadgen: %s differs from what was sent\n", path.c_str());
    return same;
}

// The source address after `a` (host order): a last byte of 0 or 255 looks
// like a network or broadcast address to anyone reading the logs.
uint32_t next_host(uint32_t a) {
    do ++a;
    while ((a & 0xff) == 0 || (a & 0xff) == 0xff);
    return a;
}

}  // namespace

int main(int argc, char** argv) {
    int uploads = 0;
    int64_t bytes = -1;
    int port = 9000;
    const char* dir = nullptr;
    int64_t timeout_ns = 1000 * 1000000LL;
    int64_t max_ns = 120 * 1000000000LL;
    std::string prefix = "load";
    const char* first_host = nullptr;
    const char* target = "127.0.0.1";
    int threads = 1;
    bool poll = false;
    int64_t report_at = 0;
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("loadgen (%s) %s\n", UDP_UPLOAD_PACKAGE, UDP_UPLOAD_VERSION);
        return 0;
    }
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 >= argc) usage();
        const char* a = argv[i];
        const char* v = argv[i + 1];
        if (std::strcmp(a, "--uploads") == 0)
            uploads = static_cast<int>(parse_count(v, 1, MAX_UPLOADS));
        else if (std::strcmp(a, "--bytes") == 0)
            bytes = parse_count(v, 0, INT32_MAX);
        else if (std::strcmp(a, "--to") == 0)
            target = v;
        else if (std::strcmp(a, "--port") == 0)
            port = static_cast<int>(parse_count(v, 1, 65535));
        else if (std::strcmp(a, "--dir") == 0)
            dir = v;
        else if (std::strcmp(a, "--timeout-ms") == 0)
            timeout_ns = parse_count(v, 1, 60000) * 1000000;
        else if (std::strcmp(a, "--max-seconds") == 0)
            max_ns = parse_count(v, 1, 3600) * 1000000000;
        else if (std::strcmp(a, "--prefix") == 0)
            prefix = v;
        else if (std::strcmp(a, "--hosts") == 0)
            first_host = v;
        else if (std::strcmp(a, "--threads") == 0)
            threads = static_cast<int>(parse_count(v, 1, MAX_THREADS));
        else if (std::strcmp(a, "--poll") == 0)
            poll = parse_count(v, 0, 1) == 1;
        else if (std::strcmp(a, "--report-at") == 0)
            report_at = parse_count(v, 1, INT64_MAX);
        else
            usage();
    }
    if (uploads == 0 || bytes < 0) usage();
    threads = std::min(threads, uploads);

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, target, &to.sin_addr) != 1) {
        std::fprintf(stderr, "loadgen: --to: '%s' is not an IPv4 address\n", target);
        return 2;
    }
    in_addr host{};
    if (first_host != nullptr && inet_pton(AF_INET, first_host, &host) != 1) {
        std::fprintf(stderr, "loadgen: --hosts: '%s' is not an IPv4 address\n", first_host);
        return 2;
    }
    uint32_t next = ntohl(host.s_addr);

    std::vector<Upload> all(static_cast<size_t>(uploads));
    for (int i = 0; i < uploads; ++i) {
        Upload& u = all[static_cast<size_t>(i)];
        u.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (u.fd < 0) die("socket");
        if (first_host != nullptr) {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            from.sin_addr.s_addr = htonl(next);
            if (bind(u.fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) die("bind");
            next = next_host(next);
        }
        if (connect(u.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) die("connect");
        sockaddr_in self{};
        socklen_t len = sizeof self;
        if (getsockname(u.fd, reinterpret_cast<sockaddr*>(&self), &len) != 0) die("getsockname");
        char text[INET_ADDRSTRLEN];
        u.host = inet_ntop(AF_INET, &self.sin_addr, text, sizeof text);
        u.seed = static_cast<uint64_t>(i) + 1;
        std::memset(&u.msg, 0, sizeof u.msg);
        std::snprintf(u.msg.fileName, sizeof u.msg.fileName, "%s-%04d.bin", prefix.c_str(), i);
        u.msg.fileSize = static_cast<int32_t>(bytes);
    }

    Run run;
    run.size = static_cast<int32_t>(bytes);
    run.timeout_ns = timeout_ns;
    run.poll = poll;
    run.report_at = report_at;
    run.started = now_ns();
    run.deadline = run.started + max_ns;
    std::vector<Share> shares(static_cast<size_t>(threads));
    for (int t = 0; t < threads; ++t) {
        Share& s = shares[static_cast<size_t>(t)];
        s.begin = all.data() + static_cast<size_t>(uploads) * t / threads;
        s.end = all.data() + static_cast<size_t>(uploads) * (t + 1) / threads;
    }
    std::vector<std::thread> workers;
    for (size_t t = 1; t < shares.size(); ++t)
        workers.emplace_back(serve, std::cref(run), std::ref(shares[t]));
    serve(run, shares[0]);
    for (std::thread& w : workers) w.join();
    double seconds = static_cast<double>(now_ns() - run.started) / 1e9;
    for (Upload& u : all) close(u.fd);

    int64_t resends = 0;
    int64_t last_resends = 0;
    int64_t unreachable = 0;
    for (const Upload& u : all) unreachable += u.unreachable;
    int64_t first_done = 0;
    for (const Share& s : shares) {
        resends += s.resends;
        last_resends += s.last_resends;
        if (s.first_done != 0 && (first_done == 0 || s.first_done < first_done))
            first_done = s.first_done;
    }
    int done = 0, refused = 0, gave_up = 0, unfinished = 0;
    int checked = 0;
    bool all_same = true;
    for (Upload& u : all) {
        switch (u.state) {
        case State::Done: ++done; break;
        case State::Refused: ++refused; break;
        case State::GaveUp: ++gave_up; break;
        case State::Running: ++unfinished; break;
        }
        if (dir == nullptr || u.state != State::Done) continue;
        if (check_file(std::string(dir) + "/" + u.host + "/" + u.msg.fileName, u.seed, bytes))
            ++checked;
        else
            all_same = false;
    }
    if (unfinished > 0)
        std::fprintf(stderr, "loadgen: %d uploads unfinished after the time limit\n", unfinished);
    double total = static_cast<double>(bytes) * done;
    double first = first_done == 0 ? 0.0 : static_cast<double>(first_done - run.started) / 1e9;
    std::printf(
        "uploads=%d bytes=%lld seconds=%.6f mibps=%.2f resends=%lld checked=%d "
        "first_done=%.6f done=%d refused=%d gave_up=%d unfinished=%d unreachable=%lld "
        "last_resends=%lld\n",
        uploads, static_cast<long long>(bytes), seconds, total / (1024.0 * 1024.0) / seconds,
        static_cast<long long>(resends), checked, first, done, refused, gave_up, unfinished,
        static_cast<long long>(unreachable), static_cast<long long>(last_resends));
    return all_same && done == uploads ? 0 : 1;
}
