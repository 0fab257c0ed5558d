// The receiver as an operator runs it under systemd: it tells the service
// manager when it serves, how it does, that its loop is alive and that it
// stops (a fake NOTIFY_SOCKET); its lines reach the journal as entries with
// the fields of their upload (a fake journal socket in a /run of the
// test's own); it writes its metrics file; its status view reads the
// storage a real upload left.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/messages.h"
#include "tests/harness/fake_receiver.h"
#include "tests/harness/netns.h"
#include "tests/harness/process.h"
#include "tests/support/bytes.h"
#include "tests/support/files.h"
#include "tests/support/records.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using harness::BackgroundProcess;
using harness::program;
using support::pattern_bytes;
using support::read_file;
using support::TempDir;
using support::write_file;

// A Unix datagram socket bound at a path, as the service manager's
// notification socket and the journal's socket are.
class DatagramSink {
public:
    explicit DatagramSink(const std::string& path) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0)
            << path << ": " << std::strerror(errno);
    }
    ~DatagramSink() { close(fd_); }
    // The next datagram, or "" when none comes within `limit`.
    std::string next(std::chrono::milliseconds limit) {
        timeval tv{static_cast<time_t>(limit.count() / 1000),
                   static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[65536];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }
    // Datagrams until one for which `done` is true, within `limit` in all;
    // that one, or "".
    template <typename Pred>
    std::string until(Pred done, std::chrono::milliseconds limit = 10s) {
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            std::string d = next(left + 1ms);
            if (!d.empty() && done(d)) return d;
        }
        return "";
    }

