// The client's data phase and its reports, run as the real program against
// a scripted receiver on the test's own loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <map>
#include <regex>
#include <set>

#include "tests/client/scenarios.h"
#include "tests/harness/fake_receiver.h"
#include "tests/harness/netns.h"
#include "tests/harness/process.h"
#include "tests/support/bytes.h"
#include "tests/support/client_lines.h"
#include "tests/support/files.h"
#include "tests/support/records.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using harness::Datagram;
using harness::Reply;
using harness::Store;
using support::same_bytes;
namespace lines = support::lines;

harness::Script storing(std::shared_ptr<Store> st) {
    return harness::storing_receiver(std::move(st));
}

struct Upload {
    harness::RunResult run;
    std::vector<Datagram> got;
    std::string file;
    int timeouts = 0;  // time-out lines taken out of run.out (see upload)
};

// Removes every time-out line from `out` and returns how many there were.
int take_out_timeouts(std::string& out) {
    int n = 0;
    const std::string line = lines::TIMED_OUT;
    for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at)) {
        out.erase(at, line.size());
        ++n;
    }
    return n;
}

Upload upload(harness::Script script, const std::string& file, const char* prog = "uploader",
              std::function<void(const std::string& dir)> before = nullptr) {
    support::TempDir dir;
    support::write_file(dir.file("test.avi"), file);
    if (before) before(dir.path());
    harness::FakeReceiver rx(std::move(script));
    EXPECT_EQ("", rx.error());
    Upload u;
    u.file = file;
    u.run = harness::run_program({harness::program(prog)}, dir.path());
    rx.stop();
    u.got = rx.received();
    // The program waits for a chunk's reply as long as the link's round
    // trips say, 10 ms on loopback, and a busy machine may keep the
    // receiver from answering that soon. The tests that run it are not
    // about time-outs (those run the test build), so such a time-out must
    // not fail them: its line is taken out and counted, and each one may
    // add a resend of the chunk.
    if (std::string(prog) == "uploader" || std::string(prog) == "uploader_distinct")
        u.timeouts = take_out_timeouts(u.run.out);
    return u;
}

// Splits off the elapsed-time line, which must close the output.
std::string without_elapsed(const std::string& out) {
    static const std::regex last_line(std::string(lines::ELAPSED_PATTERN) + "$");
    std::smatch m;
    if (!std::regex_search(out, m, last_line)) {
        ADD_FAILURE() << "no elapsed-time line at the end of:\n" << out;
        return out;
    }
    return out.substr(0, static_cast<size_t>(m.position(0)));
}

class Transfer : public testing::Test {
protected:
    void SetUp() override { REQUIRE_PRIVATE_LOOPBACK(); }
};

// The table of clean uploads is the Windows tests' too
// (tests/client/scenarios.h).
TEST_F(Transfer, CleanUploadsPrintExactProgressAndDeliverEveryChunk) {
    for (const scenarios::CleanUpload& c : scenarios::clean_uploads()) {
        std::string file =
            support::pattern_bytes(static_cast<size_t>(c.size), static_cast<unsigned>(c.size));
        auto st = std::make_shared<Store>();
        st->resume = c.resume;
        Upload u = upload(storing(st), file);
        EXPECT_EQ(0, u.run.status) << c.note;
        EXPECT_EQ("", u.run.err) << c.note;
        EXPECT_EQ(lines::progress(c.size, c.resume), without_elapsed(u.run.out)) << c.note;
        EXPECT_TRUE(same_bytes(st->held, file.substr(static_cast<size_t>(c.resume)))) << c.note;

        // Every chunk once (again only after a time-out), in order, at its
        // position; bytes after a short chunk are what the previous chunk
        // left there.
        std::vector<DataMessage> chunks = harness::chunks_of(u.got);
        std::string previous(4096, '\0');
        int32_t at = c.resume;
        int resends = 0;
        for (const DataMessage& m : chunks) {
            if (&m != &chunks.front() && m.offset == (&m - 1)->offset) {
                ++resends;
                continue;
            }
            ASSERT_EQ(at, m.offset) << c.note;
            int32_t len = std::min<int32_t>(4096, c.size - at);
            ASSERT_EQ(len, m.dataLen) << c.note;
            ASSERT_TRUE(same_bytes(std::string(m.data, static_cast<size_t>(len)),
                                   file.substr(static_cast<size_t>(at), static_cast<size_t>(len))))
                << c.note;
            ASSERT_TRUE(same_bytes(std::string(m.data + len, static_cast<size_t>(4096 - len)),
                                   previous.substr(static_cast<size_t>(len))))
                << c.note;
            EXPECT_STREQ("test.avi", m.fileName);
            EXPECT_EQ(c.size, m.fileSize);
            previous.assign(m.data, 4096);
            at += len;
        }
        EXPECT_EQ(c.size, at) << c.note;
        EXPECT_EQ(chunks.size() + 1, u.got.size()) << c.note << ": one request, then only chunks";
        EXPECT_EQ(u.timeouts, resends) << c.note << ": no resends but after a time-out";
        for (const auto& d : u.got) EXPECT_EQ(4364u, d.bytes.size()) << c.note;
    }
}

