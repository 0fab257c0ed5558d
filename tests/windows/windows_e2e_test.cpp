// The cross-built Windows client (uploader.exe) run under wine against a
// scripted receiver on the test's own loopback, each test in a wine prefix
// of its own (tests/windows/wine.h).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "tests/client/scenarios.h"
#include "tests/harness/fake_receiver.h"
#include "tests/harness/netns.h"
#include "tests/harness/process.h"
#include "tests/support/bytes.h"
#include "tests/support/client_lines.h"
#include "tests/support/files.h"
#include "tests/support/records.h"
#include "tests/windows/wine.h"
#include "version/version.h"

#ifndef UPLOAD_WINDOWS_EXE
#error "UPLOAD_WINDOWS_EXE must name the cross-built client"
#endif
#if !defined(LAN_RECEIVER) || !defined(LAN_CLIENT) || !defined(UPLOAD_COMPANY_NAME) || \
    !defined(UPLOAD_COPYRIGHT)
#error "LAN_RECEIVER, LAN_CLIENT, UPLOAD_COMPANY_NAME and UPLOAD_COPYRIGHT must be defined"
#endif

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;
using harness::Datagram;
using harness::Reply;
using scenarios::answer_request;
using wine::console_bytes;
using wine::describe;
using wine::tools;
using wine::utf16;
using wine::wine_argv;
using wine::WINE_LIMIT;

// Runs argv[0] in `cwd` on a pseudo-terminal of its own, as on a terminal
// window, and returns what the terminal received (in out) and the status.
harness::RunResult run_on_terminal(const std::vector<std::string>& argv, const std::string& cwd,
                                   std::chrono::milliseconds limit) {
    harness::RunResult r;
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) {
        ADD_FAILURE() << "forkpty: " << std::strerror(errno);
        return r;
    }
    if (pid == 0) {
        if (chdir(cwd.c_str()) == 0) execv(args[0], args.data());
        _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            r.timed_out = true;
            break;
        }
        pollfd p{master, POLLIN, 0};
        int n = poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) continue;
        char buf[4096];
        ssize_t got = read(master, buf, sizeof buf);
        // EIO: every process that had the terminal open has closed it.
        if (got <= 0) break;
        r.out.append(buf, static_cast<size_t>(got));
    }
    close(master);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    return r;
}

// What a terminal shows of `raw`: wine's console draws its screen with
// cursor and erase sequences, moving right instead of writing blanks.
std::string as_shown(const std::string& raw) {
    static const std::regex right("\x1b\\[([0-9]*)C");
    static const std::regex other("\x1b\\[[?0-9;]*[A-Za-z]");
    std::string shown;
    std::smatch m;
    std::string rest = raw;
    while (std::regex_search(rest, m, right)) {
        shown += m.prefix().str() + std::string(m[1].length() ? std::stoul(m[1].str()) : 1, ' ');
        rest = m.suffix().str();
    }
    shown = std::regex_replace(shown + rest, other, "");
    shown.erase(std::remove(shown.begin(), shown.end(), '\r'), shown.end());
    return shown;
}

struct Upload {
    harness::RunResult run;
    std::vector<Datagram> got;
    int timeouts = 0;  // receive reports of the data phase taken out of run.out
};

// Removes the receive reports ("[recv()] ..." lines) from the output of a
// run that got past the handshake, and returns how many there were. A
// receive in the data phase that fails otherwise ends the run at once, so
// all but a last one are time-outs.
int take_out_receive_reports(std::string& out) {
    int n = 0;
    for (size_t at = out.find("[recv()] "); at != std::string::npos;
         at = out.find("[recv()] ", at)) {
        size_t end = out.find("\r\n", at);
        out.erase(at, end == std::string::npos ? std::string::npos : end + 2 - at);
        ++n;
    }
    return n;
}

