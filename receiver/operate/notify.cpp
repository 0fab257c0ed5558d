#include "receiver/operate/notify.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>

namespace receiver {
namespace {

// How long a removal from the store waits for the manager to have read it.
constexpr uint64_t BARRIER_WAIT_USEC = 5 * 1000 * 1000;

}  // namespace

Notifier::Notifier() {
    enabled_ = std::getenv("NOTIFY_SOCKET") != nullptr;
    uint64_t usec = 0;
    if (enabled_ && sd_watchdog_enabled(0, &usec) > 0 && usec > 0)
        watchdog_every_ms_ =
            static_cast<int64_t>(usec / 2000) > 0 ? static_cast<int64_t>(usec / 2000) : 1;
}

void Notifier::send(const std::string& text) {
    // A manager that cannot be told is no reason to stop serving.
    if (enabled_) (void)sd_notify(0, text.c_str());
}

void Notifier::ready(const std::string& status) { send("READY=1\nSTATUS=" + status); }

void Notifier::status(const std::string& status) { send("STATUS=" + status); }

void Notifier::alive() {
    if (watchdog_every_ms_ > 0) send("WATCHDOG=1");
}

void Notifier::stopping(const std::string& status) { send("STOPPING=1\nSTATUS=" + status); }

bool Notifier::store(int fd, const std::string& name) {
    if (!enabled_) return false;
    // Not polled: the store would drop a socket on an error the kernel
    // queues on it, where the socket itself serves on.
    std::string text = "FDSTORE=1\nFDPOLL=0\nFDNAME=" + name;
    return sd_pid_notify_with_fds(0, 0, text.c_str(), &fd, 1) > 0;
}

void Notifier::remove_stored(const std::vector<std::string>& names) {
    if (!enabled_ || names.empty()) return;
    for (const std::string& name : names) send("FDSTOREREMOVE=1\nFDNAME=" + name);
    // A manager that does not answer leaves the bind that follows to say
    // whether the port is free.
    (void)sd_notify_barrier(0, BARRIER_WAIT_USEC);
}

}  // namespace receiver
