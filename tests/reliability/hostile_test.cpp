// A bounded barrage of hostile datagrams at the real receiver: every length
// around the two record sizes, random bytes, every field at its limits,
// names that try to leave the storage folder, links planted in it, and
// floods of requests from many ports. Afterwards the receiver must still
// run, must have written nothing outside its folder and nothing for an
// invalid datagram, and must serve a real upload correctly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "protocol/messages.h"
#include "tests/harness/fake_receiver.h"
#include "tests/harness/netns.h"
#include "tests/harness/process.h"
#include "tests/reliability/rig.h"
#include "tests/support/bytes.h"
#include "tests/support/files.h"
#include "tests/support/hostile_names.h"
#include "tests/support/records.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using reliability::Rig;
using reliability::RunEnd;
using support::bytes_of;
using support::tree;

// Datagrams sent before the receiver is asked to show it has taken them
// all: few enough that they fit in its socket's receive buffer, so none is
// lost to the kernel and every reply can be counted.
constexpr int BATCH = 8;
// Ports of the request floods.
constexpr int FLOOD_PORTS = 200;
constexpr int TAKEOVER_PORTS = 100;

const char SENTINEL[] = "sentinel";

DataMessage message(const std::string& name, int32_t size, int32_t offset = 0,
                    const std::string& data = "") {
    return support::data_message(name, size, offset, data);
}

using support::name_of;

struct Reply {
    size_t len = 0;  // the datagram's true length
    AckMessage ack{};
};

// The test's own socket to the receiver, for raw datagrams.
class Peer : public harness::UdpPeer {
public:
    Peer() : UdpPeer(reliability::CLIENT_PORT) {}

    // One reply, if one comes within `ms`.
    bool receive(Reply& r, int ms) {
        r.ack = AckMessage{};
        ssize_t got = UdpPeer::receive(&r.ack, sizeof r.ack, ms);
        if (got < 0) return false;
        r.len = static_cast<size_t>(got);
        return true;
    }
    // Sends a chunk of the sentinel file, which no upload has asked for,
    // and returns every reply that came before the sentinel's refusal. The
    // receiver answers in order, so these are all the replies to what was
    // sent before it. A chunk past the start, not a request nor a first
    // chunk, which would begin the upload: the barrage asks more often than
    // one machine may while the receiver is busy.
    std::vector<Reply> drain() {
        send_bytes(bytes_of(message(SENTINEL, 2, 1, "s")));
        std::vector<Reply> got;
        Reply r;
        while (receive(r, 5000)) {
            if (r.len == sizeof(AckMessage) && name_of(r.ack.fileName) == SENTINEL) return got;
            got.push_back(r);
        }
        ADD_FAILURE() << "the receiver did not answer the sentinel";
        return got;
    }
    // Sends one datagram and returns its one reply (len 0 when none came).
    Reply exchange(const std::string& b) {
        send_bytes(b);
        std::vector<Reply> got = drain();
        EXPECT_GE(1u, got.size()) << "more than one reply to one datagram";
        return got.empty() ? Reply{} : got[0];
    }
};