class WindowsClient : public wine::WineTest {
protected:
    // Runs `exe` (uploader.exe unless told) in a folder holding test.avi
    // with `content` (none when `present` is false) against a receiver
    // following `script`.
    // The client waits for a chunk's reply as long as the link's round trips
    // say, which on loopback is one timer tick, and a busy machine may keep
    // the receiver from answering that soon. Tests that are not about
    // time-outs must not fail on one: unless `keep_timeouts`, the data
    // phase's receive reports are taken out of the output and counted, and
    // each may add a resend.
    Upload upload(harness::Script script, const std::string& content, bool present = true,
                  bool keep_timeouts = false, const std::string& exe = UPLOAD_WINDOWS_EXE) {
        if (present) support::write_file(work_ + "/test.avi", content);
        harness::FakeReceiver rx(std::move(script));
        EXPECT_EQ("", rx.error());
        Upload u;
        u.run = run_exe(exe, {});
        rx.stop();
        u.got = rx.received();
        // A receive report that ends the run with status 1 is the handshake's.
        if (!keep_timeouts && u.run.status != 1) u.timeouts = take_out_receive_reports(u.run.out);
        return u;
    }
};

// The file of `size` bytes as the chunks among `got` rebuild it; what no
// chunk carried stays zero.
std::string held_by_receiver(const std::vector<Datagram>& got, size_t size) {
    std::string held(size, '\0');
    for (const DataMessage& m : harness::chunks_of(got)) {
        if (m.offset < 0 || m.dataLen < 1 ||
            static_cast<size_t>(m.offset) + static_cast<size_t>(m.dataLen) > size) {
            ADD_FAILURE() << "chunk outside the file: offset " << m.offset << ", dataLen "
                          << m.dataLen;
            continue;
        }
        held.replace(static_cast<size_t>(m.offset), static_cast<size_t>(m.dataLen), m.data,
                     static_cast<size_t>(m.dataLen));
    }
    return held;
}

std::string rate_line(int percent) { return support::lines::rate(percent); }

std::string ack_line(int32_t offset, int percent) { return support::lines::ack(offset, percent); }

// The clean uploads of the Linux tests' table (tests/client/scenarios.h).
TEST_F(WindowsClient, UploadWritesItsLinesInCodePage949WithCrLf) {
    for (const scenarios::CleanUpload& c : scenarios::clean_uploads()) {
        const std::string file =
            support::pattern_bytes(static_cast<size_t>(c.size), static_cast<unsigned>(c.size));
        Upload u = upload(harness::honest_receiver(c.resume), file);
        EXPECT_EQ(0, u.run.status) << c.note << ": " << describe(u.run);
        EXPECT_EQ("", u.run.err) << c.note;

        const std::string want = console_bytes(support::lines::progress(c.size, c.resume));
        ASSERT_LE(want.size(), u.run.out.size()) << c.note << ": " << u.run.out;
        EXPECT_EQ(want, u.run.out.substr(0, want.size())) << c.note;
        const std::string elapsed = u.run.out.substr(want.size());
        const std::string label = console_bytes(support::lines::ELAPSED_PREFIX);
        EXPECT_EQ(label, elapsed.substr(0, label.size())) << c.note;
        EXPECT_TRUE(std::regex_match(elapsed.substr(std::min(label.size(), elapsed.size())),
                                     std::regex("[0-9]+\\.[0-9]{2} seconds\\.\r\n")))
            << c.note << ": " << elapsed;

        // Every datagram is a whole record, and the receiver got the file.
        for (const Datagram& d : u.got) EXPECT_EQ(4364u, d.bytes.size()) << c.note;
        // Each chunk once, again only after a time-out.
        std::vector<int32_t> offsets, want_offsets;
        for (int32_t at = c.resume; at < c.size; at += 4096) want_offsets.push_back(at);
        int resends = 0;
        for (const DataMessage& m : harness::chunks_of(u.got)) {
            if (!offsets.empty() && offsets.back() == m.offset) {
                ++resends;
                continue;
            }
            offsets.push_back(m.offset);
        }
        EXPECT_EQ(want_offsets, offsets) << c.note;
        EXPECT_EQ(u.timeouts, resends) << c.note;
        const size_t from = static_cast<size_t>(c.resume);
        EXPECT_TRUE(support::same_bytes(held_by_receiver(u.got, file.size()).substr(from),
                                        file.substr(from)))
            << c.note;
    }
}