TEST_F(Transfer, FreshUploadOfTenKibibytesPrintsTheFullLadder) {
    auto st = std::make_shared<Store>();
    Upload u = upload(storing(st), support::pattern_bytes(10240));
    std::string want;
    for (int p = 1; p <= 100; ++p) {
        if (p == 40 || p == 80 || p == 100)
            want += lines::ack(p == 40 ? 4096 : p == 80 ? 8192 : 10240, p);
        else
            want += lines::rate(p);
    }
    want += lines::done(10240);
    EXPECT_EQ(want, without_elapsed(u.run.out));
}

// The reply that ends the upload's elapsed time comes only after every
// delay the receiver put in, so the time printed has a floor: a clock read
// at the wrong scale lands far from it.
TEST_F(Transfer, ElapsedTimeCoversTheReceiversDelays) {
    auto st = std::make_shared<Store>();
    const int delay_ms = 150;
    st->rewrite = [delay_ms](const DataMessage&, size_t, std::vector<Reply>& replies) {
        for (auto& r : replies) r.delay_ms = delay_ms;
    };
    Upload u = upload(storing(st), support::pattern_bytes(4 * 4096));
    EXPECT_EQ(0, u.run.status);
    std::smatch m;
    const std::regex elapsed(lines::ELAPSED_PATTERN);
    ASSERT_TRUE(std::regex_search(u.run.out, m, elapsed)) << u.run.out;
    const double seconds = std::stod(m[1].str());
    EXPECT_GE(seconds, 4 * delay_ms / 1000.0) << u.run.out;
    EXPECT_LT(seconds, 60.0) << "longer than the run itself may take: " << u.run.out;
}

// The receiver answers the chunk that completes the file only once the
// file is durable: a disk flush, far longer than the link's round trips
// that set the wait for every other reply. The client waits for that one
// reply as long as for the request's, so a slow flush costs no resend and
// no time-out report.
TEST_F(Transfer, CompletingReplyThatComesLateIsAwaitedNotResent) {
    auto st = std::make_shared<Store>();
    st->rewrite = [](const DataMessage& m, size_t, std::vector<Reply>& replies) {
        if (m.offset + m.dataLen == m.fileSize)
            for (auto& r : replies) r.delay_ms = 300;
    };
    const std::string file = support::pattern_bytes(10000);
    Upload u = upload(storing(st), file);
    EXPECT_EQ(0, u.run.status);
    EXPECT_EQ(lines::progress(10000, 0), without_elapsed(u.run.out));
    EXPECT_TRUE(same_bytes(st->held, file));
    std::vector<DataMessage> chunks = harness::chunks_of(u.got);
    const auto last_sends = std::count_if(chunks.begin(), chunks.end(),
                                          [](const DataMessage& m) { return m.offset == 8192; });
    EXPECT_EQ(1, last_sends) << "the completing chunk goes once";
    // A busy machine may make an earlier reply miss its short wait; each such
    // time-out resends that chunk, and none is the completing chunk's.
    EXPECT_EQ(3u + u.timeouts, chunks.size()) << "no time-out while the completing reply comes";
}