private:
    int fd_ = -1;
};

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The receiver's command line with the environment `vars` before it.
std::vector<std::string> with_env(std::vector<std::string> vars, std::vector<std::string> argv) {
    vars.insert(vars.begin(), "/usr/bin/env");
    vars.insert(vars.end(), argv.begin(), argv.end());
    return vars;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool ADDRESS_SANITIZER = true;
#else
constexpr bool ADDRESS_SANITIZER = false;
#endif

// The variables that preload the test library holding back every sendto
// (every reply) by `ms`.
std::vector<std::string> slow_replies(int ms) {
    std::vector<std::string> env = {std::string("LD_PRELOAD=") + SLOW_SYNC_LIBRARY,
                                    "SLOW_SEND_MS=" + std::to_string(ms)};
    // ASan wants its runtime first among the loaded libraries.
    if (ADDRESS_SANITIZER) {
        const char* given = std::getenv("ASAN_OPTIONS");
        env.push_back(std::string("ASAN_OPTIONS=") + (given ? given : "") +
                      (given && *given ? ":" : "") + "verify_asan_link_order=0");
    }
    return env;
}

AckMessage exchange(harness::UdpPeer& peer, const DataMessage& m, int ms = 5000) {
    peer.send_bytes(&m, sizeof m);
    AckMessage ack{};
    ack.offset = INT32_MIN;
    EXPECT_EQ(peer.receive(&ack, sizeof ack, ms), static_cast<ssize_t>(sizeof ack)) << "no reply";
    return ack;
}

// Uploads `file` as `name` in raw datagrams, checking every reply.
void upload(harness::UdpPeer& peer, const std::string& name, const std::string& file) {
    const int32_t size = static_cast<int32_t>(file.size());
    ASSERT_EQ(exchange(peer, support::data_message(name, size)).offset, 0);
    for (int32_t at = 0; at < size; at += CHUNK_SIZE) {
        std::string part = file.substr(static_cast<size_t>(at), CHUNK_SIZE);
        int32_t want = at + static_cast<int32_t>(part.size());
        ASSERT_EQ(exchange(peer, support::data_message(name, size, at, part)).offset, want);
    }
}

TEST(Operations, ReadyOnlyOnceItServesThenItsStatusAndItsStop) {
    REQUIRE_PRIVATE_LOOPBACK();
    TempDir tmp;
    DatagramSink manager(tmp.file("notify"));
    BackgroundProcess receiver;
    ASSERT_TRUE(receiver.start(
        with_env({"NOTIFY_SOCKET=" + tmp.file("notify")}, {program("receiver"), "--dir", "store"}),
        tmp.path()));
    std::string ready = manager.until([](const std::string& d) { return has(d, "READY=1"); });
    ASSERT_NE(ready, "") << receiver.err();
    EXPECT_TRUE(has(ready, "STATUS=0 uploads under way; since start 0 stored, 0 bytes received"))
        << ready;
    // Told nothing but READY, a client is served at once.
    harness::UdpPeer peer;
    upload(peer, "test.avi", pattern_bytes(10000));
    std::string status = manager.until([](const std::string& d) {
        return has(d, "STATUS=0 uploads under way; since start 1 stored, 9.8 KiB received");
    });
    EXPECT_NE(status, "") << "no status line told of the upload";
    EXPECT_THAT(status, Not(HasSubstr("WATCHDOG"))) << "no watchdog was asked for";
    // Letting go of the uploads (a failover) shows in systemctl status too.
    receiver.signal(SIGUSR1);
    EXPECT_NE(manager.until([](const std::string& d) {
        return has(d, "STATUS=told by SIGUSR1 to let go: closed 0 uploads, partials kept");
    }),
              "");
    receiver.signal(SIGTERM);
    EXPECT_NE(manager.until([](const std::string& d) { return has(d, "STOPPING=1"); }), "");
    EXPECT_EQ(receiver.wait().status, 0);
}

// WATCHDOG=1 comes from the datagram loop at half WATCHDOG_USEC; while the
// loop stands still (a reply held back in sendto) none comes, so systemd
// would restart a receiver stuck for good.
TEST(Operations, TheWatchdogHearsFromTheLoopAndNotWhileItIsStuck) {
    REQUIRE_PRIVATE_LOOPBACK();
    TempDir tmp;
    DatagramSink manager(tmp.file("notify"));
    const auto watchdog = 400ms;
    const int stuck_ms = 2000;
    std::vector<std::string> env = slow_replies(stuck_ms);
    env.push_back("NOTIFY_SOCKET=" + tmp.file("notify"));
    env.push_back("WATCHDOG_USEC=" + std::to_string(watchdog.count() * 1000));
    BackgroundProcess receiver;
    ASSERT_TRUE(receiver.start(with_env(env, {program("receiver"), "--dir", "store"}), tmp.path()));
    ASSERT_NE(manager.until([](const std::string& d) { return has(d, "READY=1"); }), "")
        << receiver.err();
    ASSERT_THAT(receiver.err(), Not(HasSubstr("preloaded"))) << receiver.err();

    // Times of the pings from now until `until`.
    auto pings = [&](Clock::time_point until) {
        std::vector<Clock::time_point> at;
        while (Clock::now() < until) {
            std::string d = manager.next(
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()) + 1ms);
            if (d == "WATCHDOG=1") at.push_back(Clock::now());
        }
        return at;
    };
    auto longest_gap = [](Clock::time_point from, const std::vector<Clock::time_point>& at,
                          Clock::time_point to) {
        std::vector<Clock::time_point> all = {from};
        all.insert(all.end(), at.begin(), at.end());
        all.push_back(to);
        Clock::duration most{};
        for (size_t i = 1; i < all.size(); ++i) most = std::max(most, all[i] - all[i - 1]);
        return std::chrono::duration_cast<std::chrono::milliseconds>(most);
    };
    auto from = Clock::now();
    auto idle = pings(from + 1200ms);
    EXPECT_GE(idle.size(), 3u) << "an idle loop still says it is alive";
    EXPECT_LT(longest_gap(idle.front(), idle, idle.back()), watchdog)
        << "a ping within the watchdog's time";

    // A request: its reply holds the loop in sendto for stuck_ms.
    harness::UdpPeer peer;
    DataMessage ask = support::data_message("test.avi", 100);
    peer.send_bytes(&ask, sizeof ask);
    from = Clock::now();
    AckMessage ack{};
    ASSERT_EQ(peer.receive(&ack, sizeof ack, stuck_ms + 5000), static_cast<ssize_t>(sizeof ack));
    auto answered = Clock::now();
    auto during = pings(answered);  // what came in meanwhile, already queued
    EXPECT_GE(longest_gap(from, during, answered), std::chrono::milliseconds(stuck_ms) - watchdog)
        << "pings came while the loop was stuck";
    auto after = pings(answered + 1200ms);
    EXPECT_GE(after.size(), 3u) << "the loop says it is alive again";
    receiver.signal(SIGTERM);
    EXPECT_EQ(receiver.wait().status, 0);
}

