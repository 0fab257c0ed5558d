// What the receiver tells the service manager: that it is ready, how it is
// doing, that it is alive, that it stops, and which sockets it is to keep
// for the next start (systemd's notify protocol, through libsystemd).
// Without NOTIFY_SOCKET in the environment every call does nothing.
#ifndef RECEIVER_OPERATE_NOTIFY_H
#define RECEIVER_OPERATE_NOTIFY_H

#include <cstdint>
#include <string>
#include <vector>

namespace receiver {

class Notifier {
public:
    // Reads the environment once: NOTIFY_SOCKET, and WATCHDOG_USEC (with
    // WATCHDOG_PID, when set, naming this process).
    Notifier();

    bool enabled() const { return enabled_; }
    // How often the receiver is to say it is alive (main's thread does,
    // while every loop turns): half the manager's watchdog time, so that
    // one late turn is not yet a restart; 0 without a watchdog.
    int64_t watchdog_every_ms() const { return watchdog_every_ms_; }

    // READY=1 with the first status line.
    void ready(const std::string& status);
    void status(const std::string& status);
    void alive();
    // STOPPING=1, with why.
    void stopping(const std::string& status);

    // Hands a duplicate of `fd` to the manager's descriptor store under
    // `name`; false when it could not be sent. The manager keeps it across
    // restarts and releases it when the service stops for good.
    bool store(int fd, const std::string& name);
    // Has the manager close what its store holds under `names`, and waits
    // (a few seconds at most) until it has read every notification before,
    // so that a port it held is free once this returns.
    void remove_stored(const std::vector<std::string>& names);

private:
    void send(const std::string& text);

    bool enabled_ = false;
    int64_t watchdog_every_ms_ = 0;
};

}  // namespace receiver

#endif  // RECEIVER_OPERATE_NOTIFY_H
