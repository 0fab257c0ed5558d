// The client's data phase and its reports, run as the real program against
// a scripted receiver on the test's own loopback.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <memory>
#include <map>
#include <regex>
#include <set>

#include "tests/harness/fake_receiver.h"
#include "tests/harness/netns.h"
#include "tests/harness/process.h"

namespace {

using harness::Datagram;
using harness::Reply;

const char REJECTED[] = "[오류] 잘못된 Ack를 받았습니다.\n";
const char CANCELLED[] = "[오류] 전송을 취소합니다.\n";
const char TIMED_OUT[] = "[recv()] Connection timed out\n";

// A receiver in memory that really stores what it is sent: it holds bytes
// contiguously from the start and answers with how many it holds. Tests
// make it misbehave through `fault`, which may drop a chunk (return false)
// or rewrite the replies to a chunk (the request is always answered).
struct Store {
    std::string held;
    int32_t resume = 0;
    std::function<bool(const DataMessage&, size_t, std::vector<Reply>&)> fault;
};

harness::Script storing(std::shared_ptr<Store> st) {
    return [st](const Datagram& d, size_t index) -> std::vector<Reply> {
        DataMessage m;
        if (!harness::parse_data(d.bytes, m)) return {};
        std::vector<Reply> replies;
        if (m.dataLen == 0) {
            replies.push_back({harness::bytes_of(harness::ack_for(m, st->resume))});
        } else {
            bool deliver = true;
            if (st->fault) {
                std::vector<Reply> none;
                deliver = st->fault(m, index, none);
            }
            if (!deliver) return {};
            if (m.offset <= static_cast<int32_t>(st->held.size()) + st->resume &&
                m.offset + m.dataLen > static_cast<int32_t>(st->held.size()) + st->resume) {
                st->held.resize(static_cast<size_t>(m.offset - st->resume));
                st->held.append(m.data, static_cast<size_t>(m.dataLen));
            }
            int32_t holds = st->resume + static_cast<int32_t>(st->held.size());
            replies.push_back({harness::bytes_of(harness::ack_for(m, holds))});
        }
        if (st->fault && m.dataLen != 0) st->fault(m, index, replies);
        return replies;
    };
}

struct Upload {
    harness::RunResult run;
    std::vector<Datagram> got;
    std::string file;
};

Upload upload(harness::Script script, const std::string& file, const char* prog = "uploader",
              std::function<void(const std::string& dir)> before = nullptr) {
    harness::TempDir dir;
    harness::write_file(dir.file("test.avi"), file);
    if (before) before(dir.path());
    harness::FakeReceiver rx(std::move(script));
    EXPECT_EQ("", rx.error());
    Upload u;
    u.file = file;
    u.run = harness::run_program({harness::program(prog)}, dir.path());
    rx.stop();
    u.got = rx.received();
    return u;
}

// What the progress lines must be for a clean upload of `size` bytes from
// `resume`, written out from the rules: whole-KiB percentages (bytes below
// 1 KiB), catch-up lines only for a fresh upload.
std::string expected_progress(int32_t size, int32_t resume) {
    std::string out;
    char line[128];
    int32_t held = resume, last = 0;
    while (held < size) {
        held += std::min<int32_t>(4096, size - held);
        int32_t p = size < 1024 ? held * 100 / size : (held / 1024) * 100 / (size / 1024);
        if (p > last) {
            for (int32_t q = last + 1; resume == 0 && q < p; ++q) {
                std::snprintf(line, sizeof line, "現전송률 = %3d%%\n", q);
                out += line;
            }
            std::snprintf(line, sizeof line, "-> Ack 수신: Offset = %d : 現전송률 = %3d%%\n", held, p);
            out += line;
        }
        last = p;
    }
    std::snprintf(line, sizeof line, "-> 파일 전송 완료: %d 바이트\n", size);
    return out + line;
}

// Splits off the elapsed-time line, which must close the output.
std::string without_elapsed(const std::string& out) {
    static const std::regex last_line("전송 소요 시간: [0-9]+\\.[0-9]{2} seconds\\.\n$");
    std::smatch m;
    if (!std::regex_search(out, m, last_line)) {
        ADD_FAILURE() << "no elapsed-time line at the end of:\n" << out;
        return out;
    }
    return out.substr(0, static_cast<size_t>(m.position(0)));
}

// Compares two byte strings without dumping them: sizes and the first
// difference only.
testing::AssertionResult same_bytes(const std::string& want, const std::string& got) {
    if (want == got) return testing::AssertionSuccess();
    size_t at = 0;
    while (at < want.size() && at < got.size() && want[at] == got[at]) ++at;
    return testing::AssertionFailure() << "expected " << want.size() << " bytes, got " << got.size()
                                       << ", first difference at byte " << at;
}

int count_of(const std::string& text, const std::string& line) {
    int n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size())) ++n;
    return n;
}

