// The rig of the reliability suite: the real client, the real receiver and
// the fault-injecting relay between them, on the test's own loopback, and
// the judgement of every client run against what the receiver stored.
//
// The client talks to 127.0.0.1:9000, where the relay listens; the relay
// forwards to the receiver on 127.0.0.1:9001. Tests without a relay start
// the receiver on 9000 itself.
#ifndef TESTS_RELIABILITY_RIG_H
#define TESTS_RELIABILITY_RIG_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/harness/process.h"
#include "tests/support/files.h"

namespace reliability {

constexpr int CLIENT_PORT = 9000;
constexpr int RECEIVER_PORT = 9001;
// The machine the receiver sees the client on: the relay sends from the
// loopback's own address.
constexpr char CLIENT_HOST[] = "127.0.0.1";

// Runs of the client for one upload before the suite gives up on it. Each
// run that does not complete must leave a resumable prefix, so this only
// bounds the time a very unlucky seed can take.
constexpr int MAX_RUNS = 12;

// The relay's counts, both directions added up.
struct RelayCounts {
    bool parsed = false;
    uint64_t received = 0;
    uint64_t dropped = 0;
    uint64_t duplicated = 0;
    uint64_t reordered = 0;
    uint64_t delayed = 0;
    uint64_t corrupted = 0;
    uint64_t cut = 0;
};

// Reads the relay's final count lines ("relay: up received=... ") from its
// standard error; parsed is false when they are missing.
RelayCounts parse_relay_counts(const std::string& relay_stderr);

// What one test case adds to the report, under the name of its profile.
struct Figures {
    Figures() = default;
    Figures(int order_, std::string profile_, int uploads_)
        : order(order_), profile(std::move(profile_)), uploads(uploads_) {}

    int order = 0;        // where the profile stands in the report
    std::string profile;  // its name in the report
    int uploads = 0;      // files to be got across
    int runs = 0;         // client runs it took
    RelayCounts relay;
    int completed = 0;  // uploads that ended byte-identical
    int prefix = 0;     // runs that ended early and left an exact prefix
    int wrong = 0;      // runs whose result was wrong (the test fails)
};

// Writes the figures where the report step collects them; `name` tells the
// test case apart from the others of its profile.
void record(const Figures& f, const std::string& name);

// A seed for test case `n`: the same every run unless RELIABILITY_SEED is
// set, to explore other ones; failures print it so a run can be replayed.
uint64_t seed_for(uint64_t n);

// How a client run ended.
enum class RunEnd {
    completed,     // the completion line
    already_held,  // the receiver held the whole file already (status 1)
    cancelled,     // the cancel line, status 0
    failed,        // a documented error status (1 or 255) before the end
    unexpected,    // anything else: a signal, no end in time, another status
};
const char* run_end_name(RunEnd e);
std::ostream& operator<<(std::ostream& out, RunEnd e);

class Rig {
public:
    Rig();
    ~Rig();
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // Puts `bytes` in the client's test.avi; later runs upload this version.
    void set_source(const std::string& bytes);
    const std::string& source() const { return source_; }

    // The receiver's stored test.avi, and its partial of test.avi at the
    // current source's size.
    std::string stored_path() const;
    std::string partial_path() const;
    const std::string& client_dir() const { return client_dir_; }
    const std::string& root() const { return tmp_.path(); }

    // Starts the receiver on `port` and waits for its ready line.
    void start_receiver(int port = RECEIVER_PORT, const std::vector<std::string>& extra = {});
    // Kills it with SIGKILL and reaps it.
    void kill_receiver();
    // Stops it with SIGTERM; returns its log.
    std::string stop_receiver();
    harness::BackgroundProcess& receiver() { return *receiver_; }

    // Starts the relay on 9000 towards the receiver's port with `args` and
    // the given seed, bounded in time and datagrams, and waits until it is
    // ready.
    void start_relay(const std::vector<std::string>& args, uint64_t seed);
    // Stops it with SIGTERM and adds its counts to `into`.
    void stop_relay(RelayCounts& into);
    harness::BackgroundProcess& relay() { return *relay_; }

    // Runs the client once to its end.
    harness::RunResult run_client(std::chrono::milliseconds limit = std::chrono::seconds(90));
    // Starts the client in the background, its output going to client/out.
    void start_client(harness::BackgroundProcess& p);

    // Judges one finished run against the disk and counts it in `f`. A
    // completion (or "already held") must come with a stored file equal to
    // the source; any other end must leave a partial that is a prefix of the
    // source and a stored file that is a whole earlier upload or none. A
    // wrong result fails the test.
    RunEnd judge(const harness::RunResult& r, Figures& f);
    // Counts a run that the test killed, and judges what it left behind as
    // judge() does for a run that ended early.
    void judge_killed(Figures& f);

    // Runs the client until the upload completes, at most MAX_RUNS times,
    // judging every run. True when it completed.
    bool upload_until_complete(Figures& f);

private:
    void check_leftovers(Figures& f, const char* after);

    support::TempDir tmp_;
    std::string client_dir_;
    std::string store_;
    std::string source_;
    // The version of test.avi the receiver last completed, if any: after a
    // run that did not complete, the stored file must be exactly this.
    bool stored_known_ = false;
    std::string stored_;
    int receiver_port_ = RECEIVER_PORT;
    std::unique_ptr<harness::BackgroundProcess> receiver_;
    std::unique_ptr<harness::BackgroundProcess> relay_;
};

}  // namespace reliability

#endif  // TESTS_RELIABILITY_RIG_H