// What the start-up ends with on every system (tests/client/scenarios.h),
// in code page 949 with CR LF. The system's texts differ between wine and
// Windows, so of a report that carries one only the frame is checked: the
// program's own start, some text, and one CR LF.
TEST_F(WindowsClient, StartUpEndsAsTheSharedTableSays) {
    std::string distinct;
    beside_exe("uploader_distinct.exe", distinct);
    if (distinct.empty()) return;
    for (const std::string& exe : {std::string(UPLOAD_WINDOWS_EXE), distinct}) {
        for (const scenarios::StartUp& c : scenarios::start_ups()) {
            SCOPED_TRACE(std::string(c.note) + " (" + exe + ")");
            scenarios::make_file(work_ + "/test.avi", c.size);
            Upload u = upload(c.script, "", false, true, exe);
            const std::string& text = c.on_stderr ? u.run.err : u.run.out;
            if (c.frame.empty()) {
                EXPECT_EQ(console_bytes(c.text), text) << describe(u.run);
            } else {
                const std::string frame = console_bytes(c.frame);
                EXPECT_EQ(0u, text.rfind(frame, 0)) << text;
                EXPECT_GT(text.size(), frame.size() + 2) << "no error text: " << text;
                EXPECT_EQ(text.size() - 2, text.find_first_of("\r\n"))
                    << "not one CR LF line: " << text;
            }
            EXPECT_EQ("", c.on_stderr ? u.run.out : u.run.err);
            EXPECT_EQ(exe == distinct ? c.distinct_status : c.status, u.run.status);
            // The request reached this test's receiver: the client's socket lives
            // in the test's namespace.
            EXPECT_EQ(c.datagrams, u.got.size()) << "nothing is sent after the request";
            scenarios::expect_request(c, u.got);
        }
    }
}

// A reply that names another file is rejected and the chunk sent again,
// twenty times, then the upload is cancelled: no time-out is involved.
// With distinct statuses the cancel is told apart from a stored upload.
TEST_F(WindowsClient, RejectedRepliesAreReportedTwentyTimesThenCancel) {
    std::string distinct;
    beside_exe("uploader_distinct.exe", distinct);
    if (distinct.empty()) return;
    for (auto [exe, status] : {std::pair{std::string(UPLOAD_WINDOWS_EXE), 0}, {distinct, 2}}) {
        SCOPED_TRACE(exe);
        auto st = std::make_shared<harness::Store>();
        st->rewrite = [](const DataMessage&, size_t, std::vector<Reply>& replies) {
            for (auto& r : replies) r.bytes[0] = 'X';
        };
        Upload u =
            upload(harness::storing_receiver(st), support::pattern_bytes(10000), true, false, exe);
        std::string want;
        for (int i = 0; i < 20 - u.timeouts; ++i) want += support::lines::REJECTED;
        EXPECT_EQ(console_bytes(want + support::lines::CANCELLED), u.run.out) << describe(u.run);
        EXPECT_EQ(status, u.run.status);
        std::vector<DataMessage> chunks = harness::chunks_of(u.got);
        ASSERT_EQ(20u, chunks.size());
        for (const DataMessage& m : chunks) {
            EXPECT_EQ(0, m.offset);
            EXPECT_EQ(4096, m.dataLen);
        }
    }
}

// A receiver that goes away in the middle of an upload ends a client with
// distinct statuses as a refused or unanswered connection: Windows reports
// the port's refusal of the next chunk as a failed receive, wine only lets
// every send of it time out.
TEST_F(WindowsClient, ReceiverGoneInTheDataPhaseIsARefusedConnection) {
    std::string distinct;
    beside_exe("uploader_distinct.exe", distinct);
    if (distinct.empty()) return;
    support::write_file(work_ + "/test.avi", support::pattern_bytes(10000));
    auto first_chunk = std::make_shared<harness::Notice>();
    harness::FakeReceiver rx(scenarios::answer_request_only(first_chunk));
    ASSERT_EQ("", rx.error());
    harness::BackgroundProcess client;
    ASSERT_TRUE(
        client.start(wine_argv(prefix_, tmp_, tools().wine, {distinct}), work_, dir_.file("out")))
        << std::strerror(errno);
    ASSERT_TRUE(first_chunk->wait(WINE_LIMIT)) << "no chunk came";
    rx.close_port();
    harness::RunResult r = client.wait(WINE_LIMIT);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(3, r.status) << describe(r);
    const std::string out = support::read_file(dir_.file("out"));
    EXPECT_THAT(out, Not(HasSubstr(console_bytes(support::lines::DONE_PREFIX)))) << out;
}

