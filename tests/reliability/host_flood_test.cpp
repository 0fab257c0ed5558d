// One machine floods the real receiver with uploads it never means to send
// while honest machines upload beside it. All of 127.0.0.0/8 is this
// host's loopback, so each source address is a machine to the receiver.
// The flood may cost its own machine, never the others: every honest file
// arrives whole and unrefused, none of their uploads is closed to make room,
// and the flooder leaves no more on disk than one machine is allowed.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/messages.h"
#include "tests/harness/fake_receiver.h"
#include "tests/harness/netns.h"
#include "tests/harness/process.h"
#include "tests/reliability/rig.h"
#include "tests/support/bytes.h"
#include "tests/support/files.h"
#include "tests/support/records.h"

namespace {

using namespace std::chrono_literals;

constexpr char FLOODER[] = "127.0.0.99";
constexpr int HONEST_MACHINES = 8;  // 127.0.0.2 to 127.0.0.9
constexpr int32_t FLOOD_SIZE = 1 << 20;
// An honest datagram may be lost beside the flood, or wait behind it in a
// slow (sanitizer) build: it is sent again after this long without its
// reply, for up to a minute.
constexpr int REPLY_WAIT_MS = 500;
constexpr int ATTEMPTS = 120;
// Datagrams the flooder has in flight at most. Sent all at once, the flood
// would only queue up in the receiver's socket ahead of the honest
// machines' (a slow build takes it all in before their first datagram);
// kept at the receiver's pace, it goes on beside their uploads.
constexpr int FLOOD_WINDOW = 64;
// How long the flooder waits for a reply before it sends on: the receiver
// leaves the requests of a machine beyond its budget unanswered.
constexpr int FLOOD_REPLY_WAIT_MS = 10;

std::string honest_host(int i) { return "127.0.0." + std::to_string(2 + i); }

// How far the flood has gone, in names sent, for the honest machines to
// wait on.
class Progress {
public:
    void set(int names) {
        std::lock_guard<std::mutex> lock(mu_);
        names_ = names;
        cv_.notify_all();
    }
    void wait_for(int names) {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return names_ >= names; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int names_ = 0;
};

// What a machine's upload came to.
struct Upload {
    bool completed = false;
    std::string failure;  // why not, when not
};

// A client in lock step, as the real one is: the request, then each chunk
// from where the last reply says, sent again after a wait without reply.
// Replies to a datagram sent before the one awaited are stale and passed
// over; a refusal ends the upload. Half-way it calls `at_half`, which may
// keep it waiting.
Upload lock_step_upload(const std::string& host, const std::string& name, const std::string& file,
                        const std::function<void()>& at_half) {
    harness::UdpPeer peer(reliability::CLIENT_PORT, host.c_str());
    const int32_t size = static_cast<int32_t>(file.size());
    int32_t held = -1;  // before the request's reply
    while (held < size) {
        int32_t at = held < 0 ? 0 : held;
        std::string data = held < 0 ? "" : file.substr(static_cast<size_t>(at), CHUNK_SIZE);
        DataMessage m = support::data_message(name, size, at, data);
        int32_t want = held < 0 ? 0 : at + static_cast<int32_t>(data.size());
        bool answered = false;
        for (int attempt = 0; attempt < ATTEMPTS && !answered; ++attempt) {
            peer.send_bytes(&m, sizeof m);
            AckMessage ack{};
            while (peer.receive(&ack, sizeof ack, REPLY_WAIT_MS) ==
                   static_cast<ssize_t>(sizeof ack)) {
                if (support::name_of(ack.fileName) != name || ack.fileSize != size)
                    return {false, "a reply for another upload"};
                if (ack.offset < 0) return {false, "refused at " + std::to_string(at)};
                if (ack.offset == want) {
                    answered = true;
                    break;
                }
            }
        }
        if (!answered) return {false, "no reply at " + std::to_string(at)};
        if (held < size / 2 && want >= size / 2) at_half();
        held = want;
    }
    return {true, ""};
}

// How many files lie under `root` (none when it is not there).
int files_under(const std::string& root) {
    int n = 0;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end;
         it.increment(ec))
        n += it->is_regular_file();
    return n;
}

// The first line of `log` that holds `text`, or "".
std::string line_with(const std::string& log, const std::string& text) {
    size_t at = log.find(text);
    if (at == std::string::npos) return "";
    size_t begin = log.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    return log.substr(begin, log.find('\n', at) - begin);
}

struct Flood {
    int names;        // new names asked for, one after the other
    bool with_chunk;  // each request followed at once by the name's first chunk
};

// Sends the flood from FLOODER, telling `progress` as it goes.
void send_flood(const Flood& flood, Progress& progress) {
    harness::UdpPeer peer(reliability::CLIENT_PORT, FLOODER);
    const std::string chunk = support::pattern_bytes(CHUNK_SIZE, 99);
    int in_flight = 0;
    for (int i = 0; i < flood.names; ++i) {
        const std::string name = "flood-" + std::to_string(i);
        DataMessage m = support::data_message(name, FLOOD_SIZE);
        peer.send_bytes(&m, sizeof m);
        ++in_flight;
        if (flood.with_chunk) {
            m = support::data_message(name, FLOOD_SIZE, 0, chunk);
            peer.send_bytes(&m, sizeof m);
            ++in_flight;
        }
        while (in_flight >= FLOOD_WINDOW) {
            AckMessage ack;
            // A reply lost, or never sent, must not stop the flood.
            in_flight = peer.receive(&ack, sizeof ack, FLOOD_REPLY_WAIT_MS) < 0 ? 0 : in_flight - 1;
        }
        progress.set(i + 1);
    }
}

class HostFlood : public testing::Test {
protected:
    void SetUp() override { REQUIRE_PRIVATE_LOOPBACK(); }

