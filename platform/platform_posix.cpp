// The platform layer on POSIX systems: BSD sockets behaving, and reporting,
// as Windows Sockets do for the client.
#include "platform/platform.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

bool socket_library_start() { return true; }
void socket_library_stop() {}

Socket udp_socket() { return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

bool connect_ipv4(Socket sock, const char* ip, uint16_t port) {
    sockaddr_in serveraddr;
    std::memset(&serveraddr, 0, sizeof serveraddr);
    serveraddr.sin_family = AF_INET;
    serveraddr.sin_port = htons(port);
    // Like inet_addr, an address that does not parse becomes 255.255.255.255
    // and connect reports the failure.
    if (inet_pton(AF_INET, ip, &serveraddr.sin_addr) != 1) serveraddr.sin_addr.s_addr = INADDR_NONE;
    return connect(sock, reinterpret_cast<sockaddr*>(&serveraddr), sizeof serveraddr) == 0;
}

bool set_receive_timeout(Socket sock, int ms) {
    timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

int send_datagram(Socket sock, const void* buf, int len) {
    deliver_output();
    ssize_t sent = send(sock, buf, static_cast<size_t>(len), 0);
    return sent < 0 ? SOCK_FAILED : static_cast<int>(sent);
}

namespace {

// How long a receive polls before it sleeps. A reply on loopback or a fast
// link comes within a few microseconds, sooner than the system can put the
// thread to sleep and wake it again; a receive that catches it while polling
// saves that wake-up on every round trip. The bound keeps what a slow peer
// costs to this much processor time per receive, and adds no more than this
// to the receive time-out.
constexpr int64_t POLL_NS = POLL_US * 1000;

int64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }

// One receive that does not wait, tried until a datagram or an error comes
// or POLL_NS has passed; then fails with EAGAIN.
ssize_t poll_datagram(Socket sock, void* buf, size_t cap) {
    int64_t until = monotonic_ns() + POLL_NS;
    for (;;) {
        ssize_t got = recv(sock, buf, cap, MSG_TRUNC | MSG_DONTWAIT);
        if (got >= 0 || !would_block()) return got;
        // A peer that shares this processor must get to run and answer.
        sched_yield();
        if (monotonic_ns() >= until) {
            errno = EAGAIN;
            return -1;
        }
    }
}

// The receive's result as the callers see it: MSG_TRUNC made recv return
// the datagram's real length, so a reply longer than the record is caught
// instead of silently cut; a wait that ran out is the time-out error.
int finish_receive(ssize_t got, int cap) {
    if (got < 0) {
        if (would_block()) errno = ETIMEDOUT;
        return SOCK_FAILED;
    }
    if (got > cap) {
        errno = EMSGSIZE;
        return SOCK_FAILED;
    }
    return static_cast<int>(got);
}

}  // namespace

int receive_datagram(Socket sock, void* buf, int cap) {
    ssize_t got = poll_datagram(sock, buf, static_cast<size_t>(cap));
    // SO_RCVTIMEO expiry shows as EAGAIN.
    if (got < 0 && would_block()) got = recv(sock, buf, static_cast<size_t>(cap), MSG_TRUNC);
    return finish_receive(got, cap);
}

int receive_datagram_until(Socket sock, void* buf, int cap, TimeStamp deadline, bool poll_first) {
    ssize_t got = -1;
    bool looked = poll_first;
    if (poll_first) {
        got = poll_datagram(sock, buf, static_cast<size_t>(cap));
    } else {
        errno = EAGAIN;  // straight to the wait: one call fewer per reply
    }
    while (got < 0 && would_block()) {
        int64_t left = elapsed_ms(now(), deadline);
        if (left <= 0) {
            // A deadline already past still gets one look at the socket.
            if (!looked) got = recv(sock, buf, static_cast<size_t>(cap), MSG_TRUNC | MSG_DONTWAIT);
            break;
        }
        pollfd p{sock, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return SOCK_FAILED;
        // Also after poll ran out: the last look at the socket.
        got = recv(sock, buf, static_cast<size_t>(cap), MSG_TRUNC | MSG_DONTWAIT);
        looked = true;
    }
    return finish_receive(got, cap);
}

void close_socket(Socket sock) { close(sock); }

int last_socket_error() { return errno; }
bool is_timeout(int code) { return code == ETIMEDOUT; }
bool is_refused(int code) { return code == ECONNREFUSED; }
bool is_too_long(int code) { return code == EMSGSIZE; }

ErrorText::ErrorText(int code) : text_(own_) {
    // The client runs in one thread, so strerror's static buffer is safe.
    const char* s = std::strerror(code);
    if (s == nullptr || *s == '\0') {
        std::snprintf(own_, sizeof own_, "socket error %d", code);
    } else {
        std::snprintf(own_, sizeof own_, "%s", s);
    }
}

void ErrorText::release() {}

void write_text(FILE* stream, const char* text, int len, Text) {
    std::fwrite(text, 1, static_cast<size_t>(len), stream);
    // On a terminal the C library writes each line as it ends, and then
    // holds nothing to deliver.
    note_buffered(stream);
}

bool message_box_visible() { return false; }

void show_message_box(const char* title, const char* text) {
    print(stderr, "[%s] ", title);
    write_text(stderr, text, line_length(text), Text::system);
    print(stderr, "\n");
}

void copy_name(char* field, int cap, const char* name) {
    std::snprintf(field, static_cast<size_t>(cap), "%s", name);
}

int64_t measure_file(FILE* fp) {
    struct stat st;
    if (fstat(fileno(fp), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    if (fseeko(fp, 0, SEEK_END) != 0) return -1;
    off_t size = ftello(fp);
    rewind(fp);
    return static_cast<int64_t>(size);
}

int64_t now_us() { return monotonic_ns() / 1000; }

TimeStamp now() { return stamp_at_us(now_us()); }

}  // namespace platform