// Output redirected to a file, as a scheduled task keeps its log: the log
// of a run that is killed (TerminateProcess, here the end of wine's
// process) holds the lines of every chunk the receiver acknowledged.
TEST_F(WindowsClient, RedirectedLogOfAKilledRunHoldsTheAcknowledgedChunks) {
    constexpr int32_t ACKED = 16384;
    support::write_file(work_ + "/test.avi", support::pattern_bytes(40960));
    auto st = std::make_shared<harness::Store>();
    auto past = std::make_shared<harness::Notice>();
    // From the chunk at ACKED on the receiver falls silent; that chunk's
    // arrival says the client has dealt with every answer before it.
    st->deliver = [past](const DataMessage& m, size_t) {
        if (m.offset < ACKED) return true;
        past->post();
        return false;
    };
    harness::FakeReceiver rx(harness::storing_receiver(st));
    ASSERT_EQ("", rx.error());
    harness::BackgroundProcess client;
    ASSERT_TRUE(client.start(wine_argv(prefix_, tmp_, tools().wine, {UPLOAD_WINDOWS_EXE}), work_,
                             dir_.file("log")))
        << std::strerror(errno);
    ASSERT_TRUE(past->wait(WINE_LIMIT)) << "the chunk at " << ACKED << " never came";
    client.signal(SIGKILL);
    harness::RunResult r = client.wait(WINE_LIMIT);
    rx.stop();
    EXPECT_EQ(SIGKILL, r.signal) << describe(r);
    std::string log = support::read_file(dir_.file("log"));
    take_out_receive_reports(log);
    EXPECT_EQ(console_bytes(support::lines::progress_until(40960, 0, ACKED)), log);
}

// The reply longer than a record fails the receive with WSAEMSGSIZE; the
// fatal report is a message box, which returns at once without a display.
TEST_F(WindowsClient, FailedReceiveInTheDataPhaseEndsWithStatus255) {
    harness::Script script = [](const Datagram& d, size_t index) -> std::vector<Reply> {
        DataMessage m;
        if (!support::parse_data(d.bytes, m)) return {};
        std::string ack =
            support::bytes_of(support::ack_for(m, index == 0 ? 0 : m.offset + m.dataLen));
        if (index > 0) ack += "x";
        return {{ack}};
    };
    Upload u = upload(script, support::pattern_bytes(10240));
    EXPECT_EQ(255, u.run.status) << describe(u.run);
    EXPECT_EQ("", u.run.out) << "no progress, no cancel line";
    EXPECT_EQ(2u + u.timeouts, u.got.size()) << "the request and the first chunk, once";
}

// The console report of a socket error ends its line with exactly one CR LF,
// whether the system's text brings its own line end (wine and Windows have
// one for WSAECONNRESET) or there is no text for the code at all.
TEST_F(WindowsClient, SocketErrorReportEndsWithOneCrLf) {
    std::string probe;
    beside_exe("report_probe.exe", probe);
    if (probe.empty()) return;
    harness::RunResult reset = run_exe(probe, {"10054"});
    EXPECT_EQ(0u, reset.out.rfind("[recv()] ", 0)) << reset.out;
    EXPECT_GT(reset.out.size(), std::strlen("[recv()] \r\n")) << "no error text";
    EXPECT_EQ(reset.out.size() - 2, reset.out.find_first_of("\r\n"))
        << "not one CR LF line: " << reset.out;

    harness::RunResult unknown = run_exe(probe, {"10999"});
    EXPECT_EQ("[recv()] Windows Sockets error 10999\r\n", unknown.out);
}

