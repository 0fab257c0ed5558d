#include "receiver/log.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

namespace receiver {

std::string escape_name(const char (&name)[NAME_SIZE]) {
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (int i = 0; i < NAME_SIZE && name[i] != '\0'; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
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

void Log::vline(const char* fmt, va_list ap) {
    // A name escapes to at most 4 bytes per byte, so every line fits.
    char buf[2048];
    int n = std::snprintf(buf, sizeof buf, "receiver: ");
    int m = std::vsnprintf(buf + n, sizeof buf - static_cast<size_t>(n) - 1, fmt, ap);
    if (m < 0) return;
    size_t len = static_cast<size_t>(n) + static_cast<size_t>(m);
    if (len > sizeof buf - 2) len = sizeof buf - 2;
    buf[len++] = '\n';
    // A log that cannot be written must not stop the service.
    (void)!write(fd_, buf, len);
}

void Log::always(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vline(fmt, ap);
    va_end(ap);
}

void Log::event(const char* fmt, ...) {
    if (quiet_) return;
    va_list ap;
    va_start(ap, fmt);
    vline(fmt, ap);
    va_end(ap);
}

void Log::refusal(const char* verb, const sockaddr_in& peer, const char* reason,
                  const std::string& detail) {
    if (reason == last_reason_ && peer.sin_addr.s_addr == last_addr_ &&
        peer.sin_port == last_port_) {
        ++repeats_;
        return;
    }
    flush_repeats();
    last_verb_ = verb;
    last_reason_ = reason;
    last_addr_ = peer.sin_addr.s_addr;
    last_port_ = peer.sin_port;
    event("%s %s%s: %s", verb, format_peer(peer).c_str(), detail.c_str(), reason);
}

void Log::flush_repeats() {
    if (repeats_ == 0) return;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = last_addr_;
    peer.sin_port = last_port_;
    event("%s %s: %s (%llu more times)", last_verb_, format_peer(peer).c_str(), last_reason_,
          static_cast<unsigned long long>(repeats_));
    repeats_ = 0;
}

}  // namespace receiver
