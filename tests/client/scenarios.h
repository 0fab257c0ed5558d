// The client's scenarios that hold on every system it is built for, in one
// table that both runners play: the Linux tests run the program, the
// Windows tests run the .exe under wine. Each runner writes test.avi, starts
// the fake receiver with the row's script, and checks the row's lines as the
// program prints them there, and its status under each scheme of exit
// statuses, with a client built for each.
#ifndef TESTS_CLIENT_SCENARIOS_H
#define TESTS_CLIENT_SCENARIOS_H

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "protocol/messages.h"
#include "tests/harness/fake_receiver.h"
#include "tests/support/bytes.h"
#include "tests/support/client_lines.h"
#include "tests/support/files.h"
#include "tests/support/records.h"

namespace scenarios {

// Answers the request with `offset` and nothing else.
inline harness::Script answer_request(int32_t offset) {
    return [offset](const harness::Datagram& d, size_t) -> std::vector<harness::Reply> {
        DataMessage m;
        if (!support::parse_data(d.bytes, m)) return {};
        return {{support::bytes_of(support::ack_for(m, offset))}};
    };
}

// Answers every datagram with `bytes`, as they are.
inline harness::Script answer_raw(std::string bytes) {
    return [bytes](const harness::Datagram&, size_t) -> std::vector<harness::Reply> {
        return {{bytes}};
    };
}

// Answers the request with 0 and no chunk, and posts `chunk` whenever one
// comes.
inline harness::Script answer_request_only(std::shared_ptr<harness::Notice> chunk) {
    return [chunk](const harness::Datagram& d, size_t) -> std::vector<harness::Reply> {
        DataMessage m;
        if (!support::parse_data(d.bytes, m)) return {};
        if (m.dataLen != 0) {
            chunk->post();
            return {};
        }
        return {{support::bytes_of(support::ack_for(m, 0))}};
    };
}

inline harness::Script silent() {
    return [](const harness::Datagram&, size_t) { return std::vector<harness::Reply>{}; };
}

// Rows of this size and more get a sparse file, so that neither memory nor
// disk is spent on the size: they end before a chunk is read.
constexpr long long SPARSE_FROM = 1LL << 30;

// Makes `path` the file of a row of `size` bytes: none when size < 0;
// sparse from SPARSE_FROM on.
inline void make_file(const std::string& path, long long size) {
    unlink(path.c_str());
    if (size < 0) return;
    if (size < SPARSE_FROM)
        return support::write_file(path, support::pattern_bytes(static_cast<size_t>(size)));
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0)
        ADD_FAILURE() << "cannot make " << path << ": " << std::strerror(errno);
    if (fd >= 0) close(fd);
}

// An upload that ends before its data phase.
struct StartUp {
    const char* note;
    // test.avi's size (-1: there is none), which the request names when it
    // is sent; from SPARSE_FROM on the runners make the file sparse.
    long long size;
    harness::Script script;
    // What the program prints on `on_stderr`'s stream as on Linux ("\n" line
    // ends); the other stream stays empty.
    std::string text;
    bool on_stderr;
    // "" when `text` is the program's own; else its own start, which the
    // system's text and one line end follow: the text differs between
    // systems (and between wine and Windows), so only that frame holds
    // everywhere.
    std::string frame;
    // The exit status of the usual scheme, and of the one in which every
    // outcome has its own (a site's choice: client/exit_statuses.h).
    int status, distinct_status;
    size_t datagrams;  // what reaches the receiver
    // Waits out the request's time-out: the Linux runner takes the build
    // with short waits.
    bool waits_out;
};

