// lockstep: the ceiling of a stop-and-wait upload on this machine.
//
// Two processes exchange the upload's own records over loopback, one
// 4364-byte DataMessage answered by one 264-byte AckMessage per 4096 bytes,
// and do nothing else. In the file mode the sending side also reads 4096
// bytes per round trip from a file with read(2), and the answering side
// writes them at their offset with pwrite(2) and flushes the file before it
// answers the last chunk, as a receiver must. Both are the plain way to
// build each side: one blocking system call per step.
//
//   lockstep pingpong BYTES [--port N] [--spin-us N]
//   lockstep fileio IN OUT  [--port N] [--spin-us N]
//
// --spin-us polls the socket for up to that many microseconds before each
// blocking receive, on both sides: the ceiling of a design that saves the
// two wake-ups of every round trip.
// Prints one line: mode, bytes, round trips, seconds, MiB/s.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/cli.h"
#include "protocol/messages.h"
#include "version/version.h"

namespace {

[[noreturn]] void die(const char* what) { bench::die("lockstep", what); }

[[noreturn]] void usage() {
    bench::usage_exit(
        "usage: lockstep pingpong BYTES [--port N] [--spin-us N]\n"
        "       lockstep fileio IN OUT [--port N] [--spin-us N]\n"
        "       lockstep --version\n");
}

using bench::now_ns;

// One receive: polls for up to spin_ns first, then blocks. The poll yields
// between tries, so that a peer on the same processor still gets to run.
ssize_t receive(int sock, void* buf, size_t cap, sockaddr_in* from, int64_t spin_ns) {
    socklen_t fromlen = sizeof(sockaddr_in);
    sockaddr* addr = reinterpret_cast<sockaddr*>(from);
    socklen_t* lenp = from != nullptr ? &fromlen : nullptr;
    if (spin_ns > 0) {
        int64_t until = now_ns() + spin_ns;
        do {
            ssize_t got = recvfrom(sock, buf, cap, MSG_DONTWAIT, addr, lenp);
            if (got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return got;
            sched_yield();
        } while (now_ns() < until);
    }
    return recvfrom(sock, buf, cap, 0, addr, lenp);
}

// The answering side: bound before the fork, so the sender never races it.
[[noreturn]] void serve(int sock, int out_fd, int64_t spin_ns) {
    static DataMessage m;
    static AckMessage ack;
    for (;;) {
        sockaddr_in peer;
        ssize_t got = receive(sock, &m, sizeof m, &peer, spin_ns);
        if (got < 0) die("recvfrom");
        if (got != DATA_MESSAGE_SIZE) continue;
        if (m.dataLen > 0 && out_fd >= 0) {
            ssize_t put = pwrite(out_fd, m.data, static_cast<size_t>(m.dataLen), m.offset);
            if (put != m.dataLen) die("pwrite");
            if (m.offset + m.dataLen == m.fileSize && fsync(out_fd) != 0) die("fsync");
        }
        std::memcpy(&ack, &m, sizeof ack);
        ack.offset = m.offset + m.dataLen;
        if (sendto(sock, &ack, sizeof ack, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer) < 0)
            die("sendto");
        // dataLen 0 after the data ends the run.
        if (m.dataLen == 0 && m.offset != 0) _exit(0);
    }
}

int64_t parse_count(const char* s, int64_t lo, int64_t hi) {
    return bench::parse_count(s, lo, hi, usage);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("lockstep (%s) %s\n", UDP_UPLOAD_PACKAGE, UDP_UPLOAD_VERSION);
        return 0;
    }
    if (argc < 3) usage();
    bool fileio = std::strcmp(argv[1], "fileio") == 0;
    if (!fileio && std::strcmp(argv[1], "pingpong") != 0) usage();
    int next = 2;
    int64_t bytes = 0;
    const char* in_path = nullptr;
    const char* out_path = nullptr;
    if (fileio) {
        if (argc < 4) usage();
        in_path = argv[2];
        out_path = argv[3];
        next = 4;
    } else {
        bytes = parse_count(argv[2], 0, INT64_MAX);
        next = 3;
    }
    int port = 9001;
    int64_t spin_ns = 0;
    for (; next < argc; next += 2) {
        if (next + 1 >= argc) usage();
        if (std::strcmp(argv[next], "--port") == 0) {
            port = static_cast<int>(parse_count(argv[next + 1], 1, 65535));
        } else if (std::strcmp(argv[next], "--spin-us") == 0) {
            spin_ns = parse_count(argv[next + 1], 0, INT64_MAX / 1000) * 1000;
        } else {
            usage();
        }
    }

    int in_fd = -1;
    int out_fd = -1;
    if (fileio) {
        in_fd = open(in_path, O_RDONLY | O_CLOEXEC);
        if (in_fd < 0) die(in_path);
        struct stat st;
        if (fstat(in_fd, &st) != 0) die("fstat");
        bytes = st.st_size;
        out_fd = open(out_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out_fd < 0) die(out_path);
    }
    // The empty run would have no end marker apart from the first chunk.
    if (bytes == 0) usage();
    if (bytes > INT32_MAX) {
        std::fprintf(stderr, "lockstep: %lld bytes do not fit the records\n",
                     static_cast<long long>(bytes));
        return 2;
    }

    sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    int server = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (server < 0) die("socket");
    if (bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind");
    pid_t child = fork();
    if (child < 0) die("fork");
    if (child == 0) serve(server, out_fd, spin_ns);
    close(server);
    if (out_fd >= 0) close(out_fd);

    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) die("socket");
    // Nothing is lost on loopback; a time-out means the other side died.
    timeval tv{5, 0};
    if (setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) die("setsockopt");
    if (connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect");

    static DataMessage m;
    static AckMessage ack;
    std::snprintf(m.fileName, sizeof m.fileName, "%s", "lockstep");
    m.fileSize = static_cast<int32_t>(bytes);
    int64_t trips = 0;
    int64_t started = now_ns();
    for (int64_t offset = 0;;) {
        int32_t count;
        if (fileio) {
            ssize_t got = read(in_fd, m.data, CHUNK_SIZE);
            if (got < 0) die("read");
            count = static_cast<int32_t>(got);
        } else {
            count = static_cast<int32_t>(bytes - offset < CHUNK_SIZE ? bytes - offset : CHUNK_SIZE);
        }
        m.offset = static_cast<int32_t>(offset);
        m.dataLen = count;
        if (send(sock, &m, sizeof m, 0) != DATA_MESSAGE_SIZE) die("send");
        ssize_t got = receive(sock, &ack, sizeof ack, nullptr, spin_ns);
        if (got != ACK_MESSAGE_SIZE) die("recv");
        if (ack.offset != offset + count) {
            std::fprintf(stderr, "lockstep: answer %d to the chunk at %lld\n", ack.offset,
                         static_cast<long long>(offset));
            return 1;
        }
        if (count == 0) break;
        offset += count;
        ++trips;
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child) die("waitpid");
    double seconds = static_cast<double>(now_ns() - started) / 1e9;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "lockstep: the answering side failed\n");
        return 1;
    }
    std::printf("mode=%s bytes=%lld trips=%lld seconds=%.6f mibps=%.2f\n", argv[1],
                static_cast<long long>(bytes), static_cast<long long>(trips), seconds,
                static_cast<double>(bytes) / (1024.0 * 1024.0) / seconds);
    return 0;
}
