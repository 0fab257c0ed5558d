/*
 * Turns the kernel's IPv4 address notices into a list of addresses this host has lost. open() has
 * to succeed first: it binds a non-blocking route socket to the notice group. take() then drains
 * that socket and passes each read to removed_addresses(), which parses the bytes alone and keeps
 * nothing between calls.
 */
#include "receiver/run/address_watch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace receiver {

std::vector<uint32_t> removed_addresses(const char* buf, size_t len) {
    std::vector<uint32_t> out;
    // Messages are read by copy: a buffer from a test or the socket need
    // not be aligned for their headers.
    size_t at = 0;
    // The subtraction cannot wrap: `at` starts at 0 and the loop ends once it passes `len`.
    while (len - at >= sizeof(nlmsghdr)) {
        nlmsghdr h;
        std::memcpy(&h, buf + at, sizeof h);
        // A length below the header's own size, zero included, would leave `at` standing still or
        // misplace the next header, so parsing stops and keeps what it has found.
        if (h.nlmsg_len < sizeof h || h.nlmsg_len > len - at) break;
        const size_t head = NLMSG_LENGTH(sizeof(ifaddrmsg));
        ifaddrmsg ifa;
        // The length test comes first, so `ifa` is copied only from bytes the message really
        // holds.
        if (h.nlmsg_type == RTM_DELADDR && h.nlmsg_len >= head &&
            (std::memcpy(&ifa, buf + at + NLMSG_HDRLEN, sizeof ifa), ifa.ifa_family == AF_INET)) {
            // IFA_LOCAL is the host's own address; IFA_ADDRESS is the far
            // end's on a point-to-point link, and the same otherwise.
            bool have = false, local = false;
            uint32_t addr = 0;
            size_t a = at + head;
            const size_t end = at + h.nlmsg_len;
            while (a < end && end - a >= sizeof(rtattr)) {
                rtattr r;
                std::memcpy(&r, buf + a, sizeof r);
                if (r.rta_len < sizeof r || r.rta_len > end - a) break;
                const bool is_local = r.rta_type == IFA_LOCAL;
                // IFA_LOCAL wins in either order: it overwrites an earlier IFA_ADDRESS, and
                // `local` then bars a later one.
                if ((is_local || (r.rta_type == IFA_ADDRESS && !local)) &&
                    r.rta_len >= RTA_LENGTH(sizeof addr)) {
                    std::memcpy(&addr, buf + a + RTA_LENGTH(0), sizeof addr);
                    have = true;
                    local = local || is_local;
                }
                // Rounding up can step past `end` after an unpadded last attribute, hence `a <
                // end` before the subtraction above.
                a += RTA_ALIGN(r.rta_len);
            }
            if (have) out.push_back(addr);
        }
        at += NLMSG_ALIGN(h.nlmsg_len);
        if (at > len) break;
    }
    return out;
}

bool AddressWatch::open(std::string* err) {
    fd_.reset(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    if (fd_.get() < 0) {
        *err = std::string("netlink socket: ") + std::strerror(errno);
        return false;
    }
    sockaddr_nl me{};
    me.nl_family = AF_NETLINK;
    me.nl_groups = RTMGRP_IPV4_IFADDR;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) {
        *err = std::string("netlink bind: ") + std::strerror(errno);
        // Closed again, so that fd() gives -1 after a failed open().
        fd_.reset(-1);
        return false;
    }
    return true;
}

std::vector<uint32_t> AddressWatch::take(std::string* warning) {
    std::vector<uint32_t> out;
    // Big enough for a burst of changes, as a failover brings.
    alignas(nlmsghdr) char buf[16384];
    for (;;) {
        ssize_t got = recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
        if (got < 0) {
            // ENOBUFS reports an overrun, but later messages can still be read, so the loop goes
            // on; an empty queue (EAGAIN) ends it.
            if (errno == ENOBUFS)
                *warning = "address changes were lost (netlink queue full)";
            else if (errno != EINTR)
                break;
            continue;
        }
        std::vector<uint32_t> some = removed_addresses(buf, static_cast<size_t>(got));
        out.insert(out.end(), some.begin(), some.end());
    }
    return out;
}

}  // namespace receiver