    // Starts the receiver with `args`, runs the flood beside the honest
    // uploads, stops the receiver and checks what the honest machines got.
    void run(const Flood& flood, const std::vector<std::string>& args) {
        ASSERT_NO_FATAL_FAILURE(rig_.start_receiver(reliability::CLIENT_PORT, args));
        // Its lines for every flooded name would fill the pipe and stall it.
        std::thread drain([this] { rig_.receiver().wait_for_stderr("\x01never", 240s); });

        // The honest machines start into a flood under way, and half-way
        // stand idle while half the flood goes by: the least recently
        // active uploads of all are theirs, yet the flooder's own are the
        // ones to give way.
        Progress progress;
        std::thread flooder([&] { send_flood(flood, progress); });
        std::vector<std::string> files;
        std::vector<Upload> uploads(HONEST_MACHINES);
        std::vector<std::thread> honest;
        for (int i = 0; i < HONEST_MACHINES; ++i)
            files.push_back(support::pattern_bytes(200 * 1024 + 13 * 1024 * i + 7 * i, 40 + i));
        for (int i = 0; i < HONEST_MACHINES; ++i)
            honest.emplace_back([&, i] {
                progress.wait_for(flood.names / 10);
                uploads[i] = lock_step_upload(honest_host(i), "upload.bin", files[i],
                                              [&] { progress.wait_for(flood.names * 6 / 10); });
            });
        for (std::thread& t : honest) t.join();
        flooder.join();

        rig_.receiver().signal(SIGTERM);
        drain.join();
        const std::string log = rig_.stop_receiver();
        for (int i = 0; i < HONEST_MACHINES; ++i) {
            const std::string host = honest_host(i);
            SCOPED_TRACE(host);
            EXPECT_TRUE(uploads[i].completed) << uploads[i].failure;
            EXPECT_TRUE(support::same_bytes(
                support::read_file(store() + "/" + host + "/upload.bin"), files[i]));
            EXPECT_EQ(line_with(log, "closed " + host + ":"), "")
                << "an honest upload closed for the flood";
        }
    }

    std::string store() const { return rig_.root() + "/store"; }

    reliability::Rig rig_;
};

TEST_F(HostFlood, RequestsAloneLeaveNoFilesAndCostTheOtherMachinesNothing) {
    ASSERT_NO_FATAL_FAILURE(run({20000, false}, {}));
    // A request alone makes no partial: that waits for the first chunk.
    EXPECT_EQ(files_under(store() + "/.partial/" + FLOODER), 0);
    EXPECT_EQ(files_under(store() + "/" + FLOODER), 0);
}

TEST_F(HostFlood, FirstChunksLeaveNoMoreThanTheMachinesPartials) {
    ASSERT_NO_FATAL_FAILURE(run({5000, true}, {"--max-partials-per-host", "16"}));
    EXPECT_LE(files_under(store() + "/.partial/" + FLOODER), 16);
    EXPECT_EQ(files_under(store() + "/" + FLOODER), 0);
}

}  // namespace
