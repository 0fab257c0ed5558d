// The few operating-system services the client needs, behind one interface.
//
// On Windows these are Windows Sockets, FormatMessageA/LocalFree, MessageBoxA,
// the console and the run-time library. Elsewhere they are built from POSIX sockets so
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

// A time stamp: whole seconds and milliseconds, from a clock that never steps
// backwards, so elapsed times cannot be negative or jump with the wall clock.
struct TimeStamp {
    int64_t seconds;
    uint16_t millis;
};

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
// The lines standard output holds (write_text) are handed to the system
// first: the program waits for an answer after every send, and a line must
// not wait with it.
int send_datagram(Socket sock, const void* buf, int len);
// Receives one datagram into buf; returns its length or SOCK_FAILED. A
// datagram longer than `cap` is a failure (message too long), a receive that
// outlives the socket's receive time-out fails with the time-out error. On
// POSIX systems the receive polls for up to 50 microseconds before it
// sleeps, so the time-out runs from the end of that poll.
int receive_datagram(Socket sock, void* buf, int cap);
// How long a receive may poll for a datagram before it sleeps, in
// microseconds (POSIX systems; on Windows a receive sleeps at once).
constexpr int64_t POLL_US = 50;
// As receive_datagram, but waits only until `deadline` (from now()), and
// then fails with the time-out error. A datagram that is already there when
// the deadline has passed is still taken: a thread that was kept from
// running must not mistake a reply for a loss. The deadline may be shorter
// than the socket's receive time-out, which stays as it is. Without
// `poll_first` the receive sleeps at once: a datagram not due within POLL_US
// would only burn the poll.
int receive_datagram_until(Socket sock, void* buf, int cap, TimeStamp deadline,
                           bool poll_first = true);
void close_socket(Socket sock);

// The calling thread's last socket error, and whether it is the time-out,
// the peer's port refusing the datagram (an ICMP "port unreachable" came
// back: nothing listens there), or a datagram longer than the buffer.
int last_socket_error();
bool is_timeout(int code);
bool is_refused(int code);
bool is_too_long(int code);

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
inline int line_length(const char* text) {
    int len = 0;
    while (text[len] != '\0') ++len;
    while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r')) --len;
    return len;
}

// Whose text a string is, which on Windows says its code page.
enum class Text {
    own,     // the program's: code page 949 on Windows, UTF-8 elsewhere
    system,  // the system's error texts: the ANSI code page on Windows
};

// The one way the client writes its lines: `len` bytes of `text` to
// `stream`. On a Windows console, where code page 949 is installed, the
// text is turned into UTF-16 and written with WriteConsoleW, so that every
// console shows it whatever its own code page; redirected (a file, a pipe)
// or without code page 949 the bytes are written as they are, through the
// run-time library (which makes "\n" a CR LF on Windows).
//
// Redirected, the run-time library would hold standard output in its
// buffer until the buffer fills or the program ends, and a log of a killed
// run would lose it all. What it holds is handed to the system before the
// program next sends a datagram (send_datagram, which is where it starts to
// wait) and when it ends, so a log keeps every line but those of the
// moment the process is killed: at most one write per datagram, and only
// after one that printed.
void write_text(FILE* stream, const char* text, int len, Text source = Text::own);

// Hands what the run-time library holds for standard output to the system,
// if write_text left anything there.
void deliver_output();
// Each system's write_text notes so that it left text for `stream` in the
// run-time library's buffer.
void note_buffered(FILE* stream);

#ifdef __MINGW_PRINTF_FORMAT
#define PLATFORM_PRINTF_FORMAT(f, a) __attribute__((format(__MINGW_PRINTF_FORMAT, f, a)))
#else
#define PLATFORM_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#endif

// Formats the program's own text as printf does and writes it with
// write_text. What passes PRINT_MAX - 1 bytes is cut: the program's lines
// are far shorter.
constexpr int PRINT_MAX = 1024;
void print(FILE* stream, const char* format, ...) PLATFORM_PRINTF_FORMAT(2, 3);

// Whether a message box would be seen: on Windows, whether the process's
// window station is visible (a service, or a task run without a logged-on
// user, has one that is not, and a box there waits for ever for a click
// nobody can give). Always false elsewhere.
bool message_box_visible();

// Shows a modal error box titled `title` and returns when it is dismissed
// (Windows); elsewhere writes "[title] text" on standard error.
void show_message_box(const char* title, const char* text);

// Copies `name` into a name field of `cap` bytes, NUL-terminated; a longer
// name is cut to fit.
void copy_name(char* field, int cap, const char* name);

// Size of an open file measured with a 64-bit position, then rewinds it;
// -1 when it cannot be measured, which includes anything but a regular file
// (a folder opens for reading on some systems and has no size of its own).
int64_t measure_file(FILE* fp);

// Microseconds from a clock that never steps backwards, for round trips
// shorter than a millisecond.
int64_t now_us();
// The current time stamp, from the same clock.
TimeStamp now();

// Milliseconds from `from` to `to`; negative when `to` comes first.
inline int64_t elapsed_ms(TimeStamp from, TimeStamp to) {
    return (to.seconds - from.seconds) * 1000 + (static_cast<int64_t>(to.millis) - from.millis);
}

// The time stamp of a reading of now_us().
inline TimeStamp stamp_at_us(int64_t us) {
    return TimeStamp{us / 1000000, static_cast<uint16_t>(us / 1000 % 1000)};
}

// The time stamp `ms` (0 or more) milliseconds after `t`.
inline TimeStamp after_ms(TimeStamp t, int64_t ms) {
    int64_t total = t.millis + ms;
    return TimeStamp{t.seconds + total / 1000, static_cast<uint16_t>(total % 1000)};
}

}  // namespace platform

#endif  // PLATFORM_PLATFORM_H
