#include "receiver/operate/notify.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>

namespace receiver {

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

}  // namespace receiver