// Twenty attempts per chunk, whatever makes them fail: each prints its
// line, the chunk goes again unchanged, and then the upload is cancelled.
// With distinct statuses, a receiver that answered is told from one that
// never did.
TEST_F(Transfer, TwentyFailedAttemptsCancel) {
    struct Case {
        const char* note;
        const char* prog;
        std::function<bool(const DataMessage&, size_t)> deliver;
        std::function<void(const DataMessage&, size_t, std::vector<Reply>&)> rewrite;
        const char* line;
        int status;
    } cases[] = {
        {"every reply names another file", "uploader", nullptr,
         [](const DataMessage&, size_t, std::vector<Reply>& replies) {
             for (auto& r : replies) r.bytes[0] = 'X';
         },
         lines::REJECTED, 0},
        {"every reply names another file, distinct statuses", "uploader_distinct", nullptr,
         [](const DataMessage&, size_t, std::vector<Reply>& replies) {
             for (auto& r : replies) r.bytes[0] = 'X';
         },
         lines::REJECTED, 2},
        {"silence after the request", "uploader_fast",
         [](const DataMessage&, size_t) { return false; }, nullptr, lines::TIMED_OUT, 0},
        {"silence after the request, distinct statuses", "uploader_distinct_fast",
         [](const DataMessage&, size_t) { return false; }, nullptr, lines::TIMED_OUT, 3},
    };
    for (const Case& c : cases) {
        auto st = std::make_shared<Store>();
        st->deliver = c.deliver;
        st->rewrite = c.rewrite;
        Upload u = upload(storing(st), support::pattern_bytes(10000), c.prog);
        std::string want;
        for (int i = 0; i < 20 - u.timeouts; ++i) want += c.line;
        EXPECT_EQ(want + lines::CANCELLED, u.run.out) << c.note;
        EXPECT_EQ(c.status, u.run.status) << c.note;
        std::vector<DataMessage> chunks = harness::chunks_of(u.got);
        ASSERT_EQ(20u, chunks.size()) << c.note;
        for (const auto& m : chunks) {
            EXPECT_EQ(0, m.offset) << c.note;
            EXPECT_EQ(4096, m.dataLen) << c.note;
        }
    }
}

// A chunk that cannot leave uses up its attempt and goes again; it counts
// for nothing until a send of it is answered.
TEST_F(Transfer, FailedSendsOfAChunkUseAttemptsAndCountNothing) {
    struct Case {
        const char* note;
        int refused;  // sends refused after the request
        bool completes;
    } cases[] = {
        {"two sends refused", 2, true},
        {"nineteen refused, the last attempt goes", 19, true},
        {"twenty refused", 20, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.note);
        std::string why = harness::refuse_outgoing_datagrams(9000, 1, c.refused);
        if (!why.empty()) GTEST_SKIP() << "cannot refuse datagrams here (" << why << "); skipped";
        auto st = std::make_shared<Store>();
        const std::string file = support::pattern_bytes(10000);
        Upload u = upload(storing(st), file);
        std::string want;
        for (int i = 0; i < c.refused; ++i) want += lines::SEND_NOT_PERMITTED;
        EXPECT_EQ(0, u.run.status);
        if (c.completes) {
            EXPECT_EQ(want + lines::progress(10000, 0), without_elapsed(u.run.out));
            EXPECT_TRUE(same_bytes(st->held, file));
            EXPECT_EQ(3u + u.timeouts, harness::chunks_of(u.got).size())
                << "the refused sends never arrived";
        } else {
            EXPECT_EQ(want + lines::CANCELLED, u.run.out);
            EXPECT_EQ(1u, u.got.size()) << "only the request arrived";
        }
    }
}

