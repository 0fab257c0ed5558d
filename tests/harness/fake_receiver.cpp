/*
 * Plays the receiver's side of the protocol on one background thread, so that a test decides what
 * the client hears. The constructor binds before it starts the thread; run() then polls the socket
 * and a wake pipe, take() records a datagram and asks the script for replies, and those wait in a
 * list local to run() until due. The record got_ is shared with the test's thread under mu_. The
 * ready-made scripts keep their own state behind a shared pointer, and stop() must join the thread
 * before the descriptors are closed.
 */
#include "tests/harness/fake_receiver.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "net/ipv4.h"
#include "tests/support/records.h"

namespace harness {
using net::now_ms;

// The thread starts last, when both descriptors it polls exist. After an early return error_ holds
// the reason and no thread runs, which stop() and the destructor allow for.
FakeReceiver::FakeReceiver(Script script, uint16_t port) : script_(std::move(script)) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        error_ = std::string("socket: ") + std::strerror(errno);
        return;
    }
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr = net::loopback(port);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        error_ = std::string("bind 127.0.0.1: ") + std::strerror(errno);
        return;
    }
    if (pipe2(wake_, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    thread_ = std::thread([this] { run(); });
}

FakeReceiver::~FakeReceiver() {
    stop();
    if (fd_ >= 0) close(fd_);
    for (int fd : wake_)
        if (fd >= 0) close(fd);
}

// The joinable test covers a second call and a constructor that failed. The byte wakes a poll that
// may have no timeout. A script must not call this, since the thread would then join itself.
void FakeReceiver::stop() {
    if (!thread_.joinable()) return;
    char c = 'x';
    (void)!write(wake_[1], &c, 1);
    thread_.join();
}

void FakeReceiver::close_port() {
    stop();
    if (fd_ >= 0) close(fd_);
    // Keeps the destructor from closing the same number again, which by then may belong to another
    // descriptor.
    fd_ = -1;
}

Notice::Notice() {
    if (pipe2(fds_, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe: " << std::strerror(errno);
}

Notice::~Notice() {
    for (int fd : fds_)
        if (fd >= 0) close(fd);
}

// The byte stays in the pipe, so a post that comes before the wait is not lost. As wait() does not
// read it, later waits succeed at once too.
void Notice::post() {
    char c = 'x';
    (void)!write(fds_[1], &c, 1);
}

bool Notice::wait(std::chrono::milliseconds limit) {
    pollfd p{fds_[0], POLLIN, 0};
    int n;
    do {
        n = poll(&p, 1, static_cast<int>(limit.count()));
    } while (n < 0 && errno == EINTR);
    return n > 0;
}

std::vector<Datagram> FakeReceiver::received() {
    std::lock_guard<std::mutex> lock(mu_);
    return got_;
}

// The datagram is recorded before the script sees it, so a test woken by a Notice from the script
// finds it in received(). The lock is released first, which lets the script itself call received()
// without a deadlock.
void FakeReceiver::take(const Datagram& d, std::vector<std::pair<long long, Reply>>& pending) {
    size_t index;
    {
        std::lock_guard<std::mutex> lock(mu_);
        index = got_.size();
        got_.push_back(d);
    }
    for (auto& r : script_(d, index)) {
        long long due = now_ms() + r.delay_ms;
        // Keep the address with the reply: it goes back where it came from.
        std::string packed(reinterpret_cast<const char*>(&d.from), sizeof d.from);
        // send_due() cuts the address off again: with a 16-byte sockaddr_in, a 4-byte reply is
        // queued as 20 bytes and 4 are sent.
        r.bytes = packed + r.bytes;
        pending.emplace_back(due, std::move(r));
    }
}

void FakeReceiver::run() {
    std::vector<std::pair<long long, Reply>> pending;  // (due time, reply)
    auto send_due = [&](bool all) {
        long long now = now_ms();
        // A stable sort keeps replies due in the same millisecond in the order the script gave
        // them, and puts those to send at the front for the erase below.
        std::stable_sort(pending.begin(), pending.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        size_t sent = 0;
        for (; sent < pending.size() && (all || pending[sent].first <= now); ++sent) {
            const std::string& b = pending[sent].second.bytes;
            sockaddr_in to;
            std::memcpy(&to, b.data(), sizeof to);
            sendto(fd_, b.data() + sizeof to, b.size() - sizeof to, 0,
                   reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<long>(sent));
    };
    for (;;) {
        int timeout = -1;
        if (!pending.empty()) {
            long long first = pending.front().first;
            for (auto& p : pending) first = std::min(first, p.first);
            // A reply due at 1050 gives a timeout of 30 at time 1020. One overdue gives 0, because
            // a negative timeout would make poll wait without end.
            timeout = static_cast<int>(std::max(0LL, first - now_ms()));
        }
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        int n = poll(fds, 2, timeout);
        // An interrupted poll goes on to send what is due; revents is looked at only when n is
        // positive.
        if (n < 0 && errno != EINTR) break;
        if (n > 0 && (fds[0].revents & POLLIN)) {
            char buf[65536];
            Datagram d;
            socklen_t len = sizeof d.from;
            ssize_t got =
                recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&d.from), &len);
            if (got >= 0) {
                d.bytes.assign(buf, static_cast<size_t>(got));
                take(d, pending);
            }
        }
        send_due(false);
        // Tested last, so a datagram read in the same round still gets its immediate replies.
        // Replies not yet due are dropped.
        if (n > 0 && (fds[1].revents & POLLIN)) break;
    }
    // Record what is still queued; the client has ended, so no reply matters.
    for (;;) {
        char buf[65536];
        Datagram d;
        socklen_t len = sizeof d.from;
        ssize_t got = recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&d.from), &len);
        // With MSG_DONTWAIT an empty queue is an error return, which ends the drain. The script is
        // not asked about these datagrams.
        if (got < 0) break;
        d.bytes.assign(buf, static_cast<size_t>(got));
        std::lock_guard<std::mutex> lock(mu_);
        got_.push_back(d);
    }
}

Script honest_receiver(int32_t resume) {
    // A std::function may be copied, and the shared pointer makes the copies count together.
    auto held = std::make_shared<int32_t>(resume);
    return [held, resume](const Datagram& d, size_t) -> std::vector<Reply> {
        DataMessage m;
        if (!support::parse_data(d.bytes, m)) return {};
        if (m.dataLen == 0) {
            *held = resume;
            return {{support::bytes_of(support::ack_for(m, resume))}};
        }
        // From 0, a chunk at 0 of 100 bytes moves the count to 100. One at 200 would leave a gap,
        // and a repeat of the first adds nothing, so both are answered with 100.
        if (m.offset <= *held && m.offset + m.dataLen > *held) *held = m.offset + m.dataLen;
        return {{support::bytes_of(support::ack_for(m, *held))}};
    };
}

Script storing_receiver(std::shared_ptr<Store> st) {
    return [st](const Datagram& d, size_t index) -> std::vector<Reply> {
        DataMessage m;
        if (!support::parse_data(d.bytes, m)) return {};
        if (m.dataLen == 0) return {{support::bytes_of(support::ack_for(m, st->resume))}};
        if (st->deliver && !st->deliver(m, index)) return {};
        // 64-bit sums, so that an offset near the int32_t limit cannot overflow.
        const int64_t holds = st->resume + static_cast<int64_t>(st->held.size());
        const int64_t end = static_cast<int64_t>(m.offset) + m.dataLen;
        if (m.offset <= holds && end > holds && m.offset >= st->resume && m.dataLen <= CHUNK_SIZE) {
            // An overlapping chunk replaces the tail: with resume 100 and 50 bytes held, a chunk
            // at 120 of 60 bytes cuts held to 20 and grows it to 80, and the answer is 180. The
            // offset test against resume keeps this size from going negative.
            st->held.resize(static_cast<size_t>(m.offset - st->resume));
            st->held.append(m.data, static_cast<size_t>(m.dataLen));
        }
        std::vector<Reply> replies = {{support::bytes_of(
            support::ack_for(m, st->resume + static_cast<int32_t>(st->held.size())))}};
        // The hook runs after the storing and finds the true answer in replies, so changing that
        // list leaves the stored bytes alone.
        if (st->rewrite) st->rewrite(m, index, replies);
        return replies;
    };
}

UdpPeer::UdpPeer(uint16_t port, const char* source, const char* to_addr) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && source != nullptr) {
        // The port stays 0, so the kernel picks a free one on the source address.
        sockaddr_in from{};
        from.sin_family = AF_INET;
        if (inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
            bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
            ADD_FAILURE() << "bind " << source << ": " << std::strerror(errno);
    }
    sockaddr_in to = net::loopback(port);
    if (to_addr != nullptr && inet_pton(AF_INET, to_addr, &to.sin_addr) != 1)
        ADD_FAILURE() << "not an address: " << to_addr;
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
        ADD_FAILURE() << "socket: " << std::strerror(errno);
}

UdpPeer::~UdpPeer() {
    if (fd_ >= 0) close(fd_);
}

void UdpPeer::send_bytes(const void* p, size_t len) {
    EXPECT_EQ(static_cast<ssize_t>(len), send(fd_, p, len, 0)) << std::strerror(errno);
}

ssize_t UdpPeer::receive(void* buf, size_t cap, int ms) {
    return net::receive_within(fd_, buf, cap, ms);
}

std::vector<DataMessage> chunks_of(const std::vector<Datagram>& dgrams) {
    std::vector<DataMessage> out;
    for (const auto& d : dgrams) {
        DataMessage m;
        // Repeated chunks stay in, in order of arrival, so a test can count retransmissions.
        // Datagrams that do not parse are left out.
        if (support::parse_data(d.bytes, m) && m.dataLen != 0) out.push_back(m);
    }
    return out;
}

}  // namespace harness
