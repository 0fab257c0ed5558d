// flood: one machine asking for upload after upload and sending nothing
// more, for measuring what such a host costs the others.
//
//   flood [--from ADDR] [--port P] [--rate R] [--seconds S] [--count N]
//         [--size B] [--prefix NAME]
//
// From ADDR (default 127.0.0.99; loopback answers on all of 127/8) sends
// requests (dataLen 0, offset 0) for the new names NAME-0, NAME-1, ...
// (default "flood") of B bytes each (default 16 MiB) to the receiver on
// 127.0.0.1:P (default 9000), R a second (a token bucket; 0, the default,
// as fast as one sender goes), until N have gone (default 100000000), S
// seconds have passed (default 60) or SIGTERM or SIGINT comes. Replies are
// read and counted, never answered. Prints one line:
//   sent=N seconds=S rate=R replies=A refused=X
// where A counts every reply and X those of -1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/cli.h"
#include "protocol/messages.h"
#include "version/version.h"

namespace {

// Replies are read after this many sends when sending flat out, so that the
// flood's own socket never overflows (its drops would count as the
// receiver's in the namespace's figures).
constexpr int DRAIN_EVERY = 8;
// A paced flood may catch up at most this long a spell in one burst.
constexpr int64_t BURST_NS = 2 * 1000000;

volatile sig_atomic_t stop = 0;

void on_signal(int) { stop = 1; }

[[noreturn]] void die(const char* what) { bench::die("flood", what); }

[[noreturn]] void usage() {
    bench::usage_exit(
        "usage: flood [--from ADDR] [--port P] [--rate R] [--seconds S] [--count N]\n"
        "             [--size B] [--prefix NAME]\n"
        "       flood --version\n");
}

using bench::now_ns;

int64_t parse_count(const char* s, int64_t lo, int64_t hi) {
    return bench::parse_count(s, lo, hi, usage);
}

struct Counts {
    int64_t replies = 0;
    int64_t refused = 0;
};

void drain(int fd, Counts& counts) {
    AckMessage ack;
    for (;;) {
        ssize_t got = recv(fd, &ack, sizeof ack, MSG_DONTWAIT | MSG_TRUNC);
        if (got < 0) return;
        if (got != ACK_MESSAGE_SIZE) continue;
        ++counts.replies;
        if (ack.offset == -1) ++counts.refused;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const char* from_text = "127.0.0.99";
    int port = 9000;
    int64_t rate = 0;
    int64_t max_ns = 60 * 1000000000LL;
    int64_t count = 100000000;
    int64_t size = 16 << 20;
    const char* prefix = "flood";
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("flood (%s) %s\n", UDP_UPLOAD_PACKAGE, UDP_UPLOAD_VERSION);
        return 0;
    }
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 >= argc) usage();
        const char* a = argv[i];
        const char* v = argv[i + 1];
        if (std::strcmp(a, "--from") == 0)
            from_text = v;
        else if (std::strcmp(a, "--port") == 0)
            port = static_cast<int>(parse_count(v, 1, 65535));
        else if (std::strcmp(a, "--rate") == 0)
            rate = parse_count(v, 0, 10000000);
        else if (std::strcmp(a, "--seconds") == 0)
            max_ns = parse_count(v, 1, 3600) * 1000000000;
        else if (std::strcmp(a, "--count") == 0)
            count = parse_count(v, 1, 1000000000);
        else if (std::strcmp(a, "--size") == 0)
            size = parse_count(v, 0, INT32_MAX);
        else if (std::strcmp(a, "--prefix") == 0)
            prefix = v;
        else
            usage();
    }

    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (inet_pton(AF_INET, from_text, &from.sin_addr) != 1) {
        std::fprintf(stderr, "flood: --from: '%s' is not an IPv4 address\n", from_text);
        return 2;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket");
    // Room for the replies between two drains; beyond what rmem_max allows
    // only where the run may (a namespace of its own).
    int want = 4 << 20;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) die("bind");
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) die("connect");

    DataMessage m;
    std::memset(&m, 0, sizeof m);
    m.fileSize = static_cast<int32_t>(size);
    Counts counts;
    int64_t sent = 0;
    int64_t missed = 0;  // sends a paced flood that fell behind gave up
    const int64_t started = now_ns();
    int64_t now = started;
    while (!stop && sent < count && now - started < max_ns) {
        // The sends due by now at the rate, less those gone; a paced flood
        // that fell behind by more than a burst gives the rest up.
        int64_t due = count;
        if (rate > 0) {
            due = std::min(count, (now - started) * rate / 1000000000 + 1 - missed);
            int64_t burst = std::max<int64_t>(1, BURST_NS * rate / 1000000000);
            if (due - sent > burst) {
                missed += due - sent - burst;
                due = sent + burst;
            }
        }
        int64_t batch = rate > 0 ? due - sent : std::min<int64_t>(DRAIN_EVERY, count - sent);
        for (int64_t k = 0; k < batch; ++k) {
            std::memset(m.fileName, 0, sizeof m.fileName);
            std::snprintf(m.fileName, sizeof m.fileName, "%s-%lld", prefix,
                          static_cast<long long>(sent));
            // A datagram the receiver's full buffer drops is still sent.
            send(fd, &m, sizeof m, 0);
            ++sent;
        }
        drain(fd, counts);
        if (rate > 0) {
            // Sleep, awake for replies, until the next send is due.
            int64_t next_at = started + (sent + missed) * 1000000000 / rate;
            now = now_ns();
            if (next_at > now) {
                pollfd p{fd, POLLIN, 0};
                timespec wait{0, static_cast<long>(std::min<int64_t>(next_at - now, 999999999))};
                ppoll(&p, 1, &wait, nullptr);
                drain(fd, counts);
            }
        }
        now = now_ns();
    }
    double seconds = static_cast<double>(now_ns() - started) / 1e9;
    drain(fd, counts);
    close(fd);
    std::printf("sent=%lld seconds=%.3f rate=%.0f replies=%lld refused=%lld\n",
                static_cast<long long>(sent), seconds, static_cast<double>(sent) / seconds,
                static_cast<long long>(counts.replies), static_cast<long long>(counts.refused));
    return 0;
}