// Chunk arrivals in order, with the time each came, noted by a script.
struct Arrivals {
    std::mutex mu;
    std::vector<std::pair<int32_t, std::chrono::steady_clock::time_point>> chunks;
    void note(int32_t offset) {
        std::lock_guard<std::mutex> lock(mu);
        chunks.emplace_back(offset, std::chrono::steady_clock::now());
    }
    // How often the chunk at `offset` arrived so far.
    size_t count(int32_t offset) const {
        size_t n = 0;
        for (const auto& c : chunks) n += c.first == offset;
        return n;
    }
    // Milliseconds between the i-th and j-th arrival of the chunk at `offset`.
    double gap_ms(int32_t offset, size_t i, size_t j) {
        std::vector<std::chrono::steady_clock::time_point> at;
        for (const auto& c : chunks)
            if (c.first == offset) at.push_back(c.second);
        if (j >= at.size()) {
            ADD_FAILURE() << "chunk " << offset << " arrived " << at.size() << " times";
            return 0;
        }
        return std::chrono::duration<double, std::milli>(at[j] - at[i]).count();
    }
};

// An honest receiver that notes each chunk's arrival in `log` and answers
// it with what `shape` makes of its honest answers.
harness::Script noted(
    std::shared_ptr<Arrivals> log,
    std::function<std::vector<Reply>(const DataMessage&, std::vector<Reply>)> shape) {
    harness::Script honest = harness::honest_receiver(0);
    return [log, honest, shape](const Datagram& d, size_t index) -> std::vector<Reply> {
        DataMessage m;
        std::vector<Reply> real = honest(d, index);
        if (!support::parse_data(d.bytes, m) || m.dataLen == 0) return real;
        log->note(m.offset);
        return shape(m, std::move(real));
    };
}

// Lines of `out` that report a failed receive.
int recv_reports(const std::string& out) {
    int n = 0;
    for (size_t at = out.find("[recv()] "); at != std::string::npos;
         at = out.find("[recv()] ", at + 1))
        ++n;
    return n;
}

// The chunk's wait is select() before recv: a lost reply is resent after
// the short wait a fast link earns, and a link that dies after the
// handshake gets its twenty sends over 10 to 21 seconds.
TEST_F(WindowsClient, DataPhaseWaitsFollowTheLinkAndBackOff) {
    {
        SCOPED_TRACE("the reply to one send is lost");
        auto log = std::make_shared<Arrivals>();
        harness::Script script = noted(log, [log](const DataMessage& m, std::vector<Reply> r) {
            return m.offset == 4096 && log->count(4096) == 1 ? std::vector<Reply>{} : r;
        });
        Upload u = upload(script, support::pattern_bytes(12000, 3), true, true);
        EXPECT_EQ(0, u.run.status) << describe(u.run);
        EXPECT_THAT(u.run.out, HasSubstr(console_bytes(support::lines::done(12000)))) << u.run.out;
        EXPECT_LE(1, recv_reports(u.run.out)) << u.run.out;
        EXPECT_LT(log->gap_ms(4096, 0, 1), 500.0)
            << "the resend waited out more than a fast link's wait";
    }
    {
        SCOPED_TRACE("the link dies after the handshake");
        auto log = std::make_shared<Arrivals>();
        harness::Script script =
            noted(log, [](const DataMessage&, std::vector<Reply>) { return std::vector<Reply>{}; });
        Upload u = upload(script, support::pattern_bytes(10000, 4), true, true);
        EXPECT_EQ(0, u.run.status) << describe(u.run);
        EXPECT_EQ(20, recv_reports(u.run.out)) << u.run.out;
        const std::string cancelled = console_bytes(support::lines::CANCELLED);
        ASSERT_LE(cancelled.size(), u.run.out.size());
        EXPECT_EQ(cancelled, u.run.out.substr(u.run.out.size() - cancelled.size()));
        ASSERT_EQ(20u, log->chunks.size());
        // The last wait (a second) follows the last send; wine's own start
        // and end stay out of the figure.
        const double sends_ms = log->gap_ms(0, 0, 19);
        EXPECT_GE(sends_ms + 1000, 10000.0);
        EXPECT_LE(sends_ms + 1000, 21000.0);
        EXPECT_LT(log->gap_ms(0, 0, 1), 500.0);
        EXPECT_GE(log->gap_ms(0, 18, 19), 900.0);
    }
}

