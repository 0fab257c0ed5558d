/*
 * Checks removed_addresses() on messages built in memory, so no socket or real address change is
 * needed. message() lays out the bytes, ip() gives addresses in the network order the parser
 * returns, and one table pairs each input with the addresses expected from it.
 */
#include "receiver/run/address_watch.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace receiver {
namespace {

uint32_t ip(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// One address message as the kernel words it: its type, family and
// attributes, each a type and an address.
std::string message(uint16_t type, uint8_t family,
                    std::vector<std::pair<uint16_t, uint32_t>> attrs) {
    // Room for both headers is kept at the front and filled in last, since the total length is
    // known only after the attributes are appended.
    std::string m(NLMSG_LENGTH(sizeof(ifaddrmsg)), '\0');
    for (const auto& a : attrs) {
        rtattr r{};
        // 4 bytes of header and 4 of address make 8, already a multiple of 4, so attributes can
        // follow one another without padding.
        r.rta_len = static_cast<unsigned short>(RTA_LENGTH(sizeof a.second));
        r.rta_type = a.first;
        m.append(reinterpret_cast<const char*>(&r), sizeof r);
        m.append(reinterpret_cast<const char*>(&a.second), sizeof a.second);
    }
    nlmsghdr h{};
    h.nlmsg_len = static_cast<uint32_t>(m.size());
    h.nlmsg_type = type;
    std::memcpy(&m[0], &h, sizeof h);
    ifaddrmsg ifa{};
    ifa.ifa_family = family;
    std::memcpy(&m[NLMSG_HDRLEN], &ifa, sizeof ifa);
    return m;
}

// With one attribute a message is 16 + 8 + 8 = 32 bytes, so the three in one read start at 0, 32
// and 64. The one cut to 20 bytes still claims 32 in its header, more than remains, and yields
// nothing.
TEST(RemovedAddresses, NamesTheHostsOwnAddressOfEachRemoval) {
    const uint32_t vip = ip("10.0.0.5"), peer = ip("10.0.0.9"), other = ip("192.168.1.2");
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<uint32_t> removed;
    } cases[] = {
        {"a removal", message(RTM_DELADDR, AF_INET, {{IFA_ADDRESS, vip}, {IFA_LOCAL, vip}}), {vip}},
        {"point-to-point: the local end, not the far one",
         message(RTM_DELADDR, AF_INET, {{IFA_ADDRESS, peer}, {IFA_LOCAL, vip}}),
         {vip}},
        {"the local end first",
         message(RTM_DELADDR, AF_INET, {{IFA_LOCAL, vip}, {IFA_ADDRESS, peer}}),
         {vip}},
        {"no local attribute", message(RTM_DELADDR, AF_INET, {{IFA_ADDRESS, vip}}), {vip}},
        {"an address added", message(RTM_NEWADDR, AF_INET, {{IFA_LOCAL, vip}}), {}},
        {"IPv6", message(RTM_DELADDR, AF_INET6, {{IFA_LOCAL, vip}}), {}},
        {"two in one read",
         message(RTM_DELADDR, AF_INET, {{IFA_LOCAL, vip}}) +
             message(RTM_NEWADDR, AF_INET, {{IFA_LOCAL, peer}}) +
             message(RTM_DELADDR, AF_INET, {{IFA_LOCAL, other}}),
         {vip, other}},
        {"cut short", message(RTM_DELADDR, AF_INET, {{IFA_LOCAL, vip}}).substr(0, 20), {}},
    };
    // The order of addresses counts too, as whole vectors are compared; `what` names the failing
    // case.
    for (const Case& c : cases)
        EXPECT_EQ(removed_addresses(c.bytes.data(), c.bytes.size()), c.removed) << c.what;
}

}  // namespace
}  // namespace receiver
