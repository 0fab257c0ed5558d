/*
 * Runs the upload client, receiver and relay as child processes and checks each client run against
 * the files left on disk. A test sets the source, starts the receiver and, if wanted, the relay,
 * then passes run results to judge(), which adds to the caller's Figures. What counts as a right
 * result depends on state kept between runs: the current source and the last version seen stored
 * whole. The relay's printed counts are parsed when it stops and can be summed into the same
 * figures, which record() writes as one tab-separated line.
 */
#include "tests/reliability/rig.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "tests/support/bytes.h"
#include "tests/support/client_lines.h"
#include "tests/support/files.h"

#ifndef RELIABILITY_RESULTS_DIR
#error "RELIABILITY_RESULTS_DIR must name the folder the report is made from"
#endif

namespace reliability {
namespace {

using support::lines::ALREADY_HELD;
using support::lines::CANCELLED;

// Bounds of one relay: longer than any test case may take, so that only a
// hung test, never a slow one, meets them.
const char RELAY_MAX_SECONDS[] = "280";
const char RELAY_MAX_DATAGRAMS[] = "1000000";

// Keeps the last n bytes, as the end of a log tells most about a failure; text of exactly n bytes
// comes back whole, without the dots.
std::string tail(const std::string& s, size_t n = 1500) {
    return s.size() > n ? "..." + s.substr(s.size() - n) : s;
}

uint64_t count_of(const std::string& line, const char* key) {
    // The leading space and the equals sign make the key match as a whole word; a key that is not
    // in the line counts as 0.
    std::string k = std::string(" ") + key + "=";
    size_t at = line.find(k);
    if (at == std::string::npos) return 0;
    return std::strtoull(line.c_str() + at + k.size(), nullptr, 10);
}

// A missing file is a normal outcome here, so it returns false and leaves out untouched, where
// support::read_file would fail the test.
bool read_if_exists(const std::string& path, std::string& out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return true;
}

}  // namespace

RelayCounts parse_relay_counts(const std::string& err) {
    RelayCounts c;
    int lines = 0;
    for (const char* dir : {"up", "down"}) {
        std::string head = std::string("relay: ") + dir + " received=";
        // The last match is the one used, and it must start a line; otherwise this direction is
        // skipped.
        size_t at = err.rfind(head);
        if (at == std::string::npos || (at > 0 && err[at - 1] != '\n')) continue;
        // With no newline after the match the length comes out huge, and substr stops at the end
        // of the text.
        std::string line = err.substr(at, err.find('\n', at) - at);
        ++lines;
        c.received += count_of(line, "received");
        c.dropped += count_of(line, "dropped");
        c.duplicated += count_of(line, "duplicated");
        c.reordered += count_of(line, "reordered");
        c.delayed += count_of(line, "delayed");
        c.corrupted += count_of(line, "corrupted");
        c.cut += count_of(line, "cut");
    }
    // Both directions are needed: with one missing, the other's counts are still in c but parsed
    // is false.
    c.parsed = lines == 2;
    return c;
}

void record(const Figures& f, const std::string& name) {
    std::string file = name;
    // A name such as loss/10% becomes loss_10_. Names that differ only in punctuation share a
    // file, and the later test replaces the earlier one's figures.
    for (char& ch : file)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    std::string path = std::string(RELIABILITY_RESULTS_DIR) + "/" + file + ".tsv";
    std::ofstream out(path, std::ios::trunc);
    out << f.order << '\t' << f.profile << '\t' << f.uploads << '\t' << f.runs << '\t'
        << f.relay.received << '\t' << f.relay.dropped << '\t' << f.relay.duplicated << '\t'
        << f.relay.reordered << '\t' << f.relay.delayed << '\t' << f.relay.corrupted << '\t'
        << f.relay.cut << '\t' << f.completed << '\t' << f.prefix << '\t' << f.wrong << '\n';
    // The folder is made by the suite's set-up step; a test run on its own,
    // outside ctest, just has nothing to report into.
    if (!out) std::fprintf(stderr, "note: figures not recorded (%s)\n", path.c_str());
}

uint64_t seed_for(uint64_t n) {
    const char* base = std::getenv("RELIABILITY_SEED");
    uint64_t b = base != nullptr ? std::strtoull(base, nullptr, 10) : 0;
    // Neighbouring bases give ranges that do not overlap for case numbers below 1000003: case 4
    // gets 5 with the variable unset and 2000011 with it set to 2.
    return b * 1000003 + n + 1;
}

const char* run_end_name(RunEnd e) {
    switch (e) {
    case RunEnd::completed: return "completed";
    case RunEnd::already_held: return "already held";
    case RunEnd::cancelled: return "cancelled";
    case RunEnd::failed: return "failed";
    case RunEnd::unexpected: return "unexpected";
    }
    // Reached only by a value outside the enumerators.
    return "?";
}

// Lets a failed googletest comparison print the name of the ending.
std::ostream& operator<<(std::ostream& out, RunEnd e) { return out << run_end_name(e); }

Rig::Rig() {
    client_dir_ = tmp_.file("client");
    store_ = tmp_.file("store");
    // A constructor cannot use ASSERT, so a failure here is reported and the test goes on. The
    // store is only a path at this point.
    EXPECT_EQ(0, mkdir(client_dir_.c_str(), 0700)) << std::strerror(errno);
}

// Members go in reverse order of declaration, so the relay and receiver objects are destroyed
// before tmp_ removes the folders they run in.
Rig::~Rig() = default;

// stored_ is left alone: a version completed earlier stays a valid stored file until an upload of
// the new source completes.
void Rig::set_source(const std::string& bytes) {
    source_ = bytes;
    support::write_file(client_dir_ + "/test.avi", bytes);
}

std::string Rig::stored_path() const { return store_ + "/" + CLIENT_HOST + "/test.avi"; }

std::string Rig::partial_path() const {
    return store_ + "/.partial/" + CLIENT_HOST + "/" + std::to_string(source_.size()) + "/test.avi";
}

void Rig::start_receiver(int port, const std::vector<std::string>& extra) {
    // start_relay() aims at this port, so the receiver must be started first when it is not on the
    // default one.
    receiver_port_ = port;
    receiver_ = std::make_unique<harness::BackgroundProcess>();
    std::vector<std::string> argv = {harness::program("receiver"), "--port", std::to_string(port),
                                     "--dir", store_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ASSERT_TRUE(receiver_->start(argv, tmp_.path())) << std::strerror(errno);
    // Waiting for this line keeps a client from sending before the port is open. A failed ASSERT
    // leaves only this function; the caller runs on.
    ASSERT_TRUE(receiver_->wait_for_stderr("listening on 127.0.0.1:" + std::to_string(port)))
        << receiver_->err();
}

void Rig::kill_receiver() {
    receiver_->signal(SIGKILL);
    harness::RunResult r = receiver_->wait();
    // A receiver that had already ended by itself does not show SIGKILL and fails here.
    EXPECT_EQ(SIGKILL, r.signal) << r.err;
}

std::string Rig::stop_receiver() {
    receiver_->signal(SIGTERM);
    harness::RunResult r = receiver_->wait();
    EXPECT_EQ(0, r.status) << tail(r.err);
    return r.err;
}

void Rig::start_relay(const std::vector<std::string>& args, uint64_t seed) {
    relay_ = std::make_unique<harness::BackgroundProcess>();
    std::vector<std::string> argv = {harness::program("relay"),
                                     "--listen",
                                     "127.0.0.1:" + std::to_string(CLIENT_PORT),
                                     "--target",
                                     "127.0.0.1:" + std::to_string(receiver_port_),
                                     "--seed",
                                     std::to_string(seed),
                                     "--max-seconds",
                                     RELAY_MAX_SECONDS,
                                     "--max-datagrams",
                                     RELAY_MAX_DATAGRAMS};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_TRUE(relay_->start(argv, tmp_.path())) << std::strerror(errno);
    ASSERT_TRUE(relay_->wait_for_stderr("relay listening on")) << relay_->err();
}

void Rig::stop_relay(RelayCounts& into) {
    relay_->signal(SIGTERM);
    harness::RunResult r = relay_->wait();
    RelayCounts c = parse_relay_counts(r.err);
    EXPECT_TRUE(c.parsed) << "no counts from the relay: " << tail(r.err);
    // The counts add up over several relays in one test, but parsed tells only about the last one
    // stopped.
    into.parsed = c.parsed;
    into.received += c.received;
    into.dropped += c.dropped;
    into.duplicated += c.duplicated;
    into.reordered += c.reordered;
    into.delayed += c.delayed;
    into.corrupted += c.corrupted;
    into.cut += c.cut;
}

harness::RunResult Rig::run_client(std::chrono::milliseconds limit) {
    return harness::run_program({harness::program("uploader_fast")}, client_dir_, limit);
}

void Rig::start_client(harness::BackgroundProcess& p) {
    // The shell takes the program's path as $0 and exec puts the client in the shell's place, so a
    // signal sent to p reaches the client itself.
    ASSERT_TRUE(p.start({"/bin/sh", "-c", "exec \"$0\" > out", harness::program("uploader_fast")},
                        client_dir_))
        << std::strerror(errno);
}

void Rig::check_leftovers(Figures& f, const char* after) {
    std::string partial, stored;
    // No partial, or an empty one, passes. With a 10000-byte source, a partial of 8192 bytes
    // passes only if it equals the source's first 8192 bytes.
    if (read_if_exists(partial_path(), partial) &&
        (partial.size() > source_.size() || source_.compare(0, partial.size(), partial) != 0)) {
        ++f.wrong;
        ADD_FAILURE() << "after a run that " << after
                      << ", the kept partial is not a prefix of the file: "
                      << support::same_bytes(partial, source_.substr(0, partial.size())).message();
    }
    // A stored file is only ever a whole upload: the one completed before,
    // or this one, when only its completing reply was lost.
    if (read_if_exists(stored_path(), stored) && !(stored_known_ && stored == stored_) &&
        stored != source_) {
        ++f.wrong;
        ADD_FAILURE() << "after a run that " << after << ", the stored file is no whole upload: "
                      << support::same_bytes(stored, source_).message();
    }
}

RunEnd Rig::judge(const harness::RunResult& r, Figures& f) {
    ++f.runs;
    // The line carries the size, so a completion reported for another size does not match.
    const std::string done = support::lines::done(static_cast<int32_t>(source_.size()));
    bool completed = r.out.find(done) != std::string::npos;
    bool held = r.out.find(ALREADY_HELD) != std::string::npos;
    // A completion line with a non-zero status contradicts itself, so it is treated like a hang or
    // a crash.
    if (r.timed_out || r.signal != 0 || (completed && r.status != 0)) {
        ADD_FAILURE() << "client run ended unexpectedly: status " << r.status << ", signal "
                      << r.signal << (r.timed_out ? ", timed out" : "") << "\n"
                      << tail(r.out) << tail(r.err);
        return RunEnd::unexpected;
    }
    // The client's word is not enough: both claims are checked against the stored bytes before the
    // run counts as completed.
    if (completed || (held && r.status == 1)) {
        std::string stored;
        const bool present = read_if_exists(stored_path(), stored);
        if (!present || stored != source_) {
            ++f.wrong;
            ADD_FAILURE() << "WRONG RESULT: the client reported "
                          << (completed ? "completion" : "the file already held")
                          << " but the stored file "
                          << (present ? std::string("differs: ") +
                                            support::same_bytes(stored, source_).message()
                                      : std::string("is missing"))
                          << "\n"
                          << tail(r.out);
            return RunEnd::unexpected;
        }
        ++f.completed;
        // From here on, a run that ends early may leave this version in the store.
        stored_known_ = true;
        stored_ = source_;
        return completed ? RunEnd::completed : RunEnd::already_held;
    }
    RunEnd e;
    // Status 0 without a completion or cancel line falls through to the last branch and fails the
    // test.
    if (r.status == 0 && r.out.find(CANCELLED) != std::string::npos) {
        e = RunEnd::cancelled;
    } else if (r.status == 1 || r.status == 255) {
        e = RunEnd::failed;
    } else {
        ADD_FAILURE() << "client run ended with status " << r.status
                      << " and neither completion nor cancel\n"
                      << tail(r.out) << tail(r.err);
        return RunEnd::unexpected;
    }
    // check_leftovers() can count two faults in one run, so the totals are compared to decide
    // whether this run left a good prefix.
    int wrong_before = f.wrong;
    check_leftovers(f, run_end_name(e));
    if (f.wrong == wrong_before) ++f.prefix;
    // Shown with the test's output, to tell why a run ended early.
    std::fprintf(stderr, "note: client run %d %s with status %d, partial at %lld: %s\n", f.runs,
                 run_end_name(e), r.status, support::file_size(partial_path()),
                 tail(r.out, 300).c_str());
    return e;
}

// There is no run result to read, so only the disk is judged; a store that already holds the whole
// new source passes too.
void Rig::judge_killed(Figures& f) {
    ++f.runs;
    int wrong_before = f.wrong;
    check_leftovers(f, "was killed");
    if (f.wrong == wrong_before) ++f.prefix;
}

bool Rig::upload_until_complete(Figures& f) {
    for (int run = 0; run < MAX_RUNS; ++run) {
        RunEnd e = judge(run_client(), f);
        // Already held is a success as well: an earlier run may have stored everything and lost
        // only the final reply.
        if (e == RunEnd::completed || e == RunEnd::already_held) return true;
        // The test has failed by now, so more runs would add nothing; cancelled and failed runs go
        // round again to resume.
        if (e == RunEnd::unexpected) return false;
    }
    ADD_FAILURE() << "no completed upload in " << MAX_RUNS << " client runs";
    return false;
}

}  // namespace reliability