// Stale replies are skipped without costing an attempt, and they do not
// stretch the wait past its deadline: a chunk answered only by a stream of
// them is sent again after its short wait.
TEST_F(WindowsClient, StaleRepliesNeitherRejectNorStretchTheWait) {
    auto log = std::make_shared<Arrivals>();
    harness::Script script = noted(log, [log](const DataMessage& m, std::vector<Reply> real) {
        std::vector<Reply> r;
        const std::string stale = support::bytes_of(support::ack_for(m, m.offset));
        if (m.offset == 4096 && log->count(4096) == 1) {
            // The first send of the second chunk: stale answers only, one
            // every 20 ms for 600 ms.
            for (int i = 0; i < 30; ++i) r.push_back({stale, i * 20});
            return r;
        }
        for (int i = 0; i < 30; ++i) r.push_back({stale});
        r.push_back(real.back());
        return r;
    });
    const std::string file = support::pattern_bytes(10240, 5);
    Upload u = upload(script, file, true, true);
    EXPECT_EQ(0, u.run.status) << describe(u.run);
    EXPECT_THAT(u.run.out, Not(HasSubstr(console_bytes(support::lines::REJECTED)))) << u.run.out;
    EXPECT_THAT(u.run.out, HasSubstr(console_bytes(support::lines::done(10240)))) << u.run.out;
    EXPECT_LE(1, recv_reports(u.run.out)) << u.run.out;
    EXPECT_LT(log->gap_ms(4096, 0, 1), 500.0) << "stale replies stretched the wait";
    EXPECT_TRUE(held_by_receiver(u.got, file.size()) == file);
}

// On a terminal, which wine makes a console, the program's lines and the
// system's texts reach the console as UTF-16, so they read right whatever
// the console's code page (wine's, here, is 1252): wine shows them on the
// terminal as UTF-8.
TEST_F(WindowsClient, KoreanTextIsReadableOnAConsole) {
    std::string probe;
    beside_exe("report_probe.exe", probe);
    if (probe.empty()) return;
    const std::vector<std::string> utf8 = {"LC_ALL=C.UTF-8"};

    support::write_file(work_ + "/test.avi", support::pattern_bytes(10240, 7));
    harness::FakeReceiver rx(harness::honest_receiver(0));
    ASSERT_EQ("", rx.error());
    harness::RunResult r = run_on_terminal(
        wine_argv(prefix_, tmp_, tools().wine, {UPLOAD_WINDOWS_EXE}, utf8), work_, WINE_LIMIT);
    rx.stop();
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(0, r.status);
    const std::string shown = as_shown(r.out);
    for (const std::string& line : {rate_line(1), ack_line(10240, 100), support::lines::done(10240),
                                    std::string("전송 소요 시간: ")})
        EXPECT_THAT(shown, HasSubstr(line)) << "not shown: " << line << "in:\n" << shown;

    harness::RunResult report = run_on_terminal(
        wine_argv(prefix_, tmp_, tools().wine, {probe, "10999"}, utf8), work_, WINE_LIMIT);
    EXPECT_EQ("[recv()] Windows Sockets error 10999\n", as_shown(report.out));
}

