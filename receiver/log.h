// The receiver's event log: one line per event on a descriptor (standard
// error), each written with a single write so lines from a busy receiver
// never interleave. Nothing is logged per chunk.
//
// A line begins with the time in UTC, to the millisecond, ISO 8601
// ("2026-01-31T08:15:02.042Z receiver: ..."), unless the descriptor is the
// journal's stream: the journal stamps lines itself, and there a line begins
// instead with the priority prefix journald reads ("<3>" error, "<4>"
// warning, "<5>" notice, "<6>" information), so that errors show as errors.
#ifndef RECEIVER_LOG_H
#define RECEIVER_LOG_H

#include <netinet/in.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#include "net/ipv4.h"
#include "protocol/messages.h"

namespace receiver {

using net::format_peer;

// The name in a name field, quoted and made safe to print: printable ASCII
// stays, a quote or backslash gets a backslash, every other byte becomes
// \xHH. Stops at the first NUL or after NAME_SIZE bytes, whichever is first.
std::string escape_name(const char (&name)[NAME_SIZE]);
// The same for `len` bytes of any text (a path read from the disk).
std::string escape_text(const char* text, size_t len);

// True when `fd` is the stream systemd connected to the journal: the
// JOURNAL_STREAM variable names its device and inode ("DEV:INO"). A process
// that inherited the variable but whose standard error was redirected
// elsewhere sees another inode there.
bool is_journal_stream(int fd);

class Log {
public:
    // Lines go to `fd`; `quiet` silences events but not the ready line and
    // not errors. Whether `fd` is the journal is settled here, once.
    Log(int fd, bool quiet) : fd_(fd), quiet_(quiet), journal_(is_journal_stream(fd)) {}
    ~Log() { flush_repeats(); }
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    // A line written even when quiet: the ready line, errors. A notice,
    // unless its text begins with "error:", which makes it an error.
    void always(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // "error: " and the text, written even when quiet.
    void error(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // An event line (information), unless quiet.
    void event(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

    // A refused or dropped datagram, logged as "VERB PEER DETAIL: REASON".
    // A client that is refused tends to send the same datagram again and
    // again (an ousted client retries each chunk up to its attempt limit),
    // so a refusal that repeats the previous one (same peer, same reason) is
    // only counted, and the count is logged by flush_repeats or before the
    // next different refusal. `verb` and `reason` must have static storage:
    // `reason` is the key of the repeat test. Refusals are warnings.
    void refusal(const char* verb, const sockaddr_in& peer, const char* reason,
                 const std::string& detail);
    // Logs the count of repeated refusals held back, if any.
    void flush_repeats();

    bool journal() const { return journal_; }

private:
    // Priorities of the journal, as syslog numbers them.
    enum Priority { ERR = 3, WARNING = 4, NOTICE = 5, INFO = 6 };
    void vline(Priority prio, const char* prefix, const char* fmt, va_list ap)
        __attribute__((format(printf, 4, 0)));
    void warning(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

    int fd_;
    bool quiet_;
    bool journal_;
    // The last refusal logged, and how many identical ones followed it.
    uint32_t last_addr_ = 0;
    uint16_t last_port_ = 0;
    const char* last_verb_ = nullptr;
    const char* last_reason_ = nullptr;
    uint64_t repeats_ = 0;
};

}  // namespace receiver

#endif  // RECEIVER_LOG_H
