// naive_client: the plain blocking upload that the uploader is measured
// against.
//
// Stop-and-wait in the simplest way: a request, then one chunk read with
// fread, one blocking sendto and one blocking recvfrom that gives up after
// a fixed second (SO_RCVTIMEO), the chunk sent again then, at most 20
// times. It speaks the upload's records, sends the file under its base
// name and starts where the request's reply says.
//
//   naive_client FILE [--host ADDR] [--port N]
//
// Defaults: 127.0.0.1, 9000. Prints one line, "naive_client: BYTES bytes
// in SECONDS s", and exits 0 once the last chunk is answered; 1 when the
// receiver refuses (a negative offset) or stops answering, 2 for a bad
// argument.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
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

constexpr int MAX_SENDS = 20;

[[noreturn]] void die(const char* what) { bench::die("naive_client", what); }

[[noreturn]] void usage() {
    bench::usage_exit(
        "usage: naive_client FILE [--host ADDR] [--port N]\n"
        "       naive_client --version\n");
}

// Sends `m` until the reply naming its file and the offset `want` (or a
// refusal) comes; replies to earlier sends are passed over. The offset of
// the reply.
int32_t exchange(int sock, const sockaddr_in& to, const DataMessage& m, int32_t want,
                 bool any_offset) {
    static AckMessage ack;
    for (int sends = 0; sends < MAX_SENDS; ++sends) {
        if (sendto(sock, &m, sizeof m, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) !=
            DATA_MESSAGE_SIZE)
            die("sendto");
        for (;;) {
            ssize_t got = recvfrom(sock, &ack, sizeof ack, 0, nullptr, nullptr);
            if (got < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                if (errno == EINTR) continue;
                die("recvfrom");
            }
            if (got != ACK_MESSAGE_SIZE || !names_equal(ack.fileName, m.fileName) ||
                ack.fileSize != m.fileSize)
                continue;
            if (ack.offset < 0 || any_offset || ack.offset == want) return ack.offset;
        }
    }
    std::fprintf(stderr, "naive_client: %d sends of the chunk at %d unanswered\n", MAX_SENDS,
                 m.offset);
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("naive_client (%s) %s\n", UDP_UPLOAD_PACKAGE, UDP_UPLOAD_VERSION);
        return 0;
    }
    if (argc < 2 || argv[1][0] == '-') usage();
    const char* path = argv[1];
    const char* host = "127.0.0.1";
    int port = 9000;
    for (int i = 2; i < argc; i += 2) {
        if (i + 1 >= argc) usage();
        if (std::strcmp(argv[i], "--host") == 0)
            host = argv[i + 1];
        else if (std::strcmp(argv[i], "--port") == 0)
            port = static_cast<int>(bench::parse_count(argv[i + 1], 1, 65535, usage));
        else
            usage();
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host, &to.sin_addr) != 1) {
        std::fprintf(stderr, "naive_client: --host: '%s' is not an IPv4 address\n", host);
        return 2;
    }

    static DataMessage m;
    const char* base = std::strrchr(path, '/');
    base = base == nullptr ? path : base + 1;
    if (std::strlen(base) >= sizeof m.fileName) {
        std::fprintf(stderr, "naive_client: %s: name too long\n", path);
        return 2;
    }
    std::FILE* in = std::fopen(path, "rb");
    if (in == nullptr) die(path);
    if (std::fseek(in, 0, SEEK_END) != 0) die("fseek");
    long size = std::ftell(in);
    if (size < 0) die("ftell");
    if (size > INT32_MAX) {
        std::fprintf(stderr, "naive_client: %s: %ld bytes do not fit the records\n", path, size);
        return 2;
    }

    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) die("socket");
    timeval wait{1, 0};
    if (setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) die("setsockopt");

    std::snprintf(m.fileName, sizeof m.fileName, "%s", base);
    m.fileSize = static_cast<int32_t>(size);
    int64_t started = bench::now_ns();
    int32_t offset = exchange(sock, to, m, 0, true);
    if (offset < 0 || offset > m.fileSize) {
        std::fprintf(stderr, "naive_client: the request was answered with %d\n", offset);
        return 1;
    }
    if (std::fseek(in, offset, SEEK_SET) != 0) die("fseek");
    while (offset < m.fileSize) {
        size_t got = std::fread(m.data, 1, CHUNK_SIZE, in);
        if (got == 0) {
            std::fprintf(stderr, "naive_client: %s: short read at %d\n", path, offset);
            return 1;
        }
        m.offset = offset;
        m.dataLen = static_cast<int32_t>(got);
        int32_t want = offset + m.dataLen;
        if (exchange(sock, to, m, want, false) < 0) {
            std::fprintf(stderr, "naive_client: the chunk at %d was refused\n", offset);
            return 1;
        }
        offset = want;
    }
    std::fclose(in);
    close(sock);
    std::printf("naive_client: %ld bytes in %.6f s\n", size,
                static_cast<double>(bench::now_ns() - started) / 1e9);
    return 0;
}
