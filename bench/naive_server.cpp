// naive_server: the plain receiver that the real one is measured against.
//
// One loop a thread, one blocking system call per step: recvfrom, pwrite,
// sendto. It speaks the upload's records and stores each machine's file at
// DIR/HOST/NAME, as the receiver stores a completed one, but it keeps no
// partials, never flushes (its files stay in the page cache until the
// kernel writes them back, on whatever processor), never compares and
// answers every request with 0 (a fresh upload), so its figures are what
// a receiver costs with nothing of its own but the wire.
//
//   naive_server [--port N] [--bind ADDR] [--dir DIR] [--rcvbuf BYTES]
//                [--threads T]
//
// Defaults: 9000, 127.0.0.1, ./uploads, the system's receive buffer, one
// thread. --threads T runs T such loops, each on its own socket of the
// port: a SO_REUSEPORT group steered by source address as the receiver's
// is, so that one machine's datagrams always reach the same loop, which
// alone holds that machine's open files. --rcvbuf asks for BYTES with
// SO_RCVBUF for each socket (the system caps it at net.core.rmem_max and
// doubles it), so that a comparison with a receiver that grew its buffers
// measures the loops, not the buffers. Once ready it prints
// "naive_server: listening on ADDR:PORT, storing in DIR" on standard error
// (followed by ", T threads" when T is more than 1); it runs
// until SIGINT or SIGTERM (exit 0). A port the system cannot share between
// T sockets ends it (exit 1) rather than measure fewer loops. A datagram it
// cannot serve (a name that is no single file name, an offset or length
// outside the file) is answered with offset -1; one of any other length
// than a DataMessage is dropped.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/cli.h"
#include "protocol/messages.h"
#include "receiver/run/port_group.h"
#include "version/version.h"