class Transfer : public testing::Test {
protected:
    void SetUp() override { REQUIRE_PRIVATE_LOOPBACK(); }
};

TEST_F(Transfer, CleanUploadsPrintExactProgressAndDeliverEveryChunk) {
    struct Case {
        int32_t size, resume;
        const char* note;
    } cases[] = {
        {10240, 0, "three chunks, the last short"},
        {10240, 4096, "resumed at a chunk boundary"},
        {1048576, 0, "percentage rises every few chunks"},
        {1500, 0, "one chunk from 0 to 100"},
        {8192, 0, "size a multiple of the chunk"},
        {20000, 5000, "resumed off a chunk boundary"},
        {700, 0, "under one KiB"},
        {1, 0, "a single byte"},
    };
    for (const auto& c : cases) {
        std::string file = harness::pattern_bytes(static_cast<size_t>(c.size), static_cast<unsigned>(c.size));
        auto st = std::make_shared<Store>();
        st->resume = c.resume;
        Upload u = upload(storing(st), file);
        EXPECT_EQ(0, u.run.status) << c.note;
        EXPECT_EQ("", u.run.err) << c.note;
        EXPECT_EQ(expected_progress(c.size, c.resume), without_elapsed(u.run.out)) << c.note;
        EXPECT_TRUE(same_bytes(file.substr(static_cast<size_t>(c.resume)), st->held)) << c.note;

        // Every chunk exactly once, in order, at its position; bytes after a
        // short chunk are what the previous chunk left there.
        std::vector<DataMessage> chunks = harness::chunks_of(u.got);
        std::string previous(4096, '\0');
        int32_t at = c.resume;
        for (const DataMessage& m : chunks) {
            ASSERT_EQ(at, m.offset) << c.note;
            int32_t len = std::min<int32_t>(4096, c.size - at);
            ASSERT_EQ(len, m.dataLen) << c.note;
            ASSERT_TRUE(same_bytes(file.substr(static_cast<size_t>(at), static_cast<size_t>(len)), std::string(m.data, static_cast<size_t>(len)))) << c.note;
            ASSERT_TRUE(same_bytes(previous.substr(static_cast<size_t>(len)), std::string(m.data + len, static_cast<size_t>(4096 - len)))) << c.note;
            EXPECT_STREQ("test.avi", m.fileName);
            EXPECT_EQ(c.size, m.fileSize);
            previous.assign(m.data, 4096);
            at += len;
        }
        EXPECT_EQ(c.size, at) << c.note;
        EXPECT_EQ(chunks.size() + 1, u.got.size()) << c.note << ": one request, no resends";
        for (const auto& d : u.got) EXPECT_EQ(4364u, d.bytes.size()) << c.note;
    }
}

TEST_F(Transfer, FreshUploadOfTenKibibytesPrintsTheFullLadder) {
    auto st = std::make_shared<Store>();
    Upload u = upload(storing(st), harness::pattern_bytes(10240));
    std::string want;
    char line[64];
    for (int p = 1; p <= 100; ++p) {
        if (p == 40 || p == 80 || p == 100) {
            std::snprintf(line, sizeof line, "-> Ack 수신: Offset = %d : ", p == 40 ? 4096 : p == 80 ? 8192 : 10240);
            want += line;
        }
        std::snprintf(line, sizeof line, "現전송률 = %3d%%\n", p);
        want += line;
    }
    want += "-> 파일 전송 완료: 10240 바이트\n";
    EXPECT_EQ(want, without_elapsed(u.run.out));
}

