// How long the client waits for a chunk's reply, run as the real program
// against a scripted receiver on the test's own loopback: a lost datagram
// costs a few round trips, and a dead link still gets every attempt over
// many seconds. Checked loosely; bench/link.sh measures the speed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/harness/fake_receiver.h"
#include "tests/harness/netns.h"
#include "tests/harness/process.h"
#include "tests/support/bytes.h"
#include "tests/support/client_lines.h"
#include "tests/support/files.h"
#include "tests/support/records.h"

namespace {

using ::testing::HasSubstr;

using harness::Datagram;
using harness::Reply;
using Clock = std::chrono::steady_clock;
namespace lines = support::lines;

// When each chunk arrived, kept by the script (which runs as it arrives).
struct Arrivals {
    std::mutex mu;
    std::vector<std::pair<int32_t, Clock::time_point>> chunks;  // offset, time
};

// An honest receiver that also notes arrivals, and that loses what `lose`
// says: the chunk itself (nothing stored, no reply) or only its reply.
enum class Lose { nothing, chunk, reply };
harness::Script noting(std::shared_ptr<Arrivals> log,
                       std::function<Lose(int32_t offset, int send)> lose) {
    auto held = std::make_shared<int32_t>(0);
    auto sends = std::make_shared<std::map<int32_t, int>>();
    return [=](const Datagram& d, size_t) -> std::vector<Reply> {
        DataMessage m;
        if (!support::parse_data(d.bytes, m)) return {};
        if (m.dataLen == 0) return {{support::bytes_of(support::ack_for(m, 0))}};
        {
            std::lock_guard<std::mutex> lock(log->mu);
            log->chunks.emplace_back(m.offset, Clock::now());
        }
        Lose l = lose(m.offset, (*sends)[m.offset]++);
        if (l == Lose::chunk) return {};
        if (m.offset <= *held && m.offset + m.dataLen > *held) *held = m.offset + m.dataLen;
        if (l == Lose::reply) return {};
        return {{support::bytes_of(support::ack_for(m, *held))}};
    };
}

struct Outcome {
    harness::RunResult run;
    std::vector<Datagram> got;
    Clock::time_point ended;
};

Outcome upload(harness::Script script, size_t size, const char* prog = "uploader") {
    support::TempDir dir;
    support::write_file(dir.file("test.avi"), support::pattern_bytes(size));
    harness::FakeReceiver rx(std::move(script));
    EXPECT_EQ("", rx.error());
    Outcome r;
    r.run = harness::run_program({harness::program(prog)}, dir.path());
    r.ended = Clock::now();
    rx.stop();
    r.got = rx.received();
    return r;
}

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

class Retransmit : public testing::Test {
protected:
    void SetUp() override { REQUIRE_PRIVATE_LOOPBACK(); }
};

// A lost datagram costs the time-out of a fast link, not the fixed second
// the request waits; the chunk is simply sent again and the upload ends.
TEST_F(Retransmit, LossInTheMiddleIsResentWellBeforeOneSecond) {
    for (Lose what : {Lose::chunk, Lose::reply}) {
        SCOPED_TRACE(what == Lose::chunk ? "chunk lost" : "reply lost");
        auto log = std::make_shared<Arrivals>();
        Outcome r = upload(noting(log,
                                  [what](int32_t offset, int send) {
                                      return offset == 4096 && send == 0 ? what : Lose::nothing;
                                  }),
                           12000);
        EXPECT_EQ(0, r.run.status);
        EXPECT_THAT(r.run.out, HasSubstr(lines::done(12000))) << r.run.out;
        EXPECT_LE(1, lines::count(r.run.out, lines::TIMED_OUT)) << r.run.out;
        std::vector<Clock::time_point> sends;
        for (const auto& c : log->chunks)
            if (c.first == 4096) sends.push_back(c.second);
        ASSERT_LE(2u, sends.size());
        // The floor is 10 ms; a busy machine may stretch it, but nowhere near
        // the request's second.
        EXPECT_LT(ms_between(sends[0], sends[1]), 500.0);
    }
}

// A link that dies after the handshake: twenty sends of the chunk, each
// wait twice the one before up to a second, then the cancel; the client
// keeps trying for 10 to 21 seconds, so a brief outage does not end it.
TEST_F(Retransmit, DeadLinkGetsTwentySendsOverTenToTwentyOneSeconds) {
    auto log = std::make_shared<Arrivals>();
    Outcome r = upload(noting(log, [](int32_t, int) { return Lose::chunk; }), 10000);
    std::string want;
    for (int i = 0; i < 20; ++i) want += lines::TIMED_OUT;
    EXPECT_EQ(want + lines::CANCELLED, r.run.out);
    EXPECT_EQ(0, r.run.status);
    ASSERT_EQ(20u, log->chunks.size());
    const double total = ms_between(log->chunks.front().second, r.ended);
    EXPECT_GE(total, 10000.0);
    EXPECT_LE(total, 21000.0);
    // Backing off: short waits first, the full second at the end.
    EXPECT_LT(ms_between(log->chunks[0].second, log->chunks[1].second), 500.0);
    EXPECT_GE(ms_between(log->chunks[18].second, log->chunks[19].second), 900.0);
}

}  // namespace
