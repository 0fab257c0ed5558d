/*
 * Sends an all-zero DataMessage over UDP and reports success when a full-size AckMessage with an
 * empty name, zero size and zero offset comes back. The request goes out up to PROBE_SENDS times
 * with a wait after each send, while a bad address, a failed connect or send, or a refused port
 * ends the probe at once with the reason in err.
 */
#include "receiver/operate/liveness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "net/ipv4.h"
#include "net/unique_fd.h"
#include "protocol/messages.h"

namespace receiver {

bool probe_receiver(const std::string& addr, uint16_t port, std::string* err) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (inet_pton(AF_INET, addr.c_str(), &to.sin_addr) != 1) {
        *err = "'" + addr + "' is not an IPv4 address";
        return false;
    }
    if (to.sin_addr.s_addr == htonl(INADDR_ANY)) to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string where = net::format_peer(to);
    // Connected: only the receiver's own address and port answer it, and a
    // port-unreachable comes back as ECONNREFUSED.
    net::UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0 || connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        *err = where + ": " + std::strerror(errno);
        return false;
    }
    DataMessage probe{};  // the empty name, size 0: see is_probe
    for (int send_no = 0; send_no < PROBE_SENDS; ++send_no) {
        if (send(fd.get(), &probe, sizeof probe, 0) != static_cast<ssize_t>(sizeof probe)) {
            *err = where + ": " + std::strerror(errno);
            return false;
        }
        const int64_t until = net::now_ms() + PROBE_WAIT_MS;
        // The time left is worked out anew after every datagram, so stray ones cannot stretch the
        // wait: one arriving 200 ms in leaves about 300 of the 500.
        for (int64_t left = PROBE_WAIT_MS; left > 0; left = until - net::now_ms()) {
            AckMessage ack{};
            // Cleared so that an ECONNREFUSED seen below comes from this call and not from an
            // earlier one.
            errno = 0;
            ssize_t got = net::receive_within(fd.get(), &ack, sizeof ack, static_cast<int>(left));
            if (got < 0 && errno == ECONNREFUSED) {
                *err = "no receiver on " + where + " (port unreachable)";
                return false;
            }
            // Anything else on the port is not the receiver's answer.
            if (got == static_cast<ssize_t>(sizeof ack) && ack.fileName[0] == '\0' &&
                ack.fileSize == 0 && ack.offset == 0)
                return true;
        }
    }
    *err = "no answer from " + where + " within " + std::to_string(PROBE_WAIT_MS * PROBE_SENDS) +
           " ms";
    return false;
}

}  // namespace receiver