TEST_F(Transfer, ReplyNamingAnotherFileIsRejectedTwentyTimesThenCancels) {
    auto st = std::make_shared<Store>();
    st->fault = [](const DataMessage&, size_t, std::vector<Reply>& replies) {
        for (auto& r : replies) r.bytes[0] = 'X';
        return true;
    };
    Upload u = upload(storing(st), harness::pattern_bytes(10000));
    std::string want;
    for (int i = 0; i < 20; ++i) want += REJECTED;
    EXPECT_EQ(want + CANCELLED, u.run.out);
    EXPECT_EQ(0, u.run.status);
    std::vector<DataMessage> chunks = harness::chunks_of(u.got);
    ASSERT_EQ(20u, chunks.size());
    for (const auto& m : chunks) {
        EXPECT_EQ(0, m.offset);
        EXPECT_EQ(4096, m.dataLen);
    }
}

TEST_F(Transfer, SilenceAfterTheRequestTimesOutTwentyTimesThenCancels) {
    auto st = std::make_shared<Store>();
    st->fault = [](const DataMessage&, size_t, std::vector<Reply>&) { return false; };
    Upload u = upload(storing(st), harness::pattern_bytes(10000), "uploader_fast");
    std::string want;
    for (int i = 0; i < 20; ++i) want += TIMED_OUT;
    EXPECT_EQ(want + CANCELLED, u.run.out);
    EXPECT_EQ(0, u.run.status);
    EXPECT_EQ(20u, harness::chunks_of(u.got).size());
}

TEST_F(Transfer, DuplicatedRepliesCostNothing) {
    auto st = std::make_shared<Store>();
    st->fault = [](const DataMessage&, size_t, std::vector<Reply>& replies) {
        if (!replies.empty()) replies.push_back(replies[0]);
        return true;
    };
    std::string file = harness::pattern_bytes(50000);
    Upload u = upload(storing(st), file);
    EXPECT_EQ(expected_progress(50000, 0), without_elapsed(u.run.out));
    EXPECT_EQ(0, count_of(u.run.out, REJECTED));
    EXPECT_EQ(13u, harness::chunks_of(u.got).size()) << "no chunk is sent twice";
    EXPECT_TRUE(same_bytes(file, st->held));
}

TEST_F(Transfer, FloodOfStaleRepliesNeitherRejectsNorStalls) {
    auto st = std::make_shared<Store>();
    // Every chunk is first answered by thirty replies about what was held
    // before it, then by the real answer.
    st->fault = [](const DataMessage& m, size_t, std::vector<Reply>& replies) {
        if (replies.empty()) return true;
        Reply real = replies.back();
        replies.clear();
        for (int i = 0; i < 30; ++i) replies.push_back({harness::bytes_of(harness::ack_for(m, m.offset))});
        replies.push_back(real);
        return true;
    };
    std::string file = harness::pattern_bytes(30000);
    Upload u = upload(storing(st), file);
    EXPECT_EQ(expected_progress(30000, 0), without_elapsed(u.run.out));
    EXPECT_EQ(8u, harness::chunks_of(u.got).size());
    EXPECT_TRUE(same_bytes(file, st->held));
}

TEST_F(Transfer, StaleRepliesAloneStillTimeOut) {
    auto st = std::make_shared<Store>();
    // Only stale answers, spread over three time-outs after every send: a
    // wait that restarted its clock on each would never end an attempt.
    st->fault = [](const DataMessage& m, size_t, std::vector<Reply>& replies) {
        replies.clear();
        for (int i = 0; i < 30; ++i) replies.push_back({harness::bytes_of(harness::ack_for(m, m.offset)), i * 20});
        return false;
    };
    Upload u = upload(storing(st), harness::pattern_bytes(5000), "uploader_fast");
    EXPECT_EQ(20, count_of(u.run.out, TIMED_OUT));
    EXPECT_EQ(0, count_of(u.run.out, REJECTED));
    EXPECT_EQ(std::string(CANCELLED), u.run.out.substr(u.run.out.size() - std::strlen(CANCELLED)));
    EXPECT_EQ(20u, harness::chunks_of(u.got).size());
}

