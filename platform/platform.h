// The few operating-system services the client needs, behind one interface.
//
// On Windows these are Windows Sockets, FormatMessageA/LocalFree, MessageBoxA
// and the run-time library. Elsewhere they are built from POSIX sockets so
// that the client behaves, and reports, as it does on Windows: a receive that
// outlives its time-out fails with the time-out error, a reply longer than
// the buffer fails with the "message too long" error instead of being cut
// silently. Callers never test the platform themselves.
#ifndef PLATFORM_PLATFORM_H
#define PLATFORM_PLATFORM_H

#include <cstdint>
#include <cstdio>

#ifdef _WIN32
#include <winsock2.h>
#endif

namespace platform {

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket INVALID_SOCK = INVALID_SOCKET;
#else
using Socket = int;
constexpr Socket INVALID_SOCK = -1;
#endif

// Returned by send_datagram and receive_datagram on failure.
constexpr int SOCK_FAILED = -1;

// Starts the socket library (Windows Sockets 2.2); false if it cannot start.
bool socket_library_start();
// Stops it again.
void socket_library_stop();

// A UDP socket over IPv4, or INVALID_SOCK (last_socket_error() says why).
Socket udp_socket();
// Fixes the peer of `sock` to ip:port, so that sends need no address and only
// that peer's datagrams are received. `ip` is dotted decimal. False on failure.
bool connect_ipv4(Socket sock, const char* ip, uint16_t port);
// Makes every later receive on `sock` fail with the time-out error when no
// datagram arrives within `ms` milliseconds. False on failure.
bool set_receive_timeout(Socket sock, int ms);
// Sends `len` bytes as one datagram; returns bytes sent or SOCK_FAILED.
int send_datagram(Socket sock, const void* buf, int len);
// Receives one datagram into buf; returns its length or SOCK_FAILED. A
// datagram longer than `cap` is a failure (message too long), a receive that
// times out fails with the time-out error. On POSIX systems the receive
// polls for up to 50 microseconds before it sleeps, so the time-out runs
// from the end of that poll.
int receive_datagram(Socket sock, void* buf, int cap);
void close_socket(Socket sock);

// The calling thread's last socket error, and whether it is the time-out.
int last_socket_error();
bool is_timeout(int code);
// Makes the time-out the last socket error, for waits the caller ends itself.
void set_timeout_error();

// The system's text for a socket error code. On Windows the system allocates
// it; release() hands it back. Where the system has no text, a fallback
// naming the code is used.
class ErrorText {
public:
    explicit ErrorText(int code);
    ~ErrorText() { release(); }
    ErrorText(const ErrorText&) = delete;
    ErrorText& operator=(const ErrorText&) = delete;
    const char* c_str() const { return text_; }
    void release();

private:
#ifdef _WIN32
    char* system_ = nullptr;  // owned by the system, or null
#endif
    const char* text_;
    char own_[256];
};

// Length of `text` without the line end that system texts may carry, so
// that a caller can end every line the same way on every system.
int line_length(const char* text);

// Shows a fatal error: a message box titled `title` on Windows, the line
// "[title] text" on standard error elsewhere. Returns when dismissed.
void show_fatal(const char* title, const char* text);

// Copies `name` into a name field of `cap` bytes, NUL-terminated.
void copy_name(char* field, int cap, const char* name);

// Size of an open file measured with a 64-bit position, then rewinds it;
// -1 when it cannot be measured.
int64_t measure_file(FILE* fp);

// A time stamp: whole seconds and milliseconds, from a clock that never steps
// backwards, so elapsed times cannot be negative or jump with the wall clock.
struct TimeStamp {
    int64_t seconds;
    uint16_t millis;
};
TimeStamp now();

}  // namespace platform

#endif  // PLATFORM_PLATFORM_H