// One entry of the journal's native protocol: FIELD=VALUE lines, or a
// FIELD line followed by a little-endian 64-bit length and the value.
std::multimap<std::string, std::string> journal_entry(const std::string& d) {
    std::multimap<std::string, std::string> out;
    for (size_t at = 0; at < d.size();) {
        size_t nl = d.find('\n', at);
        if (nl == std::string::npos) break;
        std::string line = d.substr(at, nl - at);
        size_t eq = line.find('=');
        if (eq != std::string::npos) {
            out.emplace(line.substr(0, eq), line.substr(eq + 1));
            at = nl + 1;
            continue;
        }
        uint64_t len = 0;
        for (int i = 7; i >= 0; --i) len = len << 8 | static_cast<unsigned char>(d[nl + 1 + i]);
        out.emplace(line, d.substr(nl + 9, len));
        at = nl + 9 + len + 1;
    }
    return out;
}

std::string field(const std::multimap<std::string, std::string>& e, const std::string& name) {
    auto it = e.find(name);
    return it == e.end() ? "(none)" : it->second;
}

TEST(Operations, OnTheJournalEachLineIsAnEntryWithItsUploadsFields) {
    REQUIRE_PRIVATE_LOOPBACK();
    std::string why = harness::enter_private_run();
    if (!why.empty()) GTEST_SKIP() << "no private /run (" << why << "); journal test skipped";
    ASSERT_EQ(system("mkdir -p /run/systemd/journal"), 0);
    DatagramSink journal("/run/systemd/journal/socket");
    TempDir tmp;
    BackgroundProcess receiver;
    // Its standard error is the stream the variable names, as under systemd.
    ASSERT_TRUE(receiver.start({"/bin/sh", "-c",
                                "export JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2); "
                                "exec \"$0\" --dir store",
                                program("receiver")},
                               tmp.path()));
    auto ready = journal_entry(journal.until(
        [](const std::string& d) { return has(d, "MESSAGE=listening on 127.0.0.1:9000"); }));
    EXPECT_EQ(field(ready, "PRIORITY"), "5");
    EXPECT_EQ(ready.count("UPLOAD_HOST"), 0u);

    harness::UdpPeer peer;
    upload(peer, "test.avi", pattern_bytes(5000));
    const char bad[] = "a\x01\"b";
    EXPECT_EQ(exchange(peer, support::data_message(bad, 10)).offset, -1);
    auto begun =
        journal_entry(journal.until([](const std::string& d) { return has(d, "MESSAGE=begun "); }));
    EXPECT_EQ(field(begun, "PRIORITY"), "6");
    EXPECT_EQ(field(begun, "UPLOAD_HOST"), "127.0.0.1");
    EXPECT_EQ(field(begun, "UPLOAD_NAME"), "test.avi");
    EXPECT_EQ(field(begun, "UPLOAD_SIZE"), "5000");
    EXPECT_EQ(field(begun, "UPLOAD_OFFSET"), "0");
    auto completed = journal_entry(
        journal.until([](const std::string& d) { return has(d, "MESSAGE=completed "); }));
    EXPECT_EQ(field(completed, "UPLOAD_NAME"), "test.avi");
    EXPECT_EQ(field(completed, "UPLOAD_SIZE"), "5000");
    auto refused = journal_entry(
        journal.until([](const std::string& d) { return has(d, "MESSAGE=refused "); }));
    EXPECT_EQ(field(refused, "PRIORITY"), "4");
    EXPECT_EQ(field(refused, "UPLOAD_NAME"), "a\\x01\\\"b") << "escaped as in the line";
    receiver.signal(SIGTERM);
    auto end = receiver.wait();
    EXPECT_EQ(end.status, 0);
    EXPECT_EQ(end.err, "") << "every line went to the journal";
}