TEST_F(Transfer, LateReplyThenLostChunkNeverFakesDelivery) {
    auto st = std::make_shared<Store>();
    // The first send of chunk 1 is answered only after the client's time-out;
    // the first send of chunk 2 is lost. The late answer to chunk 1 arrives
    // while the client waits for chunk 2 and must not deliver it.
    auto sends = std::make_shared<std::map<int32_t, int>>();
    st->fault = [sends](const DataMessage& m, size_t, std::vector<Reply>& replies) {
        int n = (*sends)[m.offset];
        if (replies.empty()) {  // deciding delivery
            ++(*sends)[m.offset];
            return !(m.offset == 8192 && n == 0);
        }
        if (m.offset == 4096 && n == 1)
            for (auto& r : replies) r.delay_ms = 300;
        return true;
    };
    std::string file = harness::pattern_bytes(12000);
    Upload u = upload(storing(st), file, "uploader_fast");
    EXPECT_EQ(0, u.run.status);
    EXPECT_NE(std::string::npos, u.run.out.find("-> 파일 전송 완료: 12000 바이트\n")) << u.run.out;
    EXPECT_TRUE(same_bytes(file, st->held)) << "completion only with every byte held";
    EXPECT_EQ(0, count_of(u.run.out, REJECTED));
    // At least one for the late reply and one for the lost chunk; a busy
    // machine may add more, which must not change the outcome.
    EXPECT_LE(2, count_of(u.run.out, TIMED_OUT)) << u.run.out;
}

TEST_F(Transfer, OversizedReplyInTheDataPhaseIsFatal) {
    auto st = std::make_shared<Store>();
    st->fault = [](const DataMessage&, size_t, std::vector<Reply>& replies) {
        for (auto& r : replies) r.bytes += "x";
        return true;
    };
    Upload u = upload(storing(st), harness::pattern_bytes(10000));
    EXPECT_EQ(255, u.run.status);
    EXPECT_EQ("[recv()] Message too long\n", u.run.err);
    EXPECT_EQ(1u, harness::chunks_of(u.got).size());
}

TEST_F(Transfer, ShortRepliesAreRejectedNotTakenFromLeftovers) {
    auto st = std::make_shared<Store>();
    // Every first answer to a chunk is cut to its first 200 bytes: the rest of
    // the client's record still holds the previous, whole reply.
    auto seen = std::make_shared<std::set<int32_t>>();
    st->fault = [seen](const DataMessage& m, size_t, std::vector<Reply>& replies) {
        if (!replies.empty() && seen->insert(m.offset).second) replies[0].bytes.resize(200);
        return true;
    };
    std::string file = harness::pattern_bytes(10000);
    Upload u = upload(storing(st), file);
    EXPECT_EQ(3, count_of(u.run.out, REJECTED));
    EXPECT_EQ(6u, harness::chunks_of(u.got).size());
    EXPECT_NE(std::string::npos, u.run.out.find("-> 파일 전송 완료: 10000 바이트\n"));
    EXPECT_TRUE(same_bytes(file, st->held));
}

TEST_F(Transfer, FileThatShrinksDuringTheUploadIsCancelled) {
    auto st = std::make_shared<Store>();
    auto dir = std::make_shared<std::string>();
    st->fault = [dir](const DataMessage& m, size_t, std::vector<Reply>& replies) {
        if (!replies.empty() && m.offset == 0) truncate((*dir + "/test.avi").c_str(), 5000);
        return true;
    };
    Upload u = upload(storing(st), harness::pattern_bytes(20000), "uploader",
                      [dir](const std::string& d) { *dir = d; });
    EXPECT_EQ(0, u.run.status);
    EXPECT_EQ(std::string(CANCELLED), u.run.out.substr(u.run.out.size() - std::strlen(CANCELLED))) << u.run.out;
    EXPECT_EQ(std::string::npos, u.run.out.find("완료"));
}

TEST_F(Transfer, FileThatGrowsDuringTheUploadIsCancelled) {
    auto st = std::make_shared<Store>();
    auto dir = std::make_shared<std::string>();
    st->fault = [dir](const DataMessage& m, size_t, std::vector<Reply>& replies) {
        if (!replies.empty() && m.offset == 0) {
            FILE* f = std::fopen((*dir + "/test.avi").c_str(), "ab");
            std::fputs("more", f);
            std::fclose(f);
        }
        return true;
    };
    Upload u = upload(storing(st), harness::pattern_bytes(8192), "uploader",
                      [dir](const std::string& d) { *dir = d; });
    EXPECT_EQ(0, u.run.status);
    EXPECT_EQ(std::string(CANCELLED), u.run.out.substr(u.run.out.size() - std::strlen(CANCELLED))) << u.run.out;
    for (const auto& m : harness::chunks_of(u.got)) EXPECT_LE(m.offset + m.dataLen, 8192);
}

}  // namespace
