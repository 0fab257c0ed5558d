#include "platform/platform.h"

#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>
#endif

namespace platform {

int line_length(const char* text) {
    size_t len = std::strlen(text);
    while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r')) --len;
    return static_cast<int>(len);
}

#ifdef _WIN32

bool socket_library_start() {
    WSADATA wsa;
    return WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
}

void socket_library_stop() { WSACleanup(); }

Socket udp_socket() { return socket(AF_INET, SOCK_DGRAM, 0); }

bool connect_ipv4(Socket sock, const char* ip, uint16_t port) {
    sockaddr_in serveraddr;
    std::memset(&serveraddr, 0, sizeof serveraddr);
    serveraddr.sin_family = AF_INET;
    serveraddr.sin_port = htons(port);
    serveraddr.sin_addr.s_addr = inet_addr(ip);
    return connect(sock, reinterpret_cast<sockaddr*>(&serveraddr), sizeof serveraddr) != SOCKET_ERROR;
}

bool set_receive_timeout(Socket sock, int ms) {
    DWORD value = static_cast<DWORD>(ms);
    return setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&value),
                      sizeof value) != SOCKET_ERROR;
}

int send_datagram(Socket sock, const void* buf, int len) {
    int sent = send(sock, static_cast<const char*>(buf), len, 0);
    return sent == SOCKET_ERROR ? SOCK_FAILED : sent;
}

// Windows Sockets fails a datagram longer than the buffer with WSAEMSGSIZE
// by itself.
int receive_datagram(Socket sock, void* buf, int cap) {
    int got = recv(sock, static_cast<char*>(buf), cap, 0);
    return got == SOCKET_ERROR ? SOCK_FAILED : got;
}

void close_socket(Socket sock) { closesocket(sock); }

int last_socket_error() { return WSAGetLastError(); }
bool is_timeout(int code) { return code == WSAETIMEDOUT; }
void set_timeout_error() { WSASetLastError(WSAETIMEDOUT); }

ErrorText::ErrorText(int code) : text_(own_) {
    DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr,
                             static_cast<DWORD>(code), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                             reinterpret_cast<LPSTR>(&system_), 0, nullptr);
    if (n != 0 && system_ != nullptr) {
        text_ = system_;
    } else {
        system_ = nullptr;
        wsprintfA(own_, "Windows Sockets error %d", code);
    }
}

void ErrorText::release() {
    if (system_ != nullptr) {
        LocalFree(system_);
        system_ = nullptr;
        own_[0] = '\0';
        text_ = own_;
    }
}

void show_fatal(const char* title, const char* text) {
    MessageBoxA(nullptr, text, title, MB_ICONERROR | MB_OK);
}

void copy_name(char* field, int cap, const char* name) {
    (void)cap;  // the name setting holds at most 254 characters
    wsprintfA(field, "%s", name);
}

int64_t measure_file(FILE* fp) {
    if (_fseeki64(fp, 0, SEEK_END) != 0) return -1;
    int64_t size = _ftelli64(fp);
    rewind(fp);
    return size;
}

TimeStamp now() {
    LARGE_INTEGER freq, count;
    QueryPerformanceFrequency(&freq);
    QueryPerformanceCounter(&count);
    int64_t ms = static_cast<int64_t>(count.QuadPart / (freq.QuadPart / 1000));
    return TimeStamp{ms / 1000, static_cast<uint16_t>(ms % 1000)};
}

#else  // POSIX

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
constexpr int64_t POLL_NS = 50000;

int64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// One receive that does not wait, tried until a datagram or an error comes
// or POLL_NS has passed; then fails with EAGAIN.
ssize_t poll_datagram(Socket sock, void* buf, size_t cap) {
    int64_t until = monotonic_ns() + POLL_NS;
    for (;;) {
        ssize_t got = recv(sock, buf, cap, MSG_TRUNC | MSG_DONTWAIT);
        if (got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return got;
        // A peer that shares this processor must get to run and answer.
        sched_yield();
        if (monotonic_ns() >= until) {
            errno = EAGAIN;
            return -1;
        }
    }
}

}  // namespace

int receive_datagram(Socket sock, void* buf, int cap) {
    // MSG_TRUNC makes recv return the datagram's real length, so a reply
    // longer than the record is caught instead of silently cut.
    ssize_t got = poll_datagram(sock, buf, static_cast<size_t>(cap));
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        got = recv(sock, buf, static_cast<size_t>(cap), MSG_TRUNC);
    if (got < 0) {
        // SO_RCVTIMEO expiry shows as EAGAIN; report it as the time-out.
        if (errno == EAGAIN || errno == EWOULDBLOCK) errno = ETIMEDOUT;
        return SOCK_FAILED;
    }
    if (got > cap) {
        errno = EMSGSIZE;
        return SOCK_FAILED;
    }
    return static_cast<int>(got);
}

void close_socket(Socket sock) { close(sock); }

int last_socket_error() { return errno; }
bool is_timeout(int code) { return code == ETIMEDOUT; }
void set_timeout_error() { errno = ETIMEDOUT; }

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

void show_fatal(const char* title, const char* text) {
    std::fprintf(stderr, "[%s] %.*s\n", title, line_length(text), text);
}

void copy_name(char* field, int cap, const char* name) {
    std::snprintf(field, static_cast<size_t>(cap), "%s", name);
}

int64_t measure_file(FILE* fp) {
    if (fseeko(fp, 0, SEEK_END) != 0) return -1;
    off_t size = ftello(fp);
    rewind(fp);
    return static_cast<int64_t>(size);
}

TimeStamp now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return TimeStamp{static_cast<int64_t>(ts.tv_sec), static_cast<uint16_t>(ts.tv_nsec / 1000000)};
}

#endif

}  // namespace platform
