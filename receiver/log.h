// The receiver's event log: one line per event on a descriptor (standard
// error), each written with a single write so lines from a busy receiver
// never interleave. Nothing is logged per chunk.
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

class Log {
public:
    // Lines go to `fd`; `quiet` silences events but not the ready line and
    // not errors.
    Log(int fd, bool quiet) : fd_(fd), quiet_(quiet) {}
    ~Log() { flush_repeats(); }
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    // A line written even when quiet: the ready line, errors.
    void always(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // An event line, unless quiet.
    void event(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

    // A refused or dropped datagram, logged as "VERB PEER DETAIL: REASON".
    // A client that is refused tends to send the same datagram again and
    // again (an ousted client retries each chunk up to its attempt limit),
    // so a refusal that repeats the previous one (same peer, same reason) is
    // only counted, and the count is logged by flush_repeats or before the
    // next different refusal. `verb` and `reason` must have static storage:
    // `reason` is the key of the repeat test.
    void refusal(const char* verb, const sockaddr_in& peer, const char* reason,
                 const std::string& detail);
    // Logs the count of repeated refusals held back, if any.
    void flush_repeats();

private:
    void vline(const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));

    int fd_;
    bool quiet_;
    // The last refusal logged, and how many identical ones followed it.
    uint32_t last_addr_ = 0;
    uint16_t last_port_ = 0;
    const char* last_verb_ = nullptr;
    const char* last_reason_ = nullptr;
    uint64_t repeats_ = 0;
};

}  // namespace receiver

#endif  // RECEIVER_LOG_H
