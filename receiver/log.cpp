/*
 * Builds each log line in one stack buffer and sends it with one write. The public calls differ in
 * the priority and prefix they hand to vline and in whether quiet stops them first. Refusals pass
 * through warning after a comparison with the last one kept, so a run of equal ones becomes a line
 * and a count. The log does not escape its arguments: callers do that with the two escape
 * functions, which keep no state.
 */
#include "receiver/log.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace receiver {

std::string escape_name(const char (&name)[NAME_SIZE]) {
    return escape_text(name, strnlen(name, NAME_SIZE));
}

std::string escape_text(const char* text, size_t len) {
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (size_t i = 0; i < len; ++i) {
        // Unsigned, as a byte above 0x7f in a signed char would give hex a negative index.
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xf];
        }
    }
    out += '"';
    return out;
}

bool is_journal_stream(int fd) {
    const char* v = std::getenv("JOURNAL_STREAM");
    if (v == nullptr) return false;
    unsigned long long dev = 0, ino = 0;
    char tail = 0;
    // Exactly two conversions are wanted: a third means that something follows the inode.
    if (std::sscanf(v, "%llu:%llu%c", &dev, &ino, &tail) != 2) return false;
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    return static_cast<unsigned long long>(st.st_dev) == dev &&
           static_cast<unsigned long long>(st.st_ino) == ino;
}

void Log::vline(Priority prio, const char* prefix, const char* fmt, va_list ap) {
    // A name escapes to at most 4 bytes per byte, so every line fits.
    char buf[2048];
    int n;
    if (journal_) {
        // The priority is only known once the text is: see below.
        n = std::snprintf(buf, sizeof buf, "<%d>", static_cast<int>(prio));
    } else {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        tm utc{};
        gmtime_r(&now.tv_sec, &utc);
        char when[32];
        std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &utc);
        n = std::snprintf(buf, sizeof buf, "%s.%03dZ receiver: ", when,
                          static_cast<int>(now.tv_nsec / 1000000));
    }
    int p = std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), "%s", prefix);
    // One byte is kept back for the newline. m is the length of the whole text, even when it was
    // cut.
    int m = std::vsnprintf(buf + n + p, sizeof buf - static_cast<size_t>(n + p) - 1, fmt, ap);
    if (m < 0) return;
    // buf[1] is the digit of "<5>", so the priority changes in place.
    if (journal_ && prio == NOTICE && std::strncmp(buf + n + p, "error:", 6) == 0)
        buf[1] = static_cast<char>('0' + ERR);
    else if (journal_ && prio == NOTICE && std::strncmp(buf + n + p, "warning:", 8) == 0)
        buf[1] = static_cast<char>('0' + WARNING);
    size_t len = static_cast<size_t>(n + p) + static_cast<size_t>(m);
    // For a cut text the newline lands at index 2046, over vsnprintf's NUL.
    if (len > sizeof buf - 2) len = sizeof buf - 2;
    buf[len++] = '\n';
    // A log that cannot be written must not stop the service.
    (void)!write(fd_, buf, len);
}

void Log::always(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vline(NOTICE, "", fmt, ap);
    va_end(ap);
}

void Log::error(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vline(ERR, "error: ", fmt, ap);
    va_end(ap);
}

void Log::event(const char* fmt, ...) {
    if (quiet_) return;
    va_list ap;
    va_start(ap, fmt);
    vline(INFO, "", fmt, ap);
    va_end(ap);
}

void Log::warning(const char* fmt, ...) {
    if (quiet_) return;
    va_list ap;
    va_start(ap, fmt);
    vline(WARNING, "", fmt, ap);
    va_end(ap);
}

void Log::refusal(const char* verb, const sockaddr_in& peer, const char* reason,
                  const std::string& detail) {
    // Compares the reason's address, not its text. The verb and detail play no part, so a repeat
    // with another detail is counted too.
    if (reason == last_reason_ && peer.sin_addr.s_addr == last_addr_ &&
        peer.sin_port == last_port_) {
        ++repeats_;
        return;
    }
    // Comes before the fields change, as the held count is printed with the old peer and reason.
    flush_repeats();
    last_verb_ = verb;
    last_reason_ = reason;
    last_addr_ = peer.sin_addr.s_addr;
    last_port_ = peer.sin_port;
    warning("%s %s%s: %s", verb, format_peer(peer).c_str(), detail.c_str(), reason);
}

void Log::flush_repeats() {
    if (repeats_ == 0) return;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = last_addr_;
    peer.sin_port = last_port_;
    warning("%s %s: %s (%llu more times)", last_verb_, format_peer(peer).c_str(), last_reason_,
          static_cast<unsigned long long>(repeats_));
    // Only the count is reset: the same refusal coming next is still counted, not logged.
    repeats_ = 0;
}

}  // namespace receiver