TEST_F(Transfer, DuplicatedRepliesCostNothing) {
    auto st = std::make_shared<Store>();
    st->rewrite = [](const DataMessage&, size_t, std::vector<Reply>& replies) {
        if (!replies.empty()) replies.push_back(replies[0]);
    };
    std::string file = support::pattern_bytes(50000);
    Upload u = upload(storing(st), file);
    EXPECT_EQ(lines::progress(50000, 0), without_elapsed(u.run.out));
    EXPECT_EQ(0, lines::count(u.run.out, lines::REJECTED));
    EXPECT_EQ(13u + u.timeouts, harness::chunks_of(u.got).size()) << "no chunk is sent twice";
    EXPECT_TRUE(same_bytes(st->held, file));
}

TEST_F(Transfer, FloodOfStaleRepliesNeitherRejectsNorStalls) {
    auto st = std::make_shared<Store>();
    // Every chunk is first answered by thirty replies about what was held
    // before it, then by the real answer.
    st->rewrite = [](const DataMessage& m, size_t, std::vector<Reply>& replies) {
        Reply real = replies.back();
        replies.clear();
        for (int i = 0; i < 30; ++i)
            replies.push_back({support::bytes_of(support::ack_for(m, m.offset))});
        replies.push_back(real);
    };
    std::string file = support::pattern_bytes(30000);
    Upload u = upload(storing(st), file);
    EXPECT_EQ(lines::progress(30000, 0), without_elapsed(u.run.out));
    EXPECT_EQ(8u + u.timeouts, harness::chunks_of(u.got).size());
    EXPECT_TRUE(same_bytes(st->held, file));
}

// Stale answers are answers: the receiver is there, so with distinct
// statuses the upload ends as cancelled, not as unanswered.
TEST_F(Transfer, StaleRepliesAloneStillTimeOut) {
    auto st = std::make_shared<Store>();
    // The chunk arrives, but only stale answers go back, spread over three
    // time-outs after every send: a wait that restarted its clock on each
    // would never end an attempt.
    auto stale_sent = std::make_shared<int>(0);
    st->rewrite = [stale_sent](const DataMessage& m, size_t, std::vector<Reply>& replies) {
        replies.clear();
        for (int i = 0; i < 30; ++i)
            replies.push_back({support::bytes_of(support::ack_for(m, m.offset)), i * 20});
        *stale_sent += 30;
    };
    Upload u = upload(storing(st), support::pattern_bytes(5000), "uploader_distinct_fast");
    std::string want;
    for (int i = 0; i < 20; ++i) want += lines::TIMED_OUT;
    EXPECT_EQ(want + lines::CANCELLED, u.run.out);
    EXPECT_EQ(2, u.run.status);
    EXPECT_EQ(20u, harness::chunks_of(u.got).size());
    EXPECT_EQ(600, *stale_sent) << "thirty stale answers to every send";
}

TEST_F(Transfer, LateReplyThenLostChunkNeverFakesDelivery) {
    auto st = std::make_shared<Store>();
    // The first send of chunk 1 is answered only after the client's time-out;
    // the first send of chunk 2 is lost. The late answer to chunk 1 arrives
    // while the client waits for chunk 2 and must not deliver it.
    auto sends = std::make_shared<std::map<int32_t, int>>();
    st->deliver = [sends](const DataMessage& m, size_t) {
        int n = (*sends)[m.offset]++;
        return !(m.offset == 8192 && n == 0);
    };
    st->rewrite = [sends](const DataMessage& m, size_t, std::vector<Reply>& replies) {
        if (m.offset == 4096 && (*sends)[m.offset] == 1)
            for (auto& r : replies) r.delay_ms = 300;
    };
    std::string file = support::pattern_bytes(12000);
    Upload u = upload(storing(st), file, "uploader_fast");
    EXPECT_EQ(0, u.run.status);
    EXPECT_THAT(u.run.out, HasSubstr(lines::done(12000))) << u.run.out;
    EXPECT_TRUE(same_bytes(st->held, file)) << "completion only with every byte held";
    EXPECT_EQ(0, lines::count(u.run.out, lines::REJECTED));
    // At least one for the late reply and one for the lost chunk; a busy
    // machine may add more, which must not change the outcome.
    EXPECT_LE(2, lines::count(u.run.out, lines::TIMED_OUT)) << u.run.out;
}