// Sends one request from each of `ports` new ports, named by `name_of_port`,
// all at once, and collects what replies come within a bound. Replies may
// be lost to full buffers; those that come are whole and either serve or
// refuse. Returns how many ports got one.
template <typename NameOf>
int flood_requests(int ports, NameOf name_of_port) {
    std::vector<std::unique_ptr<Peer>> flood;
    for (int i = 0; i < ports; ++i) {
        flood.push_back(std::make_unique<Peer>());
        flood.back()->send_bytes(bytes_of(message(name_of_port(i), 100000)));
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int answered = 0;
    std::vector<bool> done(static_cast<size_t>(ports), false);
    while (answered < ports && std::chrono::steady_clock::now() < deadline) {
        std::vector<pollfd> fds;
        for (auto& p : flood) fds.push_back({p->fd(), POLLIN, 0});
        if (poll(fds.data(), fds.size(), 500) <= 0) break;
        for (size_t i = 0; i < fds.size(); ++i) {
            Reply r;
            if (!(fds[i].revents & POLLIN) || !flood[i]->receive(r, 0)) continue;
            EXPECT_EQ(sizeof(AckMessage), r.len);
            EXPECT_TRUE(r.ack.offset == 0 || r.ack.offset == -1) << r.ack.offset;
            if (!done[i]) ++answered;
            done[i] = true;
        }
    }
    EXPECT_GT(answered, 0);
    return answered;
}

class HostileDatagrams : public testing::Test {
protected:
    void SetUp() override { REQUIRE_PRIVATE_LOOPBACK(); }
};

TEST_F(HostileDatagrams, ReceiverSurvivesTheBarrageWritesNothingItShouldNotAndStillServes) {
    Rig rig;
    const std::string root = rig.root();
    const std::string store = root + "/store";
    // Links planted in the storage folder, pointing outside it: the
    // receiver must never write through them.
    support::write_file(root + "/outside-victim", "original");
    support::write_file(root + "/outside-trap", "original");
    const std::string mine = store + "/127.0.0.1";  // the test's peers are on 127.0.0.1
    std::filesystem::create_directories(store + "/.partial/127.0.0.1/5");
    std::filesystem::create_directories(mine);
    std::filesystem::create_symlink(root + "/outside-victim", mine + "/victim");
    std::filesystem::create_symlink(root + "/outside-trap", store + "/.partial/127.0.0.1/5/trap");

    ASSERT_NO_FATAL_FAILURE(rig.start_receiver(reliability::CLIENT_PORT, {"--quiet"}));
    Peer peer;
    ASSERT_TRUE(peer.drain().empty());

    // Every length from 0 to 4400 of a valid request's image: only the one
    // of exactly 4364 bytes is answered.
    {
        std::string image = bytes_of(message("lenprobe", 10));
        image += std::string(4400 - image.size(), 'z');
        std::vector<Reply> replies;
        for (size_t len = 0; len <= 4400; ++len) {
            peer.send_bytes(image.substr(0, len));
            if (len % BATCH == BATCH - 1 || len == 4400) {
                std::vector<Reply> got = peer.drain();
                replies.insert(replies.end(), got.begin(), got.end());
            }
        }
        ASSERT_EQ(1u, replies.size()) << "replies to the length sweep";
        EXPECT_EQ(sizeof(AckMessage), replies[0].len);
        EXPECT_EQ("lenprobe", name_of(replies[0].ack.fileName));
        EXPECT_EQ(0, replies[0].ack.offset);
    }

    // Random bytes of random lengths, and random records of the right
    // length: each record gets one refusal, nothing else gets anything.
    {
        std::mt19937 rng(12345);
        int records = 0;
        std::vector<Reply> replies;
        for (int i = 0; i < 1500; ++i) {
            size_t len = i < 1000 ? rng() % 4401 : sizeof(DataMessage);
            std::string b(len, '\0');
            for (char& c : b) c = static_cast<char>(rng());
            records += len == sizeof(DataMessage);
            peer.send_bytes(b);
            if (i % BATCH == BATCH - 1 || i == 1499) {
                std::vector<Reply> got = peer.drain();
                replies.insert(replies.end(), got.begin(), got.end());
            }
        }
        EXPECT_EQ(static_cast<size_t>(records), replies.size());
        for (const Reply& r : replies) {
            EXPECT_EQ(sizeof(AckMessage), r.len);
            EXPECT_EQ(-1, r.ack.offset);
        }
    }

    // Every field at its limits, each as a request and as a chunk of the
    // bytes it names: refused, with a reply the client cannot accept.
    {
        // Besides every level's hostile names, names that point at this
        // test's own folder, and the link planted in the store.
        std::vector<std::string> names = {root + "/absolute",
                                          "../../../../../../.." + root + "/deep", "trap"};
        for (const support::HostileName& h : support::hostile_names()) names.push_back(h.name);
        for (const std::string& name : names) {
            SCOPED_TRACE("name \"" + name.substr(0, 40) + "\"");
            EXPECT_EQ(-1, peer.exchange(bytes_of(message(name, 5))).ack.offset);
            EXPECT_EQ(-1, peer.exchange(bytes_of(message(name, 5, 0, "hello"))).ack.offset);
        }
        struct Row {
            const char* note;
            int32_t size, offset, len;
        } rows[] = {
            {"negative size", -1, 0, 0},
            {"most negative size", INT32_MIN, 0, 0},
            {"negative size, chunk", -1, 0, 1},
            {"negative offset", 10, -1, 1},
            {"most negative offset", 10, INT32_MIN, 1},
            {"request with an offset", 10, 5, 0},
            {"dataLen -1", 10, 0, -1},
            {"dataLen 4097", 10000, 0, 4097},
            {"dataLen most positive", 10000, 0, INT32_MAX},
            {"dataLen most negative", 10000, 0, INT32_MIN},
            {"chunk past the end", 10, 5, 10},
            {"chunk whose end overflows", INT32_MAX, INT32_MAX - 10, 4096},
            {"chunk at the most positive offset", INT32_MAX, INT32_MAX, 1},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.note);
            DataMessage m = message("limits", row.size, row.offset);
            m.dataLen = row.len;
            Reply r = peer.exchange(bytes_of(m));
            EXPECT_EQ(sizeof(AckMessage), r.len);
            EXPECT_EQ(-1, r.ack.offset);
        }
        // The largest size there is is served: nothing wrong with it.
        EXPECT_EQ(0, peer.exchange(bytes_of(message("limits-max", INT32_MAX))).ack.offset);
    }

    // The planted link is replaced by a completed upload, never written
    // through; the one in the partial folder makes that upload fail.
    EXPECT_EQ(0, peer.exchange(bytes_of(message("victim", 5))).ack.offset);
    EXPECT_EQ(5, peer.exchange(bytes_of(message("victim", 5, 0, "hello"))).ack.offset);
    EXPECT_EQ("original", support::read_file(root + "/outside-victim"));
    EXPECT_EQ("original", support::read_file(root + "/outside-trap"));

    // A flood of requests for one upload from many ports, each taking it
    // over from the one before.
    flood_requests(TAKEOVER_PORTS, [](int) { return std::string("flood-same"); });

    // Still running, after all that.
    int status = 0;
    ASSERT_EQ(0, waitpid(rig.receiver().pid(), &status, WNOHANG))
        << "the receiver ended: " << rig.receiver().err();

    // And it serves a real upload, byte-identical.
    rig.set_source(support::pattern_bytes(300 * 1024 + 7, 9));
    reliability::Figures f;
    harness::RunResult r = rig.run_client();
    EXPECT_EQ(RunEnd::completed, rig.judge(r, f)) << r.out;

    std::string log = rig.stop_receiver();
    EXPECT_THAT(log, Not(HasSubstr("Sanitizer"))) << log;
    EXPECT_THAT(log, Not(HasSubstr("runtime error"))) << log;

    // Nothing outside the storage folder but what the test made, and
    // nothing inside but the uploads of valid requests and the test's links.
    EXPECT_EQ((std::vector<std::string>{"client", "client/test.avi", "outside-trap",
                                        "outside-victim", "store"}),
              [&] {
                  std::vector<std::string> top;
                  for (const std::string& e : tree(root))
                      if (e.rfind("store/", 0) != 0) top.push_back(e);
                  return top;
              }());
    const std::regex allowed(
        R"(\.partial|\.partial/127\.0\.0\.1|\.partial/127\.0\.0\.1/[0-9]+|)"
        R"(\.partial/127\.0\.0\.1/(10/lenprobe|2/sentinel|2147483647/limits-max|5/trap|100000/flood-same)|)"
        R"(127\.0\.0\.1|127\.0\.0\.1/(victim|test\.avi))");
    for (const std::string& e : tree(store))
        EXPECT_TRUE(std::regex_match(e, allowed)) << "unexpected: store/" << e;
    struct stat st;
    ASSERT_EQ(0, lstat((mine + "/victim").c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the completed upload replaces the planted link";
    EXPECT_EQ("hello", support::read_file(mine + "/victim"));
    EXPECT_EQ("original", support::read_file(root + "/outside-victim"));
    EXPECT_EQ("original", support::read_file(root + "/outside-trap"));
}

// Requests for more uploads than the receiver keeps at once, each from a
// port of its own, as anyone can send them: the table of uploads fills with
// uploads that will never send a chunk. A real client asking right after
// must still be served, not refused until those have idled out.
TEST_F(HostileDatagrams, RequestFloodFromManyPortsDoesNotLockOutARealUpload) {
    Rig rig;
    ASSERT_NO_FATAL_FAILURE(rig.start_receiver(reliability::CLIENT_PORT, {"--quiet"}));
    flood_requests(FLOOD_PORTS, [](int i) { return "flood-" + std::to_string(i); });
    // The flood is taken in: the receiver has answered everything before.
    Peer peer;
    peer.drain();

    rig.set_source(support::pattern_bytes(100 * 1024 + 3, 11));
    reliability::Figures f;
    harness::RunResult r = rig.run_client();
    EXPECT_EQ(RunEnd::completed, rig.judge(r, f)) << r.out;
    rig.stop_receiver();
}

}  // namespace