// The metrics file as node_exporter reads it, after a real client's upload
// and a few datagrams refused or dropped; then the status view of the
// storage the upload left.
TEST(Operations, TheMetricsFileAndTheStatusViewAfterARealUpload) {
    REQUIRE_PRIVATE_LOOPBACK();
    TempDir tmp;
    ASSERT_EQ(mkdir(tmp.file("client").c_str(), 0700), 0);
    const std::string file = pattern_bytes(100 * 1024 + 17, 3);
    write_file(tmp.file("client/test.avi"), file);
    const std::string metrics = tmp.file("udp-upload.prom");
    BackgroundProcess receiver;
    ASSERT_TRUE(receiver.start({program("receiver"), "--dir", "store", "--metrics-file", metrics},
                               tmp.path()));
    ASSERT_TRUE(receiver.wait_for_stderr("listening on")) << receiver.err();
    auto client = harness::run_program({program("uploader")}, tmp.file("client"));
    ASSERT_EQ(client.status, 0) << client.out;
    harness::UdpPeer peer;
    const char junk[100] = "test.avi";
    peer.send_bytes(junk, sizeof junk);
    EXPECT_EQ(exchange(peer, support::data_message("../x", 10)).offset, -1);
    EXPECT_EQ(exchange(peer, support::data_message("a/b", 10)).offset, -1);
    receiver.signal(SIGTERM);
    ASSERT_EQ(receiver.wait().status, 0);

    std::map<std::string, std::string> samples;
    std::istringstream in(read_file(metrics));
    std::set<std::string> typed;
    static const std::regex sample("(udp_upload_[a-z_]+)(\\{[^}]*\\})? ([0-9]+)");
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (line.rfind("# TYPE ", 0) == 0) typed.insert(line.substr(7, line.find(' ', 7) - 7));
        if (line[0] == '#') continue;
        ASSERT_TRUE(std::regex_match(line, m, sample)) << line;
        EXPECT_EQ(typed.count(m[1]), 1u) << "no TYPE before " << line;
        samples[m[1].str() + m[2].str()] = m[3];
    }
    EXPECT_EQ(samples["udp_upload_uploads_active"], "0");
    EXPECT_EQ(samples["udp_upload_uploads_stored_total"], "1");
    EXPECT_EQ(samples["udp_upload_received_bytes_total"], std::to_string(file.size()));
    EXPECT_EQ(samples["udp_upload_stored_files"], "1");
    EXPECT_EQ(samples["udp_upload_partials"], "0");
    EXPECT_EQ(samples["udp_upload_refusals_total{reason=\"name_has_a_path_separator\"}"], "2");
    EXPECT_EQ(samples["udp_upload_datagrams_dropped_total{reason=\"datagram_is_not_4364_bytes\"}"],
              "1");
    EXPECT_EQ(samples["udp_upload_datagrams_dropped_total{reason=\"receive_buffer_full\"}"], "0");
    struct stat st;
    ASSERT_EQ(stat(metrics.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    auto view = harness::run_program({program("receiver"), "--status", "--json", "--dir", "store"},
                                     tmp.path());
    EXPECT_EQ(view.status, 0) << view.err;
    EXPECT_TRUE(std::regex_search(
        view.out,
        std::regex("\\{\"host\":\"127\\.0\\.0\\.1\",\"name\":\"test\\.avi\","
                   "\"state\":\"stored\",\"held\":102417,\"size\":102417,"
                   "\"percent\":100\\.0,\"last_written\":\"[0-9]{4}-[0-9-]{5}T[0-9:]{8}Z\"")))
        << view.out;
}

}  // namespace