TEST_F(Transfer, OversizedReplyInTheDataPhaseIsFatal) {
    auto st = std::make_shared<Store>();
    st->rewrite = [](const DataMessage&, size_t, std::vector<Reply>& replies) {
        for (auto& r : replies) r.bytes += "x";
    };
    Upload u = upload(storing(st), support::pattern_bytes(10000));
    EXPECT_EQ(255, u.run.status);
    EXPECT_EQ(lines::TOO_LONG, u.run.err);
    EXPECT_EQ(1u + u.timeouts, harness::chunks_of(u.got).size());
}

// A receiver that goes away in the middle of an upload: its port refuses
// the next chunk, and the receive fails. That is fatal; with distinct
// statuses it ends as a refused connection.
TEST_F(Transfer, PortThatRefusesAChunkEndsTheUpload) {
    for (auto [prog, status] : {std::pair{"uploader", 255}, {"uploader_distinct", 3}}) {
        SCOPED_TRACE(prog);
        support::TempDir dir;
        support::write_file(dir.file("test.avi"), support::pattern_bytes(10000));
        auto first_chunk = std::make_shared<harness::Notice>();
        harness::FakeReceiver rx(scenarios::answer_request_only(first_chunk));
        ASSERT_EQ("", rx.error());
        harness::BackgroundProcess client;
        ASSERT_TRUE(client.start({harness::program(prog)}, dir.path(), dir.file("out")))
            << std::strerror(errno);
        ASSERT_TRUE(first_chunk->wait(std::chrono::seconds(30))) << "no chunk came";
        // The chunk that came is lost with the port; a send after it is
        // refused.
        rx.close_port();
        harness::RunResult r = client.wait(std::chrono::seconds(60));
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(status, r.status);
        EXPECT_EQ(lines::REFUSED, r.err);
        const std::string out = support::read_file(dir.file("out"));
        EXPECT_THAT(out, Not(HasSubstr(lines::CANCELLED))) << out;
    }
}

// A log the output is redirected to keeps the lines of every chunk the
// receiver acknowledged, even when the run is killed: a scheduled task that
// is ended leaves what it did.
TEST_F(Transfer, RedirectedLogOfAKilledRunHoldsTheAcknowledgedChunks) {
    for (int32_t acked : {4096, 16384}) {
        SCOPED_TRACE("acknowledged up to " + std::to_string(acked));
        support::TempDir dir;
        support::write_file(dir.file("test.avi"), support::pattern_bytes(40960));
        auto st = std::make_shared<Store>();
        auto past = std::make_shared<harness::Notice>();
        // From the chunk at `acked` on, the receiver falls silent; that
        // chunk's arrival says the client has dealt with every answer before.
        st->deliver = [past, acked](const DataMessage& m, size_t) {
            if (m.offset < acked) return true;
            past->post();
            return false;
        };
        harness::FakeReceiver rx(storing(st));
        ASSERT_EQ("", rx.error());
        harness::BackgroundProcess client;
        ASSERT_TRUE(client.start({harness::program("uploader")}, dir.path(), dir.file("log")))
            << std::strerror(errno);
        ASSERT_TRUE(past->wait(std::chrono::seconds(30)))
            << "the chunk at " << acked << " never came";
        client.signal(SIGKILL);
        harness::RunResult r = client.wait();
        rx.stop();
        EXPECT_EQ(SIGKILL, r.signal);
        std::string log = support::read_file(dir.file("log"));
        take_out_timeouts(log);
        EXPECT_EQ(lines::progress_until(40960, 0, acked), log);
    }
}

