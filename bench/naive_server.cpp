// naive_server: the plain single-loop receiver that the real one is
// measured against.
//
// One UDP socket and one loop, one blocking system call per step:
// recvfrom, pwrite, sendto. It speaks the upload's records and stores each
// machine's file at DIR/HOST/NAME, as the receiver stores a completed one,
// but it keeps no partials, never flushes, never compares and answers every
// request with 0 (a fresh upload), so its figures are what a receiver costs
// with nothing of its own but the wire.
//
//   naive_server [--port N] [--bind ADDR] [--dir DIR] [--rcvbuf BYTES]
//
// Defaults: 9000, 127.0.0.1, ./uploads, the system's receive buffer;
// --rcvbuf asks for BYTES with SO_RCVBUF (which the system caps at
// net.core.rmem_max and doubles), so that a comparison with a receiver
// that grew its buffer measures the loops, not the buffers. Once ready it prints
// "naive_server: listening on ADDR:PORT, storing in DIR" on standard error;
// it runs until SIGINT or SIGTERM (exit 0). A datagram it cannot serve (a
// name that is no single file name, an offset or length outside the file)
// is answered with offset -1; one of any other length than a DataMessage is
// dropped.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "bench/cli.h"
#include "protocol/messages.h"
#include "version/version.h"

namespace {

[[noreturn]] void die(const char* what) { bench::die("naive_server", what); }

[[noreturn]] void usage() {
    bench::usage_exit(
        "usage: naive_server [--port N] [--bind ADDR] [--dir DIR] [--rcvbuf BYTES]\n"
        "       naive_server --version\n");
}

volatile std::sig_atomic_t stopping = 0;

void on_signal(int) { stopping = 1; }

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
        else
            usage();
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, bind_text, &addr.sin_addr) != 1) {
        std::fprintf(stderr, "naive_server: --bind: '%s' is not an IPv4 address\n", bind_text);
        return 2;
    }

    // A room of machines uploading at once holds a file each.
    rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    // No SA_RESTART: the signal ends the blocking recvfrom.
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) die("socket");
    if (rcvbuf > 0 && setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf) != 0)
        die("setsockopt");
    if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind");
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) die(dir.c_str());
    std::fprintf(stderr, "naive_server: listening on %s:%d, storing in %s\n", bind_text, port,
                 dir.c_str());

    // The open file of every upload under way, by DIR/HOST/NAME.
    std::map<std::string, int> open_files;
    static DataMessage m;
    static AckMessage ack;
    while (!stopping) {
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
    return 0;
}