inline std::vector<StartUp> start_ups() {
    namespace lines = support::lines;
    DataMessage req{};
    std::strcpy(req.fileName, "test.avi");
    req.fileSize = 5000;
    const std::string whole = support::bytes_of(support::ack_for(req, 100));
    const std::string recv = lines::RECV_FAILED_PREFIX;
    return {
        {"receiver holds the whole file", 3000, answer_request(3000), lines::ALREADY_HELD, false,
         "", 1, 1, 1, false},
        {"empty file that the receiver lacks: already complete", 0, answer_request(0),
         lines::ALREADY_HELD, false, "", 1, 1, 1, false},
        {"position beyond the file", 5000, answer_request(6000), lines::CANCELLED, false, "", 0, 2,
         1, false},
        {"silent receiver: the time-out report, the request never repeated", 100, silent(),
         lines::TIMED_OUT, false, recv, 1, 3, 1, true},
        {"reply: empty datagram", 5000, answer_raw(""), lines::bad_reply(0), false, "", 1, 4, 1,
         false},
        {"reply: eight bytes", 5000, answer_raw(whole.substr(0, 8)), lines::bad_reply(8), false, "",
         1, 4, 1, false},
        {"reply: one byte short", 5000, answer_raw(whole.substr(0, 263)), lines::bad_reply(263),
         false, "", 1, 4, 1, false},
        {"reply: refusal", 5000, answer_request(-1), lines::refused(-1), false, "", 1, 4, 1, false},
        {"reply: most negative", 5000, answer_request(INT32_MIN), lines::refused(INT32_MIN), false,
         "", 1, 4, 1, false},
        // An answer, if not a reply: the upload is refused, not unanswered.
        {"reply: one byte long", 5000, answer_raw(whole + "x"), lines::TOO_LONG, false, recv, 1, 4,
         1, false},
        {"reply: a whole DataMessage", 5000, answer_raw(std::string(4364, 'a')), lines::TOO_LONG,
         false, recv, 1, 4, 1, false},
        {"missing file: the run-time library's report", -1, answer_request(0),
         std::string(lines::OPEN_FAILED_PREFIX) + "No such file or directory\n", true,
         lines::OPEN_FAILED_PREFIX, 255, 255, 0, false},
        // The largest size the wire carries is sent; one byte more is not.
        {"2 GiB - 1: the largest the wire carries, already held", 2147483647LL,
         answer_request(INT32_MAX), lines::ALREADY_HELD, false, "", 1, 1, 1, false},
        // long is 32 bits on Windows: a size measured through it would make
        // the second look like a file of 10 bytes.
        {"2 GiB: too large for the wire", 2147483648LL, answer_request(0),
         lines::too_large(2147483648LL), false, "", 255, 255, 0, false},
        {"4 GiB and 10 bytes: too large for the wire", 4294967296LL + 10, answer_request(0),
         lines::too_large(4294967296LL + 10), false, "", 255, 255, 0, false},
    };
}

// What a row's receiver got, when anything: one request, naming test.avi
// and the file's size.
inline void expect_request(const StartUp& c, const std::vector<harness::Datagram>& got) {
    if (got.empty()) return;
    DataMessage req;
    ASSERT_TRUE(support::parse_data(got[0].bytes, req)) << got[0].bytes.size() << " bytes";
    EXPECT_EQ("test.avi", support::name_of(req.fileName));
    EXPECT_EQ(c.size, req.fileSize);
    EXPECT_EQ(0, req.offset);
    EXPECT_EQ(0, req.dataLen);
}

// A clean upload of `size` bytes to a receiver that holds `resume` of them:
// the progress lines (support::lines::progress), then the elapsed time.
struct CleanUpload {
    int32_t size, resume;
    const char* note;
};

inline std::vector<CleanUpload> clean_uploads() {
    return {
        {10240, 0, "three chunks, the last short"},
        {10240, 4096, "resumed at a chunk boundary"},
        {10240, 5000, "resumed off a chunk boundary, two chunks left"},
        {1048576, 0, "percentage rises every few chunks"},
        {1500, 0, "one chunk from 0 to 100"},
        {8192, 0, "size a multiple of the chunk"},
        {20000, 5000, "resumed off a chunk boundary"},
        {700, 0, "under one KiB"},
        {1, 0, "a single byte"},
    };
}

}  // namespace scenarios

#endif  // TESTS_CLIENT_SCENARIOS_H