TEST_F(Transfer, ShortRepliesAreRejectedNotTakenFromLeftovers) {
    auto st = std::make_shared<Store>();
    // Every first answer to a chunk is cut to its first 200 bytes: the rest of
    // the client's record still holds the previous, whole reply.
    auto seen = std::make_shared<std::set<int32_t>>();
    st->rewrite = [seen](const DataMessage& m, size_t, std::vector<Reply>& replies) {
        if (seen->insert(m.offset).second) replies[0].bytes.resize(200);
    };
    std::string file = support::pattern_bytes(10000);
    Upload u = upload(storing(st), file);
    EXPECT_EQ(3, lines::count(u.run.out, lines::REJECTED));
    EXPECT_EQ(6u + u.timeouts, harness::chunks_of(u.got).size());
    EXPECT_THAT(u.run.out, HasSubstr(lines::done(10000)));
    EXPECT_TRUE(same_bytes(st->held, file));
}

// The file changes under the client while it uploads: whatever it then
// reads cannot be what the receiver was told of, so the upload is
// cancelled (so its status says, given distinct statuses), never
// completed, and no chunk reaches past the size it named.
TEST_F(Transfer, FileThatChangesDuringTheUploadIsCancelled) {
    struct Case {
        const char* note;
        int32_t size;
        int32_t at;          // when the answer to the chunk at this offset goes back...
        long long truncate;  // ...the file is cut to this size (or -1)...
        const char* append;  // ...or this is appended to it
        bool reject;         // ...and that answer is spoilt
        std::string tail;    // the output ends so
    } cases[] = {
        {"shrinks: a later read comes up short", 20000, 0, 5000, nullptr, false, lines::CANCELLED},
        {"grows: a read goes past the size named", 8192, 0, -1, "more", false, lines::CANCELLED},
        {"shrinks to the start of a rejected chunk: its re-read yields nothing", 12000, 4096, 4096,
         nullptr, true, std::string(lines::REJECTED) + lines::CANCELLED},
    };
    for (auto [prog, status] : {std::pair{"uploader", 0}, {"uploader_distinct", 2}}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(prog);
            auto st = std::make_shared<Store>();
            auto dir = std::make_shared<std::string>();
            st->rewrite = [dir, c](const DataMessage& m, size_t, std::vector<Reply>& replies) {
                if (m.offset != c.at) return;
                const std::string path = *dir + "/test.avi";
                if (c.truncate >= 0) {
                    ASSERT_EQ(0, truncate(path.c_str(), static_cast<off_t>(c.truncate)));
                }
                if (c.append != nullptr) {
                    FILE* f = std::fopen(path.c_str(), "ab");
                    ASSERT_NE(nullptr, f);
                    std::fputs(c.append, f);
                    std::fclose(f);
                }
                if (c.reject)
                    for (auto& r : replies) r.bytes[0] = 'X';
            };
            Upload u = upload(storing(st), support::pattern_bytes(static_cast<size_t>(c.size)),
                              prog, [dir](const std::string& d) { *dir = d; });
            EXPECT_EQ(status, u.run.status) << c.note;
            const std::string& tail = c.tail;
            ASSERT_LE(tail.size(), u.run.out.size()) << c.note << ": " << u.run.out;
            EXPECT_EQ(tail, u.run.out.substr(u.run.out.size() - tail.size()))
                << c.note << ": " << u.run.out;
            EXPECT_THAT(u.run.out, Not(HasSubstr("완료"))) << c.note;
            std::vector<DataMessage> chunks = harness::chunks_of(u.got);
            for (const auto& m : chunks) EXPECT_LE(m.offset + m.dataLen, c.size) << c.note;
            if (c.reject) {
                ASSERT_FALSE(chunks.empty()) << c.note;
                EXPECT_EQ(c.at, chunks.back().offset)
                    << c.note << ": nothing is sent once the re-read yields nothing";
                const auto sends =
                    std::count_if(chunks.begin(), chunks.end(),
                                  [&](const DataMessage& m) { return m.offset == c.at; });
                EXPECT_LE(1, sends) << c.note;
                EXPECT_GE(1 + u.timeouts, sends) << c.note;
            }
        }
    }
}

}  // namespace
