// A scriptable stand-in for the receiver, for tests of the client.
//
// It binds a UDP port on 127.0.0.1 in the constructor (so it is ready before
// the client starts), records every datagram it gets, and answers each as the
// test's script says: any bytes, any number of replies, each after an
// optional delay, or nothing at all.
#ifndef TESTS_HARNESS_FAKE_RECEIVER_H
#define TESTS_HARNESS_FAKE_RECEIVER_H

#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/messages.h"

namespace harness {

struct Datagram {
    std::string bytes;
    sockaddr_in from{};
};

struct Reply {
    std::string bytes;
    int delay_ms = 0;  // sent this long after the datagram it answers
};

// What to answer to the index-th datagram (counting from 0).
using Script = std::function<std::vector<Reply>(const Datagram& dgram, size_t index)>;

class FakeReceiver {
public:
    explicit FakeReceiver(Script script, uint16_t port = 9000);
    ~FakeReceiver();
    FakeReceiver(const FakeReceiver&) = delete;
    FakeReceiver& operator=(const FakeReceiver&) = delete;

    // "" when the port is bound and the receiver runs, else why not.
    const std::string& error() const { return error_; }
    // Takes in what is still queued, ends the thread; idempotent.
    void stop();
    // Stops and closes the port, so that a datagram sent to it is refused
    // (the sender learns of it from the ICMP "port unreachable").
    void close_port();
    // Every datagram received so far, in order of arrival.
    std::vector<Datagram> received();

private:
    void run();
    void take(const Datagram& d, std::vector<std::pair<long long, Reply>>& pending);

    Script script_;
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    std::string error_;
    std::mutex mu_;
    std::vector<Datagram> got_;
    std::thread thread_;
};

// A one-way signal from a script, which runs on the receiver's thread, to
// the test, which waits for it on a pipe.
class Notice {
public:
    Notice();
    ~Notice();
    Notice(const Notice&) = delete;
    Notice& operator=(const Notice&) = delete;
    void post();
    // Whether post() was called, waiting up to `limit` for it.
    bool wait(std::chrono::milliseconds limit);

private:
    int fds_[2] = {-1, -1};
};

// A well-behaved receiver kept in memory: answers the request with `resume`
// (the bytes it claims to hold) and each chunk with the contiguous bytes it
// now holds, as the real receiver does.
Script honest_receiver(int32_t resume = 0);

// A receiver kept in memory that really stores what it is sent: it holds
// bytes contiguously from `resume`, answers the request with `resume` and
// each chunk with how many bytes it now holds. A test makes it misbehave
// through two hooks, kept apart so that losing a chunk cannot be mistaken
// for rewriting its answers:
//  - deliver(m, index): false loses the chunk: nothing is stored or answered;
//  - rewrite(m, index, replies): changes, adds or removes the answers to a
//    delivered chunk; what it leaves in `replies` is sent.
// The request is always answered, past both hooks.
struct Store {
    std::string held;
    int32_t resume = 0;
    std::function<bool(const DataMessage& m, size_t index)> deliver;
    std::function<void(const DataMessage& m, size_t index, std::vector<Reply>& replies)> rewrite;
};
Script storing_receiver(std::shared_ptr<Store> st);

// A UDP socket of the test's own, connected to 127.0.0.1:port, for talking
// raw datagrams to a receiver. `source`, when given, is the local address it
// sends from (another of 127.0.0.0/8 looks like another machine).
class UdpPeer {
public:
    // To `to`:`port` (127.0.0.1 when null), from `source` when one is
    // named.
    explicit UdpPeer(uint16_t port = 9000, const char* source = nullptr, const char* to = nullptr);
    ~UdpPeer();
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    int fd() const { return fd_; }
    // Sends one datagram; fails the test when it does not leave whole.
    void send_bytes(const void* p, size_t len);
    void send_bytes(const std::string& b) { send_bytes(b.data(), b.size()); }
    // Waits up to `ms` for one datagram and copies at most `cap` bytes of it
    // into buf; returns its true length, or -1 when none came.
    ssize_t receive(void* buf, size_t cap, int ms);

private:
    int fd_ = -1;
};

// The chunks (not the request) among `dgrams`, parsed.
std::vector<DataMessage> chunks_of(const std::vector<Datagram>& dgrams);

}  // namespace harness

#endif  // TESTS_HARNESS_FAKE_RECEIVER_H