// A fatal report is a message box only where the window station is visible;
// in a service, or a task run with nobody logged on, a box would wait for
// ever for a click, so the report is one line on standard error. The
// status is -1 either way.
TEST_F(WindowsClient, FatalReportIsABoxOnlyWhereTheWindowStationIsVisible) {
    std::string probe;
    beside_exe("report_probe.exe", probe);
    if (probe.empty()) return;
    struct Case {
        const char* note;
        std::vector<std::string> args;
        bool line;  // on standard error, else a box
    } cases[] = {
        // Without a display wine's box returns at once.
        {"wine's visible window station", {"fatal", "10054"}, false},
        {"a window station that is not visible", {"hidden-station", "10054"}, true},
        {"the box declined by the caller", {"fatal-line", "10054"}, true},
    };
    for (const Case& c : cases) {
        harness::RunResult r = run_exe(probe, c.args);
        EXPECT_EQ(255, r.status) << c.note << ": " << describe(r);
        EXPECT_EQ("", r.out) << c.note;
        if (!c.line) {
            EXPECT_EQ("", r.err) << c.note;
            continue;
        }
        EXPECT_EQ(0u, r.err.rfind("[recv()] ", 0)) << c.note << ": " << r.err;
        EXPECT_GT(r.err.size(), std::strlen("[recv()] \r\n")) << c.note << ": no error text";
        EXPECT_EQ(r.err.size() - 2, r.err.find_first_of("\r\n"))
            << c.note << ": not one CR LF line: " << r.err;
    }
}

// The client built for another host's address uploads from a second host,
// joined to the test's by a veth pair, to the real receiver bound there.
TEST_F(WindowsClient, ClientBuiltForTheReceiversAddressUploadsAcrossTheLink) {
    std::string exe;
    beside_exe("uploader_lan_test.exe", exe);
    if (exe.empty()) return;
    harness::PeerHost client_host;
    const std::string why = client_host.open(LAN_RECEIVER, LAN_CLIENT);
    if (!why.empty())
        GTEST_SKIP() << "no second host joined by a veth pair (" << why << "); skipped";

    support::TempDir store;
    const std::string file = support::pattern_bytes(300000, 8);
    support::write_file(work_ + "/test.avi", file);
    harness::BackgroundProcess receiver;
    ASSERT_TRUE(harness::start_receiver_at(receiver, LAN_RECEIVER, store.path())) << receiver.err();

    // wine's wineserver, which makes the sockets, starts on the client's
    // host with the program.
    harness::RunResult r = client_host.on_host([&] { return run_exe(exe, {}); });
    EXPECT_EQ(0, r.status) << describe(r);
    EXPECT_THAT(r.out, HasSubstr(console_bytes(support::lines::done(300000)))) << r.out;
    EXPECT_TRUE(support::same_bytes(
        support::read_file(store.file(std::string(LAN_CLIENT) + "/test.avi")), file));
}

// Properties > Details tells who ships an .exe and which receiver it was
// built for, and its manifest runs it without elevation on every Windows
// from Vista on.
TEST_F(WindowsClient, ExeNamesItsVersionAndReceiverAndCarriesAManifest) {
    std::string lan;
    beside_exe("uploader_lan_test.exe", lan);
    if (lan.empty()) return;
    struct Case {
        std::string exe, receiver;
    } cases[] = {
        {UPLOAD_WINDOWS_EXE, "127.0.0.1"},
        {lan, LAN_RECEIVER},
    };
    for (const Case& c : cases) {
        const std::string bytes = support::read_file(c.exe);
        for (const std::string& text : {std::string("udp-upload"), std::string(UDP_UPLOAD_VERSION),
                                        "Receiver " + c.receiver + " port 9000 (UDP)"})
            EXPECT_NE(std::string::npos, bytes.find(utf16(text))) << c.exe << " lacks " << text;
        // Who ships it, for software inventories and allow-lists.
        EXPECT_EQ(UPLOAD_COMPANY_NAME, wine::version_string(bytes, "CompanyName")) << c.exe;
        EXPECT_EQ(UPLOAD_COPYRIGHT, wine::version_string(bytes, "LegalCopyright")) << c.exe;
        for (const char* text : {"level=\"asInvoker\"", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",
                                 "{e2011457-1546-43c5-a5fe-008deee3d3f0}"})
            EXPECT_NE(std::string::npos, bytes.find(text)) << c.exe << "'s manifest lacks " << text;
    }
}

// Every function the .exe imports is one that Windows XP SP3 has
// (xp_imports.txt), and its header asks for no newer system, so that a new
// dependency is a decision, not an accident.
TEST_F(WindowsClient, ImportsAreAllInWindowsXpSp3) { wine::expect_runs_on_xp(UPLOAD_WINDOWS_EXE); }

}  // namespace