namespace {

[[noreturn]] void die(const char* what) { bench::die("naive_server", what); }

[[noreturn]] void usage() {
    bench::usage_exit(
        "usage: naive_server [--port N] [--bind ADDR] [--dir DIR] [--rcvbuf BYTES]\n"
        "                    [--threads T]\n"
        "       naive_server --version\n");
}

// Set once SIGINT or SIGTERM has come; the loops look at it between
// datagrams.
std::atomic<bool> stopping{false};

// A name the folder can hold as one file: it ends inside its field and is
// no path.
bool plain_name(const DataMessage& m) {
    const void* nul = std::memchr(m.fileName, '\0', NAME_SIZE);
    if (nul == nullptr || m.fileName[0] == '\0') return false;
    if (std::strchr(m.fileName, '/') != nullptr) return false;
    return std::strcmp(m.fileName, ".") != 0 && std::strcmp(m.fileName, "..") != 0;
}

// The bounds a chunk must keep for pwrite to stay inside the file.
bool chunk_fits(const DataMessage& m) {
    if (m.fileSize < 0 || m.offset < 0) return false;
    if (m.dataLen == 0) return m.offset == 0;
    return m.dataLen > 0 && m.dataLen <= CHUNK_SIZE && m.offset <= m.fileSize - m.dataLen;
}

// One loop on its own socket, until `stopping`: the machines the port
// steers to this socket, and the open file of each of their uploads under
// way, by DIR/HOST/NAME.
void serve(int sock, const std::string& dir) {
    std::map<std::string, int> open_files;
    DataMessage m;
    AckMessage ack;
    while (!stopping.load(std::memory_order_relaxed)) {
        sockaddr_in peer;
        socklen_t peer_len = sizeof peer;
        ssize_t got =
            recvfrom(sock, &m, sizeof m, 0, reinterpret_cast<sockaddr*>(&peer), &peer_len);
        if (got < 0) {
            if (errno == EINTR) continue;
            die("recvfrom");
        }
        if (got != DATA_MESSAGE_SIZE) continue;
        std::memcpy(&ack, &m, sizeof ack);
        ack.offset = -1;
        if (plain_name(m) && chunk_fits(m)) {
            char host[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &peer.sin_addr, host, sizeof host);
            std::string folder = dir + "/" + host;
            std::string path = folder + "/" + m.fileName;
            auto it = open_files.find(path);
            // A request starts the file afresh; a chunk whose request this
            // server never saw (a restart) writes into what is there.
            int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (m.dataLen == 0 ? O_TRUNC : 0);
            if (it == open_files.end() || m.dataLen == 0) {
                if (it != open_files.end()) close(it->second);
                if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) die(folder.c_str());
                int fd = open(path.c_str(), flags, 0644);
                if (fd < 0) die(path.c_str());
                it = open_files.insert_or_assign(path, fd).first;
            }
            if (m.dataLen > 0 &&
                pwrite(it->second, m.data, static_cast<size_t>(m.dataLen), m.offset) != m.dataLen)
                die("pwrite");
            ack.offset = m.offset + m.dataLen;
            // The last chunk (or an empty file's request) gives the file
            // back, so that only uploads under way hold one.
            if (ack.offset == m.fileSize) {
                close(it->second);
                open_files.erase(it);
            }
        }
        // A reply that cannot leave is a reply lost on the way: the client
        // sends again.
        sendto(sock, &ack, sizeof ack, 0, reinterpret_cast<sockaddr*>(&peer), peer_len);
    }
    for (auto& entry : open_files) close(entry.second);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("naive_server (%s) %s\n", UDP_UPLOAD_PACKAGE, UDP_UPLOAD_VERSION);
        return 0;
    }
    int port = 9000;
    const char* bind_text = "127.0.0.1";
    std::string dir = "uploads";
    int rcvbuf = 0;
    int threads = 1;
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 >= argc) usage();
        if (std::strcmp(argv[i], "--port") == 0)
            port = static_cast<int>(bench::parse_count(argv[i + 1], 1, 65535, usage));
        else if (std::strcmp(argv[i], "--bind") == 0)
            bind_text = argv[i + 1];
        else if (std::strcmp(argv[i], "--dir") == 0)
            dir = argv[i + 1];
        else if (std::strcmp(argv[i], "--rcvbuf") == 0)
            rcvbuf = static_cast<int>(bench::parse_count(argv[i + 1], 1, INT32_MAX, usage));
        else if (std::strcmp(argv[i], "--threads") == 0)
            threads = static_cast<int>(bench::parse_count(argv[i + 1], 1, 1024, usage));
        else
            usage();
    }
    in_addr checked;
    if (inet_pton(AF_INET, bind_text, &checked) != 1) {
        std::fprintf(stderr, "naive_server: --bind: '%s' is not an IPv4 address\n", bind_text);
        return 2;
    }

    // A room of machines uploading at once holds a file each.
    rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    // The signals wait for the main thread alone (every loop inherits the
    // mask), which then wakes the loops out of their blocking recvfrom.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);

    std::vector<int> socks;
    std::string warning;
    std::string err;
    if (!receiver::open_port(bind_text, static_cast<uint16_t>(port), threads, socks, &warning,
                             &err)) {
        std::fprintf(stderr, "naive_server: %s\n", err.c_str());
        return 1;
    }
    if (static_cast<int>(socks.size()) != threads) {
        std::fprintf(stderr, "naive_server: %d threads: %s\n", threads, warning.c_str());
        return 1;
    }
    for (int sock : socks)
        if (rcvbuf > 0 && setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf) != 0)
            die("setsockopt");
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) die(dir.c_str());

    std::vector<std::thread> loops;
    for (int sock : socks) loops.emplace_back(serve, sock, dir);
    if (threads > 1)
        std::fprintf(stderr, "naive_server: listening on %s:%d, storing in %s, %d threads\n",
                     bind_text, port, dir.c_str(), threads);
    else
        std::fprintf(stderr, "naive_server: listening on %s:%d, storing in %s\n", bind_text, port,
                     dir.c_str());

    int sig = 0;
    while (sigwait(&ending, &sig) != 0) {
    }
    stopping = true;
    // Shutting a UDP socket's reading down ends a recvfrom blocked on it and
    // every later one (the call reports ENOTCONN on an unconnected socket,
    // but does it), so that no loop sleeps through the stop.
    for (int sock : socks) shutdown(sock, SHUT_RD);
    for (std::thread& loop : loops) loop.join();
    for (int sock : socks) close(sock);
    return 0;
}
