#include "receiver/decide/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/ipv4.h"
#include "receiver/disk/disk_on_writer.h"
#include "receiver/disk/memory_disk.h"
#include "tests/support/client_lines.h"
#include "tests/support/bytes.h"
#include "tests/support/files.h"
#include "tests/support/hostile_names.h"
#include "tests/support/records.h"

namespace receiver {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using support::exists_nofollow;
using support::pattern_bytes;
using support::read_file;
using support::same_bytes;
using support::TempDir;
using support::tree;
using support::write_file;

sockaddr_in peer(uint16_t port) { return net::loopback(port); }

const sockaddr_in CLIENT = peer(40000);
const sockaddr_in OTHER = peer(40001);  // the same machine, another run

// A client on another machine: `host` is the last byte of 127.0.0.x.
sockaddr_in machine(uint8_t host, uint16_t port = 40000) {
    sockaddr_in a = peer(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + host);
    return a;
}

DataMessage message(const std::string& name, int32_t size, int32_t offset = 0,
                    const std::string& data = "") {
    return support::data_message(name, size, offset, data);
}

// How the file work meets the datagrams. The writer's write thread takes every
// chunk (a fast upload), or the loop writes them while the writer is idle
// (a slow link); or, for cases that need each datagram's whole outcome
// before the next, the writer is drained after every datagram.
enum class Mode { drained, queued, slow_link };

// A receiver over a scratch storage folder, its log kept in a temporary file.
// restart() drops the service and storage and opens them afresh, as a new
// process would. On the disk in memory (on_memory()), the disk stays what it
// was across restarts, and the folder is not used.
class ServiceTest : public ::testing::Test {
protected:
    virtual Mode mode() const { return Mode::drained; }
    virtual bool on_memory() const { return false; }

    void SetUp() override {
        recording_ = this;
        log_file_ = std::tmpfile();
        log_ = std::make_unique<Log>(fileno(log_file_), false, [this] { return now_; });
        restart();
    }
    void TearDown() override {
        service_.reset();
        outbox_.reset();
        disk_.reset();
        memory_.reset();
        writer_.reset();
        mailbox_.reset();
        storage_.reset();
        log_.reset();
        std::fclose(log_file_);
    }
    void restart() {
        service_.reset();
        outbox_.reset();
        if (on_memory()) {
            if (!memory_) memory_ = std::make_unique<MemoryDisk>();
        } else {
            disk_.reset();
            writer_.reset();  // does what the service left queued
            // What its tasks posted was for the service gone.
            mailbox_ = std::make_unique<Mailbox>(-1);
            storage_ = std::make_unique<Storage>();
            std::string err;
            ASSERT_TRUE(storage_->open(dir(), &err)) << err;
            writer_ = std::make_unique<Writer>(8, -1, write_fn_);
            writer_->set_eager(mode() == Mode::queued);
            disk_ = std::make_unique<DiskOnWriter>(*storage_, *writer_, *mailbox_);
        }
        outbox_ = std::make_unique<Outbox>(-1, disk(), record_reply);
        service_ = std::make_unique<Service>(disk(), *log_, *outbox_, limits_, place_,
                                             [this] { return now_; });
        service_->tick();
    }
    // The outbox's way out in these tests: its replies are kept in sent_.
    static ssize_t record_reply(int, const msghdr* m, int) {
        std::pair<sockaddr_in, AckMessage> sent;
        std::memcpy(&sent.first, m->msg_name, sizeof sent.first);
        std::memcpy(&sent.second, m->msg_iov[0].iov_base, sizeof sent.second);
        std::lock_guard<std::mutex> lock(recording_->sent_mutex_);
        recording_->sent_.push_back(sent);
        return static_cast<ssize_t>(m->msg_iov[0].iov_len);
    }
    // Waits until the writer is done with everything queued, and lets the
    // service take in the outcome, as the receiver's loop does.
    void settle() {
        disk().drain();
        service_->poll_writer();
    }
    Disk& disk() { return memory_ ? static_cast<Disk&>(*memory_) : *disk_; }
    std::string dir() const { return tmp_.file("up"); }
    // Where the client machine `host` has its files (127.0.0.1 by default).
    std::string stored(const std::string& name, const std::string& host = "127.0.0.1") const {
        return dir() + "/" + host + "/" + name;
    }
    // (Where the writer has caught up.)
    std::string partial(const std::string& name, int32_t size,
                        const std::string& host = "127.0.0.1") {
        settle();
        return dir() + "/.partial/" + host + "/" + std::to_string(size) + "/" + name;
    }

    // The reply offset to a datagram; fails the test when there is no reply
    // or it does not name the datagram's file. A datagram not answered at
    // once must be answered by the writer: once the writes before its reply
    // are done, or once the upload it completes is in place.
    int32_t send(const DataMessage& m, const sockaddr_in& from = CLIENT) {
        AckMessage ack;
        if (answered_at_once(m, from, &ack)) {
            if (mode() == Mode::drained) settle();
        } else {
            const size_t before = sent_count();
            if (mode() == Mode::drained) settle();
            disk().drain_writes();
            service_->poll_writer();
            if (sent_count() == before) settle();
            std::lock_guard<std::mutex> lock(sent_mutex_);
            if (sent_.size() != before + 1 || !net::same_peer(sent_.back().first, from)) {
                ADD_FAILURE() << "no reply (" << sent_.size() - before << " from the writer)";
                sent_.resize(before);
                return INT32_MIN;
            }
            ack = sent_.back().second;
            sent_.pop_back();
        }
        EXPECT_EQ(std::memcmp(ack.fileName, m.fileName, NAME_SIZE), 0);
        EXPECT_EQ(ack.fileSize, m.fileSize);
        return ack.offset;
    }
    // Whether the service answered `m` (a datagram of `len` bytes) at once,
    // its reply then in `ack` and not among sent_; else the writer or a
    // completion answers it later, or nobody.
    bool answered_at_once(const DataMessage& m, const sockaddr_in& from = CLIENT,
                          AckMessage* ack = nullptr, size_t len = sizeof(DataMessage)) {
        const size_t before = sent_count();
        service_->handle(m, len, from);
        std::lock_guard<std::mutex> lock(sent_mutex_);
        // Its own reply is the last to leave while it is handled.
        if (sent_.size() == before || !net::same_peer(sent_.back().first, from) ||
            std::memcmp(sent_.back().second.fileName, m.fileName, NAME_SIZE) != 0 ||
            sent_.back().second.fileSize != m.fileSize)
            return false;
        if (ack != nullptr) *ack = sent_.back().second;
        sent_.pop_back();
        return true;
    }
    size_t sent_count() {
        std::lock_guard<std::mutex> lock(sent_mutex_);
        return sent_.size();
    }
    int32_t request(const std::string& name, int32_t size, const sockaddr_in& from = CLIENT) {
        return send(message(name, size), from);
    }
    // Sends file[offset, offset + len) as one chunk of `name`.
    int32_t chunk(const std::string& name, const std::string& file, int32_t offset, int32_t len,
                  const sockaddr_in& from = CLIENT) {
        return send(message(name, static_cast<int32_t>(file.size()), offset,
                            file.substr(static_cast<size_t>(offset), static_cast<size_t>(len))),
                    from);
    }
    // Sends every chunk from `from_offset` on, checking each reply.
    void upload_rest(const std::string& name, const std::string& file, int32_t from_offset,
                     const sockaddr_in& from = CLIENT) {
        int32_t size = static_cast<int32_t>(file.size());
        for (int32_t at = from_offset; at < size; at += CHUNK_SIZE) {
            int32_t len = size - at < CHUNK_SIZE ? size - at : CHUNK_SIZE;
            ASSERT_EQ(chunk(name, file, at, len, from), at + len) << "chunk at " << at;
        }
    }
    std::string log_text() { return support::written_to(fileno(log_file_)); }

    TempDir tmp_;
    FILE* log_file_ = nullptr;
    std::unique_ptr<Log> log_;
    std::unique_ptr<Storage> storage_;
    std::unique_ptr<Mailbox> mailbox_;  // outlives the writer, whose tasks post to it
    std::unique_ptr<Writer> writer_;
    std::unique_ptr<DiskOnWriter> disk_;
    std::unique_ptr<MemoryDisk> memory_;
    std::unique_ptr<Outbox> outbox_;
    std::unique_ptr<Service> service_;
    std::mutex sent_mutex_;
    // The replies that left, but for those a test took as answered at once.
    std::vector<std::pair<sockaddr_in, AckMessage>> sent_;
    inline static ServiceTest* recording_ = nullptr;  // the test running
    Limits limits_;
    Service::Place place_;
    int64_t now_ = 1000000;
    Writer::WriteFn write_fn_ = ::pwrite;
};

// The cases of the service's own choices, whatever disk is below it.
class ServiceOnMemory : public ServiceTest {
protected:
    bool on_memory() const override { return true; }
    // The bytes of a file the disk holds, "(none)" when there is none.
    static std::string bytes_of(const std::string* file) { return file ? *file : "(none)"; }
    std::string stored_bytes(const std::string& name, const std::string& host = "127.0.0.1") {
        return bytes_of(memory_->stored(host, name));
    }
    std::string partial_bytes(const std::string& name, int32_t size,
                              const std::string& host = "127.0.0.1") {
        return bytes_of(memory_->partial(host, size, name));
    }
};

// The cases that hold however the file work meets the datagrams.
class ServiceModes : public ServiceTest, public ::testing::WithParamInterface<Mode> {
protected:
    Mode mode() const override { return GetParam(); }
};
INSTANTIATE_TEST_SUITE_P(ThroughTheWriter, ServiceModes,
                         ::testing::Values(Mode::drained, Mode::queued, Mode::slow_link),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                             switch (info.param) {
                             case Mode::drained: return "Drained";
                             case Mode::queued: return "Queued";
                             case Mode::slow_link: break;
                             }
                             return "SlowLink";
                         });

TEST_P(ServiceModes, FreshUploadEndsAsTheStoredFileWithNothingLeftOver) {
    const std::string file = pattern_bytes(10000);
    ASSERT_EQ(request("test.avi", 10000), 0);
    upload_rest("test.avi", file, 0);
    EXPECT_TRUE(same_bytes(read_file(stored("test.avi")), file));
    EXPECT_EQ(tree(dir()),
              (std::vector<std::string>{".partial", "127.0.0.1", "127.0.0.1/test.avi"}));
    EXPECT_EQ(service_->active(), 0);
}

TEST_P(ServiceModes, ARestartedReceiverResumesFromThePartialOnDisk) {
    const std::string file = pattern_bytes(3 * CHUNK_SIZE + 5);
    ASSERT_EQ(request("test.avi", 3 * CHUNK_SIZE + 5), 0);
    ASSERT_EQ(chunk("test.avi", file, 0, CHUNK_SIZE), CHUNK_SIZE);
    ASSERT_EQ(chunk("test.avi", file, CHUNK_SIZE, CHUNK_SIZE), 2 * CHUNK_SIZE);
    restart();
    // One chunk short of what is held: the client's first chunk is compared
    // with the bytes held.
    EXPECT_EQ(request("test.avi", 3 * CHUNK_SIZE + 5, OTHER), CHUNK_SIZE);
    // Another size is another file: nothing of it is held.
    EXPECT_EQ(request("test.avi", 3 * CHUNK_SIZE + 6, OTHER), 0);
    upload_rest("test.avi", file, CHUNK_SIZE, OTHER);
    EXPECT_TRUE(same_bytes(read_file(stored("test.avi")), file));
}

TEST_P(ServiceModes, ACompletedFileIsAnsweredWithItsSizeAndNeverRewritten) {
    const std::string file = pattern_bytes(5000);
    ASSERT_EQ(request("f", 5000), 0);
    upload_rest("f", file, 0);
    EXPECT_EQ(request("f", 5000), 5000);
    restart();
    EXPECT_EQ(request("f", 5000, OTHER), 5000);
    // The last chunk again, as after a lost completing reply: answered with
    // the size when its bytes are those stored, refused when not; nothing
    // is written either way.
    EXPECT_EQ(chunk("f", file, 4096, 904), 5000);
    std::string changed = file;
    changed[4999] ^= 0x55;
    EXPECT_EQ(chunk("f", changed, 4096, 904), -1);
    EXPECT_TRUE(same_bytes(read_file(stored("f")), file));
    EXPECT_EQ(service_->active(), 0);
}

// Every chunk that overlaps held bytes is compared with them: the same bytes
// change nothing, other bytes mean the client's file changed, and its
// partial goes. A chunk beyond the held bytes is refused and keeps it.
TEST_P(ServiceModes, ChunksOverlappingTheHeldBytesAreComparedWithThem) {
    const int32_t size = 4 * CHUNK_SIZE;
    const std::string file = pattern_bytes(size);
    const int32_t H = 2 * CHUNK_SIZE;  // held when the chunk comes
    struct Case {
        const char* note;
        int32_t offset, len;
        int32_t flip;  // a byte of the file changed before sending, or -1
        int32_t want;
        bool kept;      // the partial survives
        int32_t again;  // the answer to the same chunk sent again, once discarded
    } cases[] = {
        {"duplicate of the first chunk", 0, CHUNK_SIZE, -1, H, true, 0},
        {"duplicate of the newest chunk", CHUNK_SIZE, CHUNK_SIZE, -1, H, true, 0},
        {"part of a held chunk", 100, 10, -1, H, true, 0},
        {"overlapping the end adds the rest", H - 96, CHUNK_SIZE, -1, H - 96 + CHUNK_SIZE, true, 0},
        {"other bytes, past the held ones only", H - 96, CHUNK_SIZE, H + 5, H - 96 + CHUNK_SIZE,
         true, 0},
        // From the start, the changed file's first chunk begins it afresh.
        {"first chunk, one byte other", 0, CHUNK_SIZE, 7, -1, false, CHUNK_SIZE},
        {"newest chunk, last byte other", CHUNK_SIZE, CHUNK_SIZE, H - 1, -1, false, -1},
        {"overlapping the end, a held byte other", H - 96, CHUNK_SIZE, H - 96, -1, false, -1},
        {"beyond the held bytes", 3 * CHUNK_SIZE, CHUNK_SIZE, -1, -1, true, 0},
        {"one byte beyond", H + 1, 10, -1, -1, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.note);
        // A client run each second: the log's budget per machine is not met.
        now_ += 1000;
        const std::string name = std::string("f-") + std::to_string(&c - cases);
        ASSERT_EQ(request(name, size), 0);
        ASSERT_EQ(chunk(name, file, 0, CHUNK_SIZE), CHUNK_SIZE);
        ASSERT_EQ(chunk(name, file, CHUNK_SIZE, CHUNK_SIZE), H);
        std::string sent = file;
        if (c.flip >= 0) sent[static_cast<size_t>(c.flip)] ^= 0x20;
        EXPECT_EQ(chunk(name, sent, c.offset, c.len), c.want);
        if (c.kept) {
            int32_t now_held = c.want > H ? c.want : H;
            EXPECT_TRUE(same_bytes(read_file(partial(name, size)),
                                   sent.substr(0, static_cast<size_t>(now_held))));
            EXPECT_EQ(request(name, size, OTHER), now_held - CHUNK_SIZE);
            continue;
        }
        EXPECT_FALSE(exists_nofollow(partial(name, size)));
        // The client sends the chunk again until it gives up; its next run
        // starts from nothing and stores the changed file whole.
        EXPECT_EQ(chunk(name, sent, c.offset, c.len), c.again);
        EXPECT_EQ(request(name, size, OTHER), 0);
        upload_rest(name, sent, 0, OTHER);
        EXPECT_TRUE(same_bytes(read_file(stored(name)), sent));
    }
    const std::string log = log_text();
    EXPECT_THAT(log, HasSubstr("discarded 127.0.0.1:40000 \"f-5\" size 16384 at 8192: chunk 0+4096 "
                               "differs from the bytes held (the file was changed)"))
        << log;
    EXPECT_THAT(log, HasSubstr("refused 127.0.0.1:40000 \"f-8\" size 16384 chunk 12288+4096: chunk "
                               "begins beyond the bytes held"))
        << log;
}

// After a power loss took the unflushed tail of a partial, its client's
// chunk begins beyond the bytes held: refused each time it comes, logged
// once for the upload however long the client goes on.
TEST_F(ServiceOnMemory, AChunkBeyondTheHeldBytesIsLoggedOncePerUpload) {
    const std::string file = pattern_bytes(4 * CHUNK_SIZE);
    ASSERT_EQ(request("f", 4 * CHUNK_SIZE), 0);
    ASSERT_EQ(chunk("f", file, 0, CHUNK_SIZE), CHUNK_SIZE);
    for (int i = 0; i < 4; ++i) {
        now_ += Log::FOLD_WINDOW_MS + 1000;
        EXPECT_EQ(chunk("f", file, 2 * CHUNK_SIZE, CHUNK_SIZE), -1);
    }
    service_->tick();
    EXPECT_EQ(support::lines::count(log_text(), "begins beyond the bytes held"), 1) << log_text();
    // The upload itself is kept: from the bytes held it goes on.
    EXPECT_EQ(chunk("f", file, CHUNK_SIZE, CHUNK_SIZE), 2 * CHUNK_SIZE);
}

TEST_P(ServiceModes, AnOlderFileOfTheNameIsReplacedOnlyByTheWholeUpload) {
    ASSERT_EQ(mkdir((dir() + "/127.0.0.1").c_str(), 0755), 0);
    write_file(stored("f"), "the old version");
    const std::string file = pattern_bytes(3 * CHUNK_SIZE);
    ASSERT_EQ(request("f", 3 * CHUNK_SIZE), 0);
    ASSERT_EQ(chunk("f", file, 0, CHUNK_SIZE), CHUNK_SIZE);
    ASSERT_EQ(chunk("f", file, CHUNK_SIZE, CHUNK_SIZE), 2 * CHUNK_SIZE);
    EXPECT_TRUE(same_bytes(read_file(stored("f")), "the old version"));
    ASSERT_EQ(chunk("f", file, 2 * CHUNK_SIZE, CHUNK_SIZE), 3 * CHUNK_SIZE);
    EXPECT_TRUE(same_bytes(read_file(stored("f")), file));
}

// A receiver killed between the last write and the rename leaves a whole
// partial; one grown on disk between runs looks the same. Either is stored
// only once the client's resent last chunk vouches for it.
TEST_P(ServiceModes, AWholePartialIsStoredOnlyOnceItsLastChunkIsCompared) {
    const std::string file = pattern_bytes(6000);
    std::string other = file;
    other[5999] ^= 0x11;
    struct Case {
        const char* note;
        bool request;      // the client asks first (else a chunk comes alone)
        std::string sent;  // what the client's file holds
        int32_t want;
    } cases[] = {
        {"request, same bytes", true, file, 6000},
        {"request, other bytes", true, other, -1},
        {"chunk alone, same bytes", false, file, 6000},
        {"chunk alone, other bytes", false, other, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.note);
        const std::string name = std::string("f-") + std::to_string(&c - cases);
        std::filesystem::create_directories(dir() + "/.partial/127.0.0.1/6000");
        write_file(partial(name, 6000), file);
        if (c.request) {
            EXPECT_EQ(request(name, 6000), 6000 - CHUNK_SIZE);
        }
        EXPECT_FALSE(exists_nofollow(stored(name))) << "nothing stored before the comparison";
        EXPECT_EQ(chunk(name, c.sent, 6000 - CHUNK_SIZE, CHUNK_SIZE), c.want);
        settle();
        if (c.want > 0) {
            EXPECT_TRUE(same_bytes(read_file(stored(name)), file));
            EXPECT_FALSE(exists_nofollow(partial(name, 6000)));
        } else {
            EXPECT_FALSE(exists_nofollow(stored(name)));
            EXPECT_FALSE(exists_nofollow(partial(name, 6000))) << "the file was changed";
        }
    }
}

TEST_P(ServiceModes, AnEmptyFileIsStoredAtOnceButNeverReplacesAStoredFile) {
    EXPECT_EQ(request("empty", 0), 0);
    settle();
    struct stat st;
    ASSERT_EQ(stat(stored("empty").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(request("empty", 0), 0);
    // One datagram that carries nothing must not take a stored file.
    const std::string file = pattern_bytes(5000);
    ASSERT_EQ(request("f", 5000), 0);
    upload_rest("f", file, 0);
    EXPECT_EQ(request("f", 0, OTHER), 0);
    settle();
    EXPECT_TRUE(same_bytes(read_file(stored("f")), file));
    EXPECT_EQ(service_->active(), 0);
}

TEST_F(ServiceOnMemory, ANewRequestTakesTheUploadOverFromItsEarlierClient) {
    const std::string file = pattern_bytes(4 * CHUNK_SIZE);
    ASSERT_EQ(request("f", 4 * CHUNK_SIZE, CLIENT), 0);
    ASSERT_EQ(chunk("f", file, 0, CHUNK_SIZE, CLIENT), CHUNK_SIZE);
    ASSERT_EQ(chunk("f", file, CHUNK_SIZE, CHUNK_SIZE, CLIENT), 2 * CHUNK_SIZE);
    // The client is interrupted and run again, from another port.
    EXPECT_EQ(request("f", 4 * CHUNK_SIZE, OTHER), CHUNK_SIZE);
    // The earlier run's chunks are no longer written and get a reply the
    // client never accepts.
    std::string stale = pattern_bytes(4 * CHUNK_SIZE, 9);
    EXPECT_EQ(chunk("f", stale, 2 * CHUNK_SIZE, CHUNK_SIZE, CLIENT), -1);
    EXPECT_TRUE(same_bytes(partial_bytes("f", 4 * CHUNK_SIZE), file.substr(0, 2 * CHUNK_SIZE)));
    // Only the new owner gets the session back by asking again.
    EXPECT_EQ(chunk("f", file, CHUNK_SIZE, CHUNK_SIZE, OTHER), 2 * CHUNK_SIZE);
    EXPECT_EQ(chunk("f", stale, 2 * CHUNK_SIZE, CHUNK_SIZE, CLIENT), -1);
    EXPECT_EQ(chunk("f", file, 2 * CHUNK_SIZE, CHUNK_SIZE, OTHER), 3 * CHUNK_SIZE);
    EXPECT_EQ(chunk("f", file, 3 * CHUNK_SIZE, CHUNK_SIZE, OTHER), 4 * CHUNK_SIZE);
    EXPECT_TRUE(same_bytes(stored_bytes("f"), file));
    EXPECT_THAT(log_text(), HasSubstr("taken over \"f\" size 16384 at 8192 (held on disk) by "
                                      "127.0.0.1:40001 from 127.0.0.1:40000"))
        << log_text();
    EXPECT_THAT(log_text(),
                HasSubstr("completed 127.0.0.1:40001 \"f\" size 16384: 12288 bytes received"))
        << log_text();
}

// Another receiver on a shared folder may write, complete or remove a
// partial while this one keeps its session: where an answer relies on what
// the session remembers, the disk tells, and the datagram is answered as one
// of an upload without a session.
TEST_F(ServiceOnMemory, TheDiskOutranksWhatASessionRemembers) {
    const int32_t C = CHUNK_SIZE, SIZE = 4 * CHUNK_SIZE;
    const std::string file = pattern_bytes(SIZE);
    enum Change { completed, removed, grown, replaced };
    enum Datagram { request_again, chunk_beyond, chunk_resent, chunk_from_another_run };
    struct Case {
        const char* note;
        Change change;
        Datagram datagram;
        int32_t want;
        const char* closed;  // why the session closed
    } cases[] = {
        {"a request after another host completed it", completed, request_again, SIZE,
         "completed elsewhere"},
        {"a resent chunk after another host completed it", completed, chunk_resent, SIZE,
         "completed elsewhere"},
        {"a request after another host removed it", removed, request_again, 0,
         "its partial was removed"},
        {"a request after another host wrote on", grown, request_again, 2 * C,
         "its partial changed length on disk"},
        {"the chunk after those another host wrote", grown, chunk_beyond, SIZE,
         "its partial changed length on disk"},
        {"a resent chunk after another host wrote on", grown, chunk_resent, 3 * C,
         "its partial changed length on disk"},
        {"a new run's chunk after another host wrote on", grown, chunk_from_another_run, SIZE,
         "its partial changed length on disk"},
        // The file it wrote lost its last name.
        {"a request after another file took its name", replaced, request_again, 2 * C,
         "its partial was removed"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.note);
        // Each row's lines are its own, not folded into the last row's.
        now_ += Log::FOLD_WINDOW_MS + 1;
        const std::string name = "f" + std::to_string(n++);
        ASSERT_EQ(request(name, SIZE), 0);
        ASSERT_EQ(chunk(name, file, 0, C), C);
        ASSERT_EQ(chunk(name, file, C, C), 2 * C);
        switch (c.change) {
        case completed:
            memory_->grow_partial("127.0.0.1", SIZE, name, file.substr(2 * C));
            memory_->complete_elsewhere("127.0.0.1", SIZE, name);
            break;
        case removed: memory_->remove_partial("127.0.0.1", SIZE, name); break;
        case grown: memory_->grow_partial("127.0.0.1", SIZE, name, file.substr(2 * C, C)); break;
        case replaced: memory_->plant_partial("127.0.0.1", SIZE, name, file.substr(0, 3 * C));
        }
        switch (c.datagram) {
        case request_again: EXPECT_EQ(request(name, SIZE), c.want); break;
        case chunk_beyond: EXPECT_EQ(chunk(name, file, 3 * C, C), c.want); break;
        case chunk_resent: EXPECT_EQ(chunk(name, file, C, C), c.want); break;
        case chunk_from_another_run: EXPECT_EQ(chunk(name, file, 3 * C, C, OTHER), c.want); break;
        }
        EXPECT_THAT(log_text(), HasSubstr("closed 127.0.0.1:40000 \"" + name +
                                          "\" size 16384 at 8192: " + c.closed))
            << log_text();
    }
    EXPECT_THAT(log_text(), Not(HasSubstr("beyond the bytes held")));
    EXPECT_THAT(log_text(), Not(HasSubstr("taken over by another client")));
    EXPECT_EQ(stored_bytes("f0"), file);
    EXPECT_EQ(stored_bytes("f4"), file) << "written on from where the other host left it";
    EXPECT_EQ(stored_bytes("f6"), file);
}

// An idle session's partial that another receiver completed or removed is
// told apart from one merely idle.
TEST_F(ServiceOnMemory, AnIdleUploadCompletedOrRemovedElsewhereSaysSo) {
    const std::string file = pattern_bytes(2 * CHUNK_SIZE);
    for (const char* name : {"done", "gone", "idle"}) {
        ASSERT_EQ(request(name, 2 * CHUNK_SIZE), 0);
        ASSERT_EQ(chunk(name, file, 0, CHUNK_SIZE), CHUNK_SIZE);
    }
    memory_->grow_partial("127.0.0.1", 2 * CHUNK_SIZE, "done", file.substr(CHUNK_SIZE));
    memory_->complete_elsewhere("127.0.0.1", 2 * CHUNK_SIZE, "done");
    memory_->remove_partial("127.0.0.1", 2 * CHUNK_SIZE, "gone");
    now_ += limits_.idle_ms + 1;
    service_->tick();
    const std::string log = log_text();
    EXPECT_THAT(log, HasSubstr("closed 127.0.0.1:40000 \"done\" size 8192 at 4096: idle, "
                               "completed elsewhere\n"))
        << log;
    EXPECT_THAT(log, HasSubstr("closed 127.0.0.1:40000 \"gone\" size 8192 at 4096: idle, its "
                               "partial was removed\n"))
        << log;
    EXPECT_THAT(log, HasSubstr("closed 127.0.0.1:40000 \"idle\" size 8192 at 4096: idle\n")) << log;
}

// A request reads its partial's length once the writes queued for that
// upload are done (those of its session, or of the session that left the
// table before it), and waits for no other upload's: a slow write of one
// file holds up no request for another.
TEST_F(ServiceOnMemory, ARequestWaitsForItsOwnUploadsWritesAlone) {
    limits_.max_uploads_per_host = 1;
    restart();
    const int32_t C = CHUNK_SIZE, SIZE = 4 * CHUNK_SIZE;
    const std::string file = pattern_bytes(SIZE);
    struct Case {
        const char* note;
        const char* name;  // of the request; "f" is the upload whose write is held
        sockaddr_in from;
        bool other_first;  // another upload of its machine begins first: f gives way
        bool waits;
        int32_t want;
    } cases[] = {
        {"another machine's upload", "g", machine(2), false, false, 0},
        {"another upload of its machine, for which f gives way", "g", CLIENT, false, false, 0},
        {"f, its session open", "f", CLIENT, false, true, 2 * C},
        {"f, once it gave way to another", "f", CLIENT, true, true, 2 * C},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.note);
        const std::string row = std::to_string(n++), f = "f" + row;
        const std::string name = c.name + row;
        memory_->hold_writes(false);
        settle();
        ASSERT_EQ(request(f, SIZE), 0);
        ASSERT_EQ(chunk(f, file, 0, C), C);
        ASSERT_EQ(chunk(f, file, C, C), 2 * C);
        memory_->hold_writes(true);
        EXPECT_FALSE(answered_at_once(message(f, SIZE, 2 * C, file.substr(2 * C, C))));
        const uint64_t f_written = memory_->mark();
        if (c.other_first) {
            EXPECT_FALSE(answered_at_once(message("other" + row, SIZE)));
        }
        ASSERT_FALSE(memory_->written(f_written));
        AckMessage ack;
        const DataMessage m = message(name, SIZE);
        const bool at_once = answered_at_once(m, c.from, &ack);
        EXPECT_EQ(memory_->written(f_written), c.waits) << "whether it waited for f's write";
        settle();
        if (!at_once) {
            std::lock_guard<std::mutex> lock(sent_mutex_);
            ASSERT_FALSE(sent_.empty());
            ack = sent_.back().second;
        }
        EXPECT_EQ(std::memcmp(ack.fileName, m.fileName, NAME_SIZE), 0);
        EXPECT_EQ(ack.offset, c.want);
        EXPECT_TRUE(same_bytes(partial_bytes(f, SIZE), file.substr(0, 3 * C)));
    }
}

TEST_F(ServiceOnMemory, DifferentFilesProceedIndependently) {
    const std::string a = pattern_bytes(3 * CHUNK_SIZE, 1);
    const std::string b = pattern_bytes(2 * CHUNK_SIZE + 7, 2);
    const std::string c = pattern_bytes(2 * CHUNK_SIZE + 8, 3);
    ASSERT_EQ(request("a", 3 * CHUNK_SIZE, CLIENT), 0);
    ASSERT_EQ(request("b", 2 * CHUNK_SIZE + 7, OTHER), 0);
    ASSERT_EQ(request("b", 2 * CHUNK_SIZE + 8, peer(3)), 0) << "same name, other size";
    for (int32_t at = 0; at < 3 * CHUNK_SIZE; at += CHUNK_SIZE) {
        ASSERT_EQ(chunk("a", a, at, CHUNK_SIZE, CLIENT), at + CHUNK_SIZE);
        if (at < 2 * CHUNK_SIZE) {
            ASSERT_EQ(chunk("b", b, at, CHUNK_SIZE, OTHER), at + CHUNK_SIZE);
            ASSERT_EQ(chunk("b", c, at, CHUNK_SIZE, peer(3)), at + CHUNK_SIZE);
        }
    }
    ASSERT_EQ(chunk("b", b, 2 * CHUNK_SIZE, 7, OTHER), 2 * CHUNK_SIZE + 7);
    EXPECT_TRUE(same_bytes(stored_bytes("b"), b));
    ASSERT_EQ(chunk("b", c, 2 * CHUNK_SIZE, 8, peer(3)), 2 * CHUNK_SIZE + 8);
    EXPECT_TRUE(same_bytes(stored_bytes("a"), a));
    EXPECT_TRUE(same_bytes(stored_bytes("b"), c));
}

// Every client sends the same name: machines must never share, shadow or
// mix their uploads.
TEST_F(ServiceOnMemory, EachMachineHasUploadsOfItsOwn) {
    const int32_t size = 3 * CHUNK_SIZE;
    const std::string a = pattern_bytes(size, 1), b = pattern_bytes(size, 2);
    const sockaddr_in A = machine(2), B = machine(3, 40001);
    // A breaks off after two chunks.
    ASSERT_EQ(request("test.avi", size, A), 0);
    ASSERT_EQ(chunk("test.avi", a, 0, CHUNK_SIZE, A), CHUNK_SIZE);
    ASSERT_EQ(chunk("test.avi", a, CHUNK_SIZE, CHUNK_SIZE, A), 2 * CHUNK_SIZE);
    // B, same name and size, other bytes: it starts from nothing, its chunks
    // never reach A's upload, and it completes.
    EXPECT_EQ(chunk("test.avi", b, 2 * CHUNK_SIZE, CHUNK_SIZE, B), -1) << "no upload of B's";
    ASSERT_EQ(request("test.avi", size, B), 0);
    upload_rest("test.avi", b, 0, B);
    // A is not told its file is held: it resumes its own upload.
    EXPECT_EQ(request("test.avi", size, machine(2, 40002)), CHUNK_SIZE);
    upload_rest("test.avi", a, CHUNK_SIZE, machine(2, 40002));
    EXPECT_TRUE(same_bytes(stored_bytes("test.avi", "127.0.0.2"), a));
    EXPECT_TRUE(same_bytes(stored_bytes("test.avi", "127.0.0.3"), b));
    // Each is told of its own file only.
    EXPECT_EQ(request("test.avi", size, A), size);
    EXPECT_EQ(request("test.avi", size, B), size);
    EXPECT_EQ(request("test.avi", size, machine(4)), 0);
    EXPECT_THAT(log_text(),
                HasSubstr("completed 127.0.0.3:40001 \"test.avi\" size 12288: 12288 bytes "
                          "received in 0.00 s, 0.00 MiB/s, stored in " +
                          std::string(MemoryDisk::ROOT) + "/127.0.0.3\n"))
        << log_text();
}

TEST_P(ServiceModes, SharedNamesKnowAnUploadByNameAndSizeAlone) {
    place_.names_across_machines = true;
    restart();
    const int32_t size = 3 * CHUNK_SIZE;
    const std::string file = pattern_bytes(size);
    ASSERT_EQ(request("test.avi", size, machine(2)), 0);
    ASSERT_EQ(chunk("test.avi", file, 0, CHUNK_SIZE, machine(2)), CHUNK_SIZE);
    ASSERT_EQ(chunk("test.avi", file, CHUNK_SIZE, CHUNK_SIZE, machine(2)), 2 * CHUNK_SIZE);
    // The same client, now at another address, takes its upload over.
    EXPECT_EQ(request("test.avi", size, machine(3)), CHUNK_SIZE);
    EXPECT_EQ(chunk("test.avi", file, 2 * CHUNK_SIZE, CHUNK_SIZE, machine(2)), -1);
    upload_rest("test.avi", file, CHUNK_SIZE, machine(3));
    EXPECT_TRUE(same_bytes(read_file(dir() + "/test.avi"), file));
    EXPECT_EQ(tree(dir()), (std::vector<std::string>{".partial", "test.avi"}));
    EXPECT_EQ(request("test.avi", size, machine(4)), size);
}

TEST_P(ServiceModes, AChunkWithoutARequestGoesOnFromTheDiskOrIsRefused) {
    const std::string file = pattern_bytes(3 * CHUNK_SIZE);
    ASSERT_EQ(request("f", 3 * CHUNK_SIZE), 0);
    ASSERT_EQ(chunk("f", file, 0, CHUNK_SIZE), CHUNK_SIZE);
    // The receiver restarts while the client goes on sending.
    restart();
    EXPECT_EQ(chunk("f", file, CHUNK_SIZE, CHUNK_SIZE), 2 * CHUNK_SIZE);
    EXPECT_EQ(chunk("f", file, 2 * CHUNK_SIZE, CHUNK_SIZE), 3 * CHUNK_SIZE);
    EXPECT_TRUE(same_bytes(read_file(stored("f")), file));
    // With nothing on disk there is no upload to go on with, but for one
    // whose session was closed before its first bytes: its first chunk
    // begins it.
    EXPECT_EQ(chunk("g", file, CHUNK_SIZE, CHUNK_SIZE), -1);
    EXPECT_FALSE(exists_nofollow(partial("g", 12288)));
    EXPECT_FALSE(exists_nofollow(stored("g")));
    upload_rest("g", file, 0);
    EXPECT_TRUE(same_bytes(read_file(stored("g")), file));
    EXPECT_THAT(log_text(), HasSubstr("begun 127.0.0.1:40000 \"g\" size 12288 at 0 (a first chunk "
                                      "without request)\n"))
        << log_text();
}

TEST_F(ServiceOnMemory, TheTableIsBoundedAndIdleUploadsMakeRoom) {
    limits_.max_uploads = 2;
    limits_.idle_ms = 5000;
    restart();
    ASSERT_EQ(request("a", 100), 0);
    ASSERT_EQ(request("b", 100), 0);
    now_ += 3000;
    service_->tick();
    ASSERT_EQ(chunk("a", pattern_bytes(100), 0, 10), 10);  // a is busy, b is not
    now_ += 3000;
    service_->tick();
    EXPECT_EQ(service_->active(), 1);
    EXPECT_EQ(request("c", 100), 0);
    EXPECT_EQ(service_->active(), 2);
    now_ += 14000;
    service_->tick();
    EXPECT_EQ(service_->active(), 0);
    // The idle uploads were closed, not lost (less than a chunk held: the
    // client is asked to send it all again, to be compared).
    EXPECT_EQ(partial_bytes("a", 100), pattern_bytes(100).substr(0, 10));
    EXPECT_EQ(request("a", 100), 0);
    EXPECT_THAT(log_text(), HasSubstr("closed 127.0.0.1:40000 \"b\" size 100 at 0: idle"))
        << log_text();
}

// Requests cost nothing to send: a full table must not lock out the next
// client. The upload least recently active gives way, and stays resumable.
TEST_F(ServiceOnMemory, AFullTableClosesTheLeastRecentlyActiveUploadToMakeRoom) {
    limits_.max_uploads = 2;
    restart();
    const std::string file = pattern_bytes(100);
    ASSERT_EQ(request("a", 100), 0);
    ASSERT_EQ(request("b", 100), 0);
    ASSERT_EQ(chunk("a", file, 0, 10), 10);  // a is more recent than b now
    EXPECT_EQ(request("c", 100), 0);
    EXPECT_EQ(service_->active(), 2);
    EXPECT_THAT(log_text(),
                HasSubstr("closed 127.0.0.1:40000 \"b\" size 100 at 0: too many uploads"))
        << log_text();
    // a kept its session; the next newcomer closes it, being now the least
    // recently active, and its client goes on from the disk.
    ASSERT_EQ(chunk("a", file, 10, 10), 20);
    EXPECT_EQ(chunk("c", file, 0, 10), 10);
    EXPECT_EQ(request("d", 100), 0);
    EXPECT_EQ(chunk("a", file, 20, 10), 30);
    EXPECT_EQ(service_->active(), 2);
    EXPECT_EQ(request("b", 100), 0);
    EXPECT_EQ(partial_bytes("c", 100), file.substr(0, 10));
    // A datagram that cannot begin an upload closes none.
    auto closed = [this] {
        std::string log = log_text();
        size_t n = 0;
        for (size_t at = log.find(": too many uploads"); at != std::string::npos;
             at = log.find(": too many uploads", at + 1))
            ++n;
        return n;
    };
    size_t before = closed();
    EXPECT_EQ(chunk("e", file, 10, 10), -1);
    EXPECT_EQ(before, closed()) << log_text();
    EXPECT_EQ(service_->active(), 2);
}

// Holds the file size limit of this process below `bytes` while it lives, so
// that writes past it fail as they would on a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        old_handler_ = signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old_);
        rlimit lim = old_;
        lim.rlim_cur = bytes;
        ok_ = setrlimit(RLIMIT_FSIZE, &lim) == 0;
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        signal(SIGXFSZ, old_handler_);
    }
    bool ok() const { return ok_; }

private:
    rlimit old_{};
    void (*old_handler_)(int) = SIG_DFL;
    bool ok_ = false;
};

TEST_F(ServiceTest, AFailedWriteEndsTheUploadWithoutACompletingReply) {
    const std::string file = pattern_bytes(3 * CHUNK_SIZE);
    ASSERT_EQ(request("f", 3 * CHUNK_SIZE), 0);
    ASSERT_EQ(chunk("f", file, 0, CHUNK_SIZE), CHUNK_SIZE);
    {
        FileSizeLimit limit(6000);
        ASSERT_TRUE(limit.ok());
        EXPECT_EQ(chunk("f", file, CHUNK_SIZE, CHUNK_SIZE), -1);
        EXPECT_EQ(service_->active(), 0);
        // Picked up again from disk, and failing again.
        EXPECT_EQ(chunk("f", file, 6000, 2 * CHUNK_SIZE - 6000), -1);
    }
    EXPECT_FALSE(exists_nofollow(stored("f")));
    EXPECT_THAT(log_text(), HasSubstr("error: write failed \"f\" size 12288 at 4096"))
        << log_text();
    ASSERT_EQ(service_->counts().refused.size(), 1u);
    EXPECT_STREQ(service_->counts().refused[0].first, "write failed");
    EXPECT_EQ(service_->counts().refused[0].second, 2u) << "both refusals";
    // What did reach the disk is a true prefix, and the upload resumes there
    // (one chunk back, to compare).
    EXPECT_EQ(request("f", 3 * CHUNK_SIZE, OTHER), 6000 - CHUNK_SIZE);
    EXPECT_TRUE(same_bytes(read_file(partial("f", 3 * CHUNK_SIZE)), file.substr(0, 6000)));
    upload_rest("f", file, 6000 - CHUNK_SIZE, OTHER);
    EXPECT_TRUE(same_bytes(read_file(stored("f")), file));
}

class ServiceWriterTest : public ServiceTest {
protected:
    Mode mode() const override { return Mode::queued; }
    AckMessage sent(size_t i) {
        std::lock_guard<std::mutex> lock(sent_mutex_);
        return i < sent_.size() ? sent_[i].second : AckMessage{};
    }
};

// A chunk is answered once its write returned. A queued write that fails
// leaves a hole: its chunk is not answered, the upload ends, the completion
// queued behind it is refused, and the partial keeps the true prefix to
// resume from.
TEST_F(ServiceWriterTest, AFailedWriteEndsTheUploadAndNoCompletionFollowsIt) {
    const std::string file = pattern_bytes(3 * CHUNK_SIZE);
    ASSERT_EQ(request("f", 3 * CHUNK_SIZE), 0);
    ASSERT_EQ(chunk("f", file, 0, CHUNK_SIZE), CHUNK_SIZE);
    {
        FileSizeLimit limit(6000);
        ASSERT_TRUE(limit.ok());
        // Sent at once, as a client that does not wait for replies would.
        EXPECT_FALSE(answered_at_once(
            message("f", 3 * CHUNK_SIZE, CHUNK_SIZE, file.substr(CHUNK_SIZE, CHUNK_SIZE))));
        EXPECT_FALSE(answered_at_once(
            message("f", 3 * CHUNK_SIZE, 2 * CHUNK_SIZE, file.substr(2 * CHUNK_SIZE))));
        settle();
        ASSERT_EQ(sent_count(), 1u) << "the chunk whose write failed is not answered";
        EXPECT_EQ(sent(0).offset, -1);
        sent_.clear();
        EXPECT_EQ(service_->active(), 0);
    }
    EXPECT_FALSE(exists_nofollow(stored("f")));
    EXPECT_THAT(log_text(), HasSubstr("error: write failed \"f\" size 12288 at 6000"))
        << log_text();
    EXPECT_THAT(log_text(),
                HasSubstr("error: cannot complete \"f\" size 12288: an earlier write failed"))
        << log_text();
    EXPECT_EQ(request("f", 3 * CHUNK_SIZE, OTHER), 6000 - CHUNK_SIZE);
    EXPECT_TRUE(same_bytes(read_file(partial("f", 3 * CHUNK_SIZE)), file.substr(0, 6000)));
    upload_rest("f", file, 6000 - CHUNK_SIZE, OTHER);
    EXPECT_TRUE(same_bytes(read_file(stored("f")), file));
}

// Holds every task thread of the writer (its flushes, renames, closes)
// until opened, as a disk that takes its time to flush would.
class Gate {
public:
    explicit Gate(Writer& writer) {
        std::shared_future<void> open = open_.get_future().share();
        for (int i = 0; i < writer.task_threads(); ++i) writer.queue_task([open] { open.wait(); });
    }
    ~Gate() { open(); }
    void open() {
        if (!opened_) open_.set_value();
        opened_ = true;
    }

private:
    std::promise<void> open_;
    bool opened_ = false;
};

// The writer answers the chunk that completes an upload once the file is
// in place; what the same client sends after it is answered after it.
TEST_F(ServiceWriterTest, RepliesToOneClientLeaveInTheOrderOfItsDatagrams) {
    const std::string file = pattern_bytes(100);
    ASSERT_EQ(request("f", 100), 0);
    AckMessage ack;
    Gate gate(*writer_);  // f is put in place once it opens
    EXPECT_FALSE(answered_at_once(message("f", 100, 0, file)));
    EXPECT_FALSE(answered_at_once(message("g", 50)));
    // Another client's reply waits for no completion: it leaves once the
    // writes queued before it are done, if not at once.
    if (!answered_at_once(message("h", 50), OTHER, &ack)) {
        disk().drain_writes();
        service_->poll_writer();
        ASSERT_EQ(sent_count(), 1u) << "another client is not held up";
        ack = sent(0);
        sent_.clear();
    }
    EXPECT_EQ(std::string(ack.fileName), "h");
    EXPECT_EQ(ack.offset, 0);
    gate.open();
    settle();
    ASSERT_EQ(sent_.size(), 2u);
    EXPECT_EQ(std::string(sent(0).fileName), "f");
    EXPECT_EQ(sent(0).offset, 100);
    EXPECT_EQ(std::string(sent(1).fileName), "g");
    EXPECT_EQ(sent(1).offset, 0);
    EXPECT_TRUE(same_bytes(read_file(stored("f")), file));
    EXPECT_EQ(service_->active(), 2);
}

// Stopping right after the completing chunk: the file still goes in place
// and its client is answered; the other upload is kept resumable.
TEST_F(ServiceWriterTest, StoppingLetsAnUploadBeingPutInPlaceFinish) {
    const std::string file = pattern_bytes(CHUNK_SIZE + 10);
    const std::string other = pattern_bytes(100, 2);
    ASSERT_EQ(request("f", CHUNK_SIZE + 10), 0);
    ASSERT_EQ(request("g", 100, OTHER), 0);
    ASSERT_EQ(chunk("g", other, 0, 50, OTHER), 50);
    ASSERT_EQ(chunk("f", file, 0, CHUNK_SIZE), CHUNK_SIZE);
    EXPECT_FALSE(
        answered_at_once(message("f", CHUNK_SIZE + 10, CHUNK_SIZE, file.substr(CHUNK_SIZE))));
    service_->finish("stopped");
    ASSERT_EQ(sent_count(), 1u);
    EXPECT_EQ(sent(0).offset, CHUNK_SIZE + 10);
    EXPECT_TRUE(same_bytes(read_file(stored("f")), file));
    EXPECT_TRUE(same_bytes(read_file(dir() + "/.partial/127.0.0.1/100/g"), other.substr(0, 50)));
}

TEST_P(ServiceModes, AnUploadThatCannotBeCompletedGetsNoCompletingReply) {
    std::filesystem::create_directories(stored("f"));
    const std::string file = pattern_bytes(100);
    ASSERT_EQ(request("f", 100), 0);
    EXPECT_EQ(chunk("f", file, 0, 100), -1);
    // The whole partial is asked for again, to be compared, and still
    // cannot be put in place.
    EXPECT_EQ(request("f", 100), 0);
    EXPECT_EQ(chunk("f", file, 0, 100), -1);
    ASSERT_EQ(rmdir(stored("f").c_str()), 0);
    EXPECT_EQ(request("f", 100), 0);
    EXPECT_EQ(chunk("f", file, 0, 100), 100);
    EXPECT_TRUE(same_bytes(read_file(stored("f")), file));
}

// One hostile datagram: a valid request or chunk, then spoilt.
struct Hostile {
    const char* note;
    bool chunk;  // start from a chunk rather than the request
    std::function<void(DataMessage&)> spoil;
};

TEST_F(ServiceTest, HostileDatagramsAreRefusedAndWriteNothing) {
    limits_.max_size = 1 << 20;
    restart();
    const std::string outside = tmp_.file("x");
    std::vector<Hostile> cases = {
        {"absolute path out of the folder", false,
         [&](DataMessage& m) { support::set_name(m.fileName, outside); }},
        {"negative size", false, [](DataMessage& m) { m.fileSize = -1; }},
        {"size above --max-size", false, [](DataMessage& m) { m.fileSize = (1 << 20) + 1; }},
        {"request with an offset", false, [](DataMessage& m) { m.offset = 4096; }},
        {"negative offset", true, [](DataMessage& m) { m.offset = -4096; }},
        {"negative length", true, [](DataMessage& m) { m.dataLen = -1; }},
        {"length above a chunk", true, [](DataMessage& m) { m.dataLen = CHUNK_SIZE + 1; }},
        {"chunk past the end", true, [](DataMessage& m) { m.offset = 8192; }},
        {"wrapping offset", true,
         [](DataMessage& m) {
             m.fileSize = INT32_MAX;
             m.offset = INT32_MAX - 1;
         }},
    };
    for (const support::HostileName& h : support::hostile_names()) {
        for (bool chunk : {false, true}) {
            std::string name = h.name;
            cases.push_back(
                {h.note, chunk, [name](DataMessage& m) { support::set_name(m.fileName, name); }});
        }
    }
    for (const auto& c : cases) {
        DataMessage m = message("ok", 10000, 0, c.chunk ? std::string(CHUNK_SIZE, 'd') : "");
        c.spoil(m);
        EXPECT_EQ(send(m), -1) << c.note << (c.chunk ? " (chunk)" : " (request)");
    }
    EXPECT_EQ(tree(tmp_.path()), (std::vector<std::string>{"up", "up/.partial"}));
    EXPECT_EQ(service_->active(), 0);
    EXPECT_THAT(log_text(), HasSubstr("refused 127.0.0.1:40000 \"" + outside +
                                      "\" size 10000: name has a path separator"))
        << log_text();
    EXPECT_THAT(log_text(), HasSubstr("\"a\\x0ab\"")) << "names are escaped";
}

// A health checker asks every few seconds whether the receiver answers:
// never a refusal in the log, never a file. A request for the empty name of
// any other size is refused as before.
TEST_P(ServiceModes, AProbeIsAnsweredAndLeavesNoFileNoLineNoCount) {
    DataMessage probe = message("", 0);
    std::memset(probe.data, 'x', sizeof probe.data);  // unread: not a chunk
    for (int i = 0; i < 3; ++i) ASSERT_EQ(send(probe), 0);
    EXPECT_EQ(send(message("", 10)), -1);
    settle();
    service_->tick();
    EXPECT_EQ(tree(dir()), (std::vector<std::string>{".partial"}));
    const Service::Counts counts = service_->counts();
    ASSERT_EQ(counts.refused.size(), 1u);
    EXPECT_EQ(counts.refused[0].second, 1u);
    const std::string log = log_text();
    EXPECT_EQ(log.find("refused"), log.rfind("refused")) << log;
    EXPECT_THAT(log, HasSubstr("size 10: empty name")) << log;
}

TEST_F(ServiceOnMemory, DatagramsOfAnyOtherLengthAreDroppedUnanswered) {
    DataMessage m = message("f", 10);
    for (size_t len = 0; len <= sizeof m + 1; ++len) {
        if (len == sizeof m) continue;
        EXPECT_FALSE(answered_at_once(m, CLIENT, nullptr, len)) << len;
    }
    EXPECT_EQ(memory_->files(), std::vector<std::string>{});
    now_ += 60000;
    service_->tick();
    EXPECT_THAT(log_text(),
                HasSubstr("dropped 127.0.0.1:40000 (0 bytes): datagram is not 4364 bytes\n"))
        << log_text();
    EXPECT_THAT(log_text(), HasSubstr("(4364 more times)")) << log_text();
}

// The counts behind the operator's views: each byte received once,
// refusals and drops by their reason.
TEST_P(ServiceModes, CountsWhatItStoredReceivedRefusedAndDropped) {
    const std::string file = pattern_bytes(10000);
    ASSERT_EQ(request("test.avi", 10000), 0);
    ASSERT_EQ(chunk("test.avi", file, 0, CHUNK_SIZE), CHUNK_SIZE);
    ASSERT_EQ(chunk("test.avi", file, 0, CHUNK_SIZE), CHUNK_SIZE) << "a duplicate";
    upload_rest("test.avi", file, CHUNK_SIZE);
    settle();
    ASSERT_EQ(request("other", 20000), 0);
    // Every refusal its client sees is counted, those logged once too.
    EXPECT_EQ(chunk("other", pattern_bytes(20000), 8192, CHUNK_SIZE), -1);
    EXPECT_EQ(chunk("other", pattern_bytes(20000), 8192, CHUNK_SIZE), -1);
    ASSERT_EQ(request("changed", 20000), 0);
    ASSERT_EQ(chunk("changed", pattern_bytes(20000, 1), 0, CHUNK_SIZE), CHUNK_SIZE);
    EXPECT_EQ(chunk("changed", pattern_bytes(20000, 2), 0, CHUNK_SIZE), -1);
    EXPECT_EQ(send(message("a/b", 10)), -1);
    EXPECT_EQ(send(message("../c", 10)), -1);
    DataMessage m = message("f", 10);
    for (size_t len : {0, 100, 5000}) EXPECT_FALSE(answered_at_once(m, CLIENT, nullptr, len));

    Service::Counts c = service_->counts();
    EXPECT_EQ(c.stored, 1u);
    EXPECT_EQ(c.received, 10000 + CHUNK_SIZE) << "the first chunk of \"changed\" too";
    auto as_text = [](const std::vector<std::pair<const char*, uint64_t>>& counts) {
        std::vector<std::pair<std::string, uint64_t>> out;
        for (const auto& x : counts) out.emplace_back(x.first, x.second);
        return out;
    };
    EXPECT_EQ(as_text(c.refused), (std::vector<std::pair<std::string, uint64_t>>{
                                      {"chunk begins beyond the bytes held", 2},
                                      {"chunk differs from the bytes held", 1},
                                      {"name has a path separator", 2}}));
    EXPECT_EQ(as_text(c.dropped),
              (std::vector<std::pair<std::string, uint64_t>>{{"datagram is not 4364 bytes", 3}}));
}

TEST_P(ServiceModes, LinksPlantedInStorageAreNotFollowed) {
    const std::string outside = tmp_.file("outside");
    write_file(outside, "keep");
    std::filesystem::create_directories(dir() + "/.partial/127.0.0.1/4");
    ASSERT_EQ(symlink(outside.c_str(), partial("f", 4).c_str()), 0);
    EXPECT_EQ(request("f", 4), -1);
    EXPECT_TRUE(same_bytes(read_file(outside), "keep"));
    // A machine's folder that is a link is not entered.
    ASSERT_EQ(symlink(tmp_.path().c_str(), (dir() + "/127.0.0.2").c_str()), 0);
    EXPECT_EQ(request("g", 4, machine(2)), 0);
    EXPECT_EQ(chunk("g", "abcd", 0, 4, machine(2)), -1);
    EXPECT_FALSE(exists_nofollow(tmp_.file("g")));
    // A link in place of the stored file is replaced, not written through.
    ASSERT_EQ(mkdir((dir() + "/127.0.0.1").c_str(), 0755), 0);
    ASSERT_EQ(symlink(outside.c_str(), stored("g").c_str()), 0);
    EXPECT_EQ(request("g", 4), 0) << "a link is not a stored upload";
    EXPECT_EQ(chunk("g", "abcd", 0, 4), 4);
    EXPECT_TRUE(same_bytes(read_file(outside), "keep"));
    EXPECT_TRUE(same_bytes(read_file(stored("g")), "abcd"));
}

TEST_P(ServiceModes, LogsEachUploadsBeginningAndEnd) {
    const std::string file = pattern_bytes(5000);
    ASSERT_EQ(request("test.avi", 5000), 0);
    ASSERT_EQ(chunk("test.avi", file, 0, 4096), 4096);
    ASSERT_EQ(chunk("test.avi", file, 4096, 904), 5000);
    ASSERT_EQ(request("test.avi", 10000), 0);
    ASSERT_EQ(chunk("test.avi", file + file, 0, 4096), 4096);
    ASSERT_EQ(chunk("test.avi", file + file, 4096, 4096), 8192);
    restart();
    ASSERT_EQ(request("test.avi", 10000), 4096);
    // The duration comes from the same clock as the idle checks.
    now_ += 1500;
    upload_rest("test.avi", file + file, 4096);
    const std::string log = log_text();
    const std::string lines[] = {
        "receiver: begun 127.0.0.1:40000 \"test.avi\" size 5000 at 0\n",
        "receiver: completed 127.0.0.1:40000 \"test.avi\" size 5000: 5000 bytes received in "
        "0.00 s, 0.00 MiB/s, stored in " +
            dir() + "/127.0.0.1\n",
        "receiver: begun 127.0.0.1:40000 \"test.avi\" size 10000 at 0\n",
        "receiver: closed 127.0.0.1:40000 \"test.avi\" size 10000 at 8192: receiver stopped\n",
        "receiver: begun 127.0.0.1:40000 \"test.avi\" size 10000 at 8192\n",
        "receiver: completed 127.0.0.1:40000 \"test.avi\" size 10000: 5904 bytes received in "
        "1.50 s, 0.00 MiB/s, stored in " +
            dir() + "/127.0.0.1\n",
    };
    for (const std::string& line : lines) EXPECT_THAT(log, HasSubstr(line)) << line << log;
    // One line per event, never one per chunk.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 6) << log;
}

// The free space is the real one of the scratch folder's file system; the
// reserve leaves uploads a budget of 1 GiB, and every case misses the
// boundary by hundreds of MiB, so other writers on the machine cannot tip it.
TEST_F(ServiceTest, RefusesARequestThatCannotFitBesideTheUploadsUnderWay) {
    constexpr int64_t BUDGET = int64_t{1} << 30;
    const int64_t free = storage_->free_room().bytes;
    if (free < BUDGET) GTEST_SKIP() << "less than 1 GiB free in " << dir();
    limits_.min_free = free - BUDGET;
    restart();
    const int32_t big = 1600 << 20;
    EXPECT_EQ(request("big", big), -1);
    EXPECT_FALSE(exists_nofollow(partial("big", big))) << "a refused request leaves nothing";
    EXPECT_THAT(log_text(), HasSubstr("refused 127.0.0.1:40000 \"big\" size 1677721600 (needs "
                                      "1677721600 bytes, uploads under way 0, free "))
        << log_text();
    EXPECT_THAT(log_text(), HasSubstr("): not enough free space\n")) << log_text();
    EXPECT_EQ(send(message("big", big, 0, pattern_bytes(CHUNK_SIZE))), -1)
        << "a first chunk begins an upload only where its request would have";

    // A resumed upload needs only what its partial lacks (sparse: it costs
    // no space itself).
    const std::string nearly = partial("nearly", big);
    std::filesystem::create_directories(std::filesystem::path(nearly).parent_path());
    write_file(nearly, "");
    ASSERT_EQ(truncate(nearly.c_str(), big - (1 << 20)), 0);
    EXPECT_EQ(request("nearly", big), big - (1 << 20) - CHUNK_SIZE) << "resumed one chunk back";

    // Each of these fits alone; the second does not beside the first, which
    // is sending.
    EXPECT_EQ(request("a", 600 << 20), 0);
    EXPECT_EQ(send(message("a", 600 << 20, 0, pattern_bytes(CHUNK_SIZE))), CHUNK_SIZE);
    EXPECT_EQ(request("b", 600 << 20, machine(2)), -1);
    EXPECT_THAT(log_text(),
                HasSubstr("\"b\" size 629145600 (needs 629145600 bytes, uploads under way "
                          "630190080,"))
        << log_text();
}

// A request costs one datagram and writes nothing: it must not set the
// rest of the disk aside for long, nor all of it for one machine.
TEST_F(ServiceOnMemory, AMachineThatOnlyAsksCannotKeepTheOthersOutOfTheDisk) {
    constexpr int64_t BUDGET = int64_t{1} << 30;
    restart();
    memory_->room.bytes = limits_.min_free + BUDGET;
    const sockaddr_in hog = machine(9);
    const int32_t rest = static_cast<int32_t>(BUDGET - (100 << 20));
    ASSERT_EQ(request("hog", rest, hog), 0);
    // It asks again and again to keep its session alive; meanwhile another
    // machine's upload of a fair size is taken.
    now_ += 1000;
    ASSERT_EQ(request("hog", rest, hog), 0);
    EXPECT_EQ(request("honest", 300 << 20, machine(2)), 0);
    // Without a chunk its claim lapses, and a machine that writes claims
    // all it lacks.
    now_ += 5000;
    ASSERT_EQ(request("hog", rest, hog), 0);
    EXPECT_EQ(request("big", 700 << 20, machine(3)), 0);
    EXPECT_EQ(send(message("big", 700 << 20, 0, pattern_bytes(CHUNK_SIZE)), machine(3)),
              CHUNK_SIZE);
    EXPECT_EQ(request("late", 700 << 20, machine(4)), -1);
}

// Fails the writer's n-th write from now (counting from 1), as a disk that
// fills between two chunks would; the others go through.
std::atomic<int> writes_before_failure{0};
ssize_t failing_pwrite(int fd, const void* data, size_t count, off_t offset) {
    if (writes_before_failure.fetch_sub(1) == 1) {
        errno = ENOSPC;
        return -1;
    }
    return ::pwrite(fd, data, count, offset);
}

// Holds every write of the writer until released, and tells when one is
// waiting.
struct WriteHold {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    int waiting = 0;
};
WriteHold write_hold;
ssize_t held_pwrite(int fd, const void* data, size_t count, off_t offset) {
    std::unique_lock<std::mutex> lock(write_hold.mutex);
    ++write_hold.waiting;
    write_hold.changed.notify_all();
    write_hold.changed.wait(lock, [] { return !write_hold.held; });
    --write_hold.waiting;
    return pwrite(fd, data, count, offset);
}

class ServiceHeldWriterTest : public ServiceWriterTest {
protected:
    void SetUp() override {
        write_fn_ = held_pwrite;
        ServiceWriterTest::SetUp();
    }
    void hold(bool on) {
        std::lock_guard<std::mutex> lock(write_hold.mutex);
        write_hold.held = on;
        write_hold.changed.notify_all();
    }
    void TearDown() override {
        hold(false);
        ServiceWriterTest::TearDown();
    }
    // Holds the writes, sends the first chunk of `file` as `name` (asked
    // for already) and waits until its write is held.
    void hold_first_chunk(const std::string& name, const std::string& file) {
        hold(true);
        const int32_t size = static_cast<int32_t>(file.size());
        EXPECT_FALSE(answered_at_once(message(name, size, 0, file.substr(0, CHUNK_SIZE))));
        std::unique_lock<std::mutex> lock(write_hold.mutex);
        write_hold.changed.wait(lock, [] { return write_hold.waiting > 0; });
    }
};

// A reply counts bytes that are in the file: a chunk queued for the writer
// is answered once its write returned, and a crash of the process before
// that loses nothing its client was told is held.
TEST_F(ServiceHeldWriterTest, AChunkIsAnsweredOnlyOnceItsWriteReturned) {
    const std::string file = pattern_bytes(2 * CHUNK_SIZE);
    ASSERT_EQ(request("f", 2 * CHUNK_SIZE), 0);
    hold_first_chunk("f", file);
    EXPECT_EQ(sent_count(), 0u) << "answered while its write was under way";
    hold(false);
    writer_->drain_writes();
    service_->poll_writer();
    ASSERT_EQ(sent_count(), 1u);
    EXPECT_EQ(sent(0).offset, CHUNK_SIZE);
}

// A slow write of one upload holds up no request for another: the loop
// takes it and goes on, its reply leaving behind the write.
TEST_F(ServiceHeldWriterTest, ARequestForAnotherUploadIsTakenDuringASlowWrite) {
    const std::string file = pattern_bytes(2 * CHUNK_SIZE);
    ASSERT_EQ(request("f", 2 * CHUNK_SIZE), 0);
    hold_first_chunk("f", file);
    auto asked = std::async(std::launch::async,
                            [&] { return answered_at_once(message("g", 100), machine(2)); });
    if (asked.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        hold(false);
        asked.wait();
        FAIL() << "the request for g waited for f's write";
    }
    EXPECT_FALSE(asked.get()) << "its reply leaves behind the write queued before it";
    EXPECT_EQ(sent_count(), 0u);
    hold(false);
    writer_->drain_writes();
    service_->poll_writer();
    ASSERT_EQ(sent_count(), 2u);
    EXPECT_EQ(sent(0).offset, CHUNK_SIZE);
    EXPECT_EQ(std::string(sent(1).fileName), "g");
    EXPECT_EQ(sent(1).offset, 0);
}

class ServiceFailingWriterTest : public ServiceWriterTest {
protected:
    void SetUp() override {
        write_fn_ = failing_pwrite;
        writes_before_failure = 0;
        ServiceWriterTest::SetUp();
    }
    // The loop has not looked at the writer since: the failure waits.
    void let_writer_finish() { writer_->drain(); }
};

// A queued write fails; before the loop hears of it, the link slows down
// and the loop writes the next chunk itself. That chunk must not land past
// the lost bytes: the upload ends there and resumes from the true prefix.
TEST_F(ServiceFailingWriterTest, AChunkIsNeverWrittenPastAFailedWrite) {
    const std::string file = pattern_bytes(4 * CHUNK_SIZE);
    ASSERT_EQ(request("f", 4 * CHUNK_SIZE), 0);
    writes_before_failure = 2;
    ASSERT_EQ(chunk("f", file, 0, CHUNK_SIZE), CHUNK_SIZE);
    EXPECT_FALSE(
        answered_at_once(message("f", 4 * CHUNK_SIZE, CHUNK_SIZE,
                                 file.substr(CHUNK_SIZE, CHUNK_SIZE))));  // queued, then fails
    let_writer_finish();
    EXPECT_EQ(sent_count(), 0u) << "a chunk whose bytes are not in the file is not answered";
    // A client that sends on all the same.
    writer_->set_eager(false);
    EXPECT_EQ(chunk("f", file, 2 * CHUNK_SIZE, CHUNK_SIZE), -1);
    EXPECT_EQ(chunk("f", file, 3 * CHUNK_SIZE, CHUNK_SIZE), -1) << "beyond the bytes held";
    EXPECT_TRUE(same_bytes(read_file(partial("f", 4 * CHUNK_SIZE)), file.substr(0, CHUNK_SIZE)));
    EXPECT_FALSE(exists_nofollow(stored("f")));
    // The client's next run resumes from what reached the disk.
    EXPECT_EQ(request("f", 4 * CHUNK_SIZE, OTHER), 0);
    upload_rest("f", file, 0, OTHER);
    EXPECT_TRUE(same_bytes(read_file(stored("f")), file));
}

// A write that fails while a resent chunk waits to be compared leaves the
// partial short, not changed: the upload ends and is kept, not discarded.
TEST_F(ServiceFailingWriterTest, AWriteFailingBeforeAComparisonIsNotAChangedFile) {
    const std::string file = pattern_bytes(3 * CHUNK_SIZE);
    ASSERT_EQ(request("f", 3 * CHUNK_SIZE), 0);
    writes_before_failure = 2;
    ASSERT_EQ(chunk("f", file, 0, CHUNK_SIZE), CHUNK_SIZE);
    EXPECT_FALSE(answered_at_once(
        message("f", 3 * CHUNK_SIZE, CHUNK_SIZE, file.substr(CHUNK_SIZE, CHUNK_SIZE))));
    // Its client, unanswered, sends it again.
    EXPECT_EQ(chunk("f", file, CHUNK_SIZE, CHUNK_SIZE), -1) << "its bytes never reached the disk";
    EXPECT_THAT(log_text(), Not(HasSubstr("discarded"))) << log_text();
    EXPECT_THAT(log_text(), HasSubstr("error: write failed \"f\" size 12288 at 4096"))
        << log_text();
    EXPECT_TRUE(same_bytes(read_file(partial("f", 3 * CHUNK_SIZE)), file.substr(0, CHUNK_SIZE)));
    EXPECT_EQ(request("f", 3 * CHUNK_SIZE, OTHER), 0);
    upload_rest("f", file, 0, OTHER);
    EXPECT_TRUE(same_bytes(read_file(stored("f")), file));
    // The record of the failure went with its upload (the service's first,
    // so tag 1): failures do not pile up in a long-running receiver.
    EXPECT_FALSE(writer_->failed(1));
}

// Flushes may take seconds; nothing a datagram needs waits for them:
// beginning an upload, writing, reading held bytes back to compare.
TEST_F(ServiceWriterTest, NoDatagramWaitsForAFlush) {
    const std::string file = pattern_bytes(3 * CHUNK_SIZE);
    ASSERT_EQ(request("done", 100), 0);
    Gate gate(*writer_);
    // Its completion waits behind the gate.
    EXPECT_FALSE(answered_at_once(message("done", 100, 0, file.substr(0, 100))));
    auto served = std::async(std::launch::async, [&] {
        std::vector<int32_t> replies;
        const sockaddr_in other = machine(2);
        replies.push_back(request("f", 3 * CHUNK_SIZE, other));
        replies.push_back(chunk("f", file, 0, CHUNK_SIZE, other));
        replies.push_back(chunk("f", file, CHUNK_SIZE, CHUNK_SIZE, other));
        replies.push_back(chunk("f", file, CHUNK_SIZE, CHUNK_SIZE, other));  // compared
        replies.push_back(request("g", 100, machine(3)));
        return replies;
    });
    if (served.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        gate.open();
        served.wait();
        FAIL() << "a datagram waited for the flush behind the gate";
    }
    EXPECT_EQ(served.get(),
              (std::vector<int32_t>{0, CHUNK_SIZE, 2 * CHUNK_SIZE, 2 * CHUNK_SIZE, 0}));
    gate.open();
    settle();
    EXPECT_TRUE(same_bytes(read_file(stored("done")), file.substr(0, 100)));
}

// A client run again while its finished upload is being put in place asks
// from a new port: it is told the file is held, once it is.
// The flush of a completion takes milliseconds: a chunk that finds every
// upload of its machine being put in place is left for its resend, which
// a refusal would spend.
TEST_F(ServiceWriterTest, AChunkWhileAllItsMachinesUploadsAreStoredWaitsForItsResend) {
    limits_.max_uploads_per_host = 1;
    restart();
    const std::string file = pattern_bytes(100);
    ASSERT_EQ(request("f", 100), 0);
    {
        Gate gate(*writer_);
        EXPECT_FALSE(answered_at_once(message("f", 100, 0, file)));
        EXPECT_FALSE(answered_at_once(message("g", 100, 0, file), OTHER));
    }
    settle();
    {
        std::lock_guard<std::mutex> lock(sent_mutex_);
        ASSERT_EQ(sent_.size(), 1u) << "only f's completion";
        EXPECT_EQ(sent_[0].second.offset, 100);
        sent_.clear();
    }
    EXPECT_EQ(chunk("g", file, 0, 100, OTHER), 100) << "sent again, it begins g";
    EXPECT_TRUE(same_bytes(read_file(stored("g")), file));
}

TEST_F(ServiceWriterTest, ARequestDuringTheCompletionIsAnsweredByItsOutcome) {
    const std::string file = pattern_bytes(100);
    ASSERT_EQ(request("f", 100), 0);
    {
        Gate gate(*writer_);
        EXPECT_FALSE(answered_at_once(message("f", 100, 0, file)));
        EXPECT_FALSE(answered_at_once(message("f", 100), OTHER));
    }
    settle();
    std::lock_guard<std::mutex> lock(sent_mutex_);
    ASSERT_EQ(sent_.size(), 2u);
    EXPECT_TRUE(net::same_peer(sent_[0].first, CLIENT));
    EXPECT_EQ(sent_[0].second.offset, 100);
    EXPECT_TRUE(net::same_peer(sent_[1].first, OTHER));
    EXPECT_EQ(sent_[1].second.offset, 100) << "held whole";
}

// Replies held back behind a slow completion are bounded: a client that
// keeps sending loses the oldest, which it sends again.
TEST_F(ServiceWriterTest, RepliesHeldBehindACompletionAreBounded) {
    ASSERT_EQ(request("f", 10), 0);
    {
        Gate gate(*writer_);
        EXPECT_FALSE(answered_at_once(message("f", 10, 0, "0123456789")));
        for (int i = 0; i < 3000; ++i)
            EXPECT_FALSE(answered_at_once(message("g" + std::to_string(i), 10)));
    }
    settle();
    std::lock_guard<std::mutex> lock(sent_mutex_);
    ASSERT_GT(sent_.size(), 1u);
    EXPECT_LE(sent_.size(), 1025u);
    EXPECT_EQ(std::string(sent_.front().second.fileName), "f");
    EXPECT_EQ(std::string(sent_.back().second.fileName), "g2999") << "the newest are kept";
    const auto dropped = service_->counts().dropped;
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_STREQ(dropped[0].first, "reply held back too long");
    EXPECT_EQ(dropped[0].second, 3000 - (sent_.size() - 1)) << "each one counted";
}

// One machine cannot crowd out another: past its bound its own oldest
// upload gives way, and its partials on disk stay within theirs.
TEST_P(ServiceModes, EachMachineIsBoundedInUploadsAndPartials) {
    limits_.max_uploads_per_host = 2;
    limits_.max_partials_per_host = 3;
    restart();
    const sockaddr_in A = machine(2), B = machine(3);
    const std::string file = pattern_bytes(3 * CHUNK_SIZE);
    ASSERT_EQ(request("b", 3 * CHUNK_SIZE, B), 0);
    ASSERT_EQ(chunk("b", file, 0, CHUNK_SIZE, B), CHUNK_SIZE);
    for (int i = 0; i < 6; ++i) {
        const std::string name = "a" + std::to_string(i);
        ASSERT_EQ(request(name, 3 * CHUNK_SIZE, A), 0);
        ASSERT_EQ(chunk(name, file, 0, CHUNK_SIZE, A), CHUNK_SIZE);
    }
    EXPECT_EQ(service_->active(), 3) << "two of A's, B's one";
    // B's upload never gave way: it goes on without a new request.
    EXPECT_EQ(chunk("b", file, CHUNK_SIZE, CHUNK_SIZE, B), 2 * CHUNK_SIZE);
    settle();
    std::vector<std::string> partials = tree(dir() + "/.partial");
    EXPECT_EQ(partials,
              (std::vector<std::string>{"127.0.0.2", "127.0.0.2/12288", "127.0.0.2/12288/a3",
                                        "127.0.0.2/12288/a4", "127.0.0.2/12288/a5", "127.0.0.3",
                                        "127.0.0.3/12288", "127.0.0.3/12288/b"}));
    const std::string log = log_text();
    EXPECT_THAT(log,
                HasSubstr("closed 127.0.0.2:40000 \"a0\" size 12288 at 4096: too many uploads from "
                          "this machine at once"))
        << log;
    EXPECT_THAT(
        log, HasSubstr("removed partial \".partial/127.0.0.2/12288/a0\" of 127.0.0.2:40000: more "
                       "than 3 partials of one machine"))
        << log;
    EXPECT_THAT(log, Not(HasSubstr("closed 127.0.0.3"))) << log;

    // An upload its machine's bound closed before its first chunk begins
    // with that chunk, within the same bound, and goes on.
    now_ += Log::FOLD_WINDOW_MS + 1000;
    service_->tick();
    for (const char* name : {"c0", "c1", "c2"}) ASSERT_EQ(request(name, 3 * CHUNK_SIZE, A), 0);
    EXPECT_FALSE(exists_nofollow(partial("c0", 3 * CHUNK_SIZE, "127.0.0.2")));
    upload_rest("c0", file, 0, A);
    EXPECT_TRUE(same_bytes(read_file(stored("c0", "127.0.0.2")), file));
    EXPECT_THAT(log_text(),
                HasSubstr("closed 127.0.0.2:40000 \"c1\" size 12288 at 0: too many uploads from "
                          "this machine at once"))
        << log_text();
    EXPECT_EQ(service_->active(), 2) << "c2 and B's";
}

// A machine holds a bounded number of names stored, those its uploads under
// way will store counted in; a name it holds may always come again, and
// the other machines are not touched by its bound.
TEST_F(ServiceOnMemory, EachMachineIsBoundedInTheNamesItStores) {
    limits_.max_stored_per_host = 3;
    restart();
    const sockaddr_in A = machine(2), B = machine(3), C = machine(4);
    const std::string file = pattern_bytes(100);
    // Empty files count like any other.
    ASSERT_EQ(request("n0", 0, A), 0);
    ASSERT_EQ(request("n1", 100, A), 0);
    ASSERT_EQ(chunk("n1", file, 0, 100, A), 100);
    ASSERT_EQ(request("n2", 0, A), 0);
    settle();
    EXPECT_EQ(request("n3", 0, A), -1);
    EXPECT_EQ(request("n3", 100, A), -1);
    // Its own names: held (at any size), and uploaded again.
    EXPECT_EQ(request("n0", 0, A), 0);
    ASSERT_EQ(request("n1", 200, A), 0);
    upload_rest("n1", pattern_bytes(200), 0, A);
    EXPECT_EQ(request("n3", 0, B), 0);
    // Names on their way count: three uploads that have only asked.
    for (const char* name : {"c0", "c1", "c2"}) ASSERT_EQ(request(name, 100, C), 0);
    EXPECT_EQ(request("c0", 100, C), 0) << "one of its own names under way";
    EXPECT_EQ(request("c3", 100, C), -1);
    // A partial of a new name, resumed by its chunk alone, is bounded too.
    memory_->plant_partial("127.0.0.2", 100, "p", file.substr(0, 10));
    EXPECT_EQ(chunk("p", file, 10, 90, A), -1);
    // So is a first chunk of a new name, which would begin it.
    EXPECT_EQ(chunk("q", file, 0, 100, A), -1);
    // A file removed by hand is seen once the count is taken again.
    memory_->remove_stored("127.0.0.2", "n0");
    EXPECT_EQ(request("n3", 0, A), -1) << "counted less than a second ago";
    now_ += 1000;
    EXPECT_EQ(request("n3", 0, A), 0);
    settle();
    EXPECT_NE(memory_->stored("127.0.0.2", "n3"), nullptr);
    EXPECT_NE(memory_->stored("127.0.0.3", "n3"), nullptr);
    const std::string log = log_text();
    EXPECT_THAT(log, HasSubstr("refused 127.0.0.2:40000 \"n3\" size 0 (3 stored, 0 under way, at "
                               "most 3): too many files stored for this machine\n"))
        << log;
    EXPECT_THAT(log, HasSubstr("refused 127.0.0.4:40000 \"c3\" size 100 (0 stored, 3 under way, "
                               "at most 3): too many files stored for this machine\n"))
        << log;
    // The others are folded into the log: each is counted.
    uint64_t refused = 0;
    for (const auto& c : service_->counts().refused)
        if (std::strcmp(c.first, "too many files stored for this machine") == 0) refused = c.second;
    EXPECT_EQ(refused, 6u);
}

// The inodes of the disk are kept above their margin as its bytes are: an
// upload that makes a partial (an empty one too) needs a few.
TEST_F(ServiceOnMemory, KeepsFreeInodesAboveTheirMargin) {
    limits_.min_free = 0;
    limits_.min_free_inodes = 100;
    restart();
    memory_->room.inodes = 108;
    EXPECT_EQ(request("a", 0), 0);
    EXPECT_EQ(request("b", 100), 0);
    EXPECT_EQ(request("c", 0), -1);
    EXPECT_EQ(request("c", 100), -1);
    EXPECT_EQ(chunk("c", pattern_bytes(100), 0, 100), -1) << "a first chunk would begin it";
    // The figure read afresh: nothing else made files.
    memory_->room.inodes = 104;
    now_ += 1000;
    EXPECT_EQ(request("c", 0), 0);
    EXPECT_THAT(log_text(), HasSubstr("refused 127.0.0.1:40000 \"c\" size 0 (needs 4 inodes, "
                                      "free 100, kept free 100): not enough free inodes\n"))
        << log_text();
    Service::Counts counts = service_->counts();
    ASSERT_EQ(counts.refused.size(), 1u);
    EXPECT_STREQ(counts.refused[0].first, "not enough free inodes");
}

// A request alone writes nothing; the partial comes with the first chunk.
TEST_P(ServiceModes, RequestsAloneLeaveNoFiles) {
    for (int i = 0; i < 200; ++i) ASSERT_EQ(request("r" + std::to_string(i), 5000, machine(9)), 0);
    settle();
    EXPECT_EQ(tree(dir()), (std::vector<std::string>{".partial"}));
    ASSERT_EQ(chunk("r199", pattern_bytes(5000), 0, CHUNK_SIZE, machine(9)), CHUNK_SIZE);
    EXPECT_TRUE(exists_nofollow(partial("r199", 5000, "127.0.0.9")));
}

// Idle time is judged by when a session last had a datagram, not by when
// the loop last told the time.
TEST_F(ServiceOnMemory, AnUploadBusyUntilJustNowIsNotIdle) {
    limits_.idle_ms = 5000;
    restart();
    const std::string file = pattern_bytes(3 * CHUNK_SIZE);
    ASSERT_EQ(request("f", 3 * CHUNK_SIZE), 0);
    now_ += 4000;
    ASSERT_EQ(chunk("f", file, 0, CHUNK_SIZE), CHUNK_SIZE);
    now_ += 4000;
    service_->tick();
    EXPECT_EQ(service_->active(), 1);
    now_ += 2000;
    service_->tick();
    EXPECT_EQ(service_->active(), 0);
}

// Two names that are one file (a file system that folds case, or a hard
// link planted in the folder) are one upload, never two writing one file.
TEST_P(ServiceModes, TwoNamesOfOneFileAreNeverTwoUploads) {
    const std::string file = pattern_bytes(3 * CHUNK_SIZE);
    ASSERT_EQ(request("a", 3 * CHUNK_SIZE), 0);
    ASSERT_EQ(chunk("a", file, 0, CHUNK_SIZE), CHUNK_SIZE);
    settle();
    ASSERT_EQ(link(partial("a", 3 * CHUNK_SIZE).c_str(), partial("b", 3 * CHUNK_SIZE).c_str()), 0);
    EXPECT_EQ(request("b", 3 * CHUNK_SIZE, OTHER), -1);
    EXPECT_EQ(chunk("a", file, CHUNK_SIZE, CHUNK_SIZE), 2 * CHUNK_SIZE);
    EXPECT_EQ(chunk("a", file, 2 * CHUNK_SIZE, CHUNK_SIZE), 3 * CHUNK_SIZE);
    EXPECT_TRUE(same_bytes(read_file(stored("a")), file));
}

// The partial a session writes, removed or put in place by another
// receiver on the shared folder: the descriptor still reads the old bytes,
// the disk tells otherwise, and the request is answered by the disk.
TEST_P(ServiceModes, APartialRemovedOrStoredElsewhereIsAnsweredFromTheDisk) {
    const int32_t SIZE = 3 * CHUNK_SIZE;
    const std::string file = pattern_bytes(SIZE);
    for (const char* name : {"gone", "done"}) {
        ASSERT_EQ(request(name, SIZE), 0);
        ASSERT_EQ(chunk(name, file, 0, CHUNK_SIZE), CHUNK_SIZE);
        ASSERT_EQ(chunk(name, file, CHUNK_SIZE, CHUNK_SIZE), 2 * CHUNK_SIZE);
    }
    ASSERT_EQ(unlink(partial("gone", SIZE).c_str()), 0);
    // The other host writes the rest and puts the file in place.
    FILE* rest = std::fopen(partial("done", SIZE).c_str(), "ab");
    ASSERT_NE(rest, nullptr);
    ASSERT_EQ(std::fwrite(file.data() + 2 * CHUNK_SIZE, 1, CHUNK_SIZE, rest), size_t{CHUNK_SIZE});
    ASSERT_EQ(std::fclose(rest), 0);
    std::filesystem::create_directories(dir() + "/127.0.0.1");
    ASSERT_EQ(rename(partial("done", SIZE).c_str(), stored("done").c_str()), 0);
    EXPECT_EQ(request("gone", SIZE), 0) << "nothing of it is held";
    EXPECT_EQ(request("done", SIZE), SIZE);
    const std::string log = log_text();
    EXPECT_THAT(log, HasSubstr("closed 127.0.0.1:40000 \"gone\" size 12288 at 8192: its partial "
                               "was removed\n"))
        << log;
    EXPECT_THAT(log, HasSubstr("closed 127.0.0.1:40000 \"done\" size 12288 at 8192: completed "
                               "elsewhere\n"))
        << log;
    EXPECT_THAT(log, HasSubstr("already complete 127.0.0.1:40000 \"done\" size 12288\n")) << log;
    EXPECT_TRUE(same_bytes(read_file(stored("done")), file));
    upload_rest("gone", file, 0);
    EXPECT_TRUE(same_bytes(read_file(stored("gone")), file));
}

// Tries the write lock of the partial at `path` from an open of its own,
// as another receiver on the folder would: the descriptor holding it, else
// -1 (the lock is held by another open).
int lock_as_another_receiver(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (fd >= 0 && fcntl(fd, F_OFD_SETLK, &whole) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

// How many descriptors of this process are open on the file at `path`.
int descriptors_on(const std::string& path) {
    struct stat want {};
    if (stat(path.c_str(), &want) != 0) return -1;
    int n = 0;
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) return -1;
    while (const dirent* e = readdir(fds)) {
        struct stat st {};
        if (e->d_name[0] != '.' && fstat(std::atoi(e->d_name), &st) == 0 &&
            st.st_dev == want.st_dev && st.st_ino == want.st_ino)
            ++n;
    }
    closedir(fds);
    return n;
}

// Two receivers on one folder never write one partial at once: the one
// holding it open holds its lock, and the other leaves the datagrams of
// that file unanswered, so that their client sends again, until the lock
// is let go (a close, or a crash).
TEST_F(ServiceTest, APartialLockedByAnotherReceiverIsNotWritten) {
    const int32_t SIZE = 3 * CHUNK_SIZE;
    const std::string file = pattern_bytes(SIZE);
    ASSERT_EQ(request("f", SIZE), 0);
    ASSERT_EQ(chunk("f", file, 0, CHUNK_SIZE), CHUNK_SIZE);
    EXPECT_EQ(lock_as_another_receiver(partial("f", SIZE)), -1) << "its session holds the lock";
    restart();
    const int other = lock_as_another_receiver(partial("f", SIZE));
    ASSERT_GE(other, 0) << "a receiver gone lets go of its locks";
    const size_t before = sent_count();
    EXPECT_FALSE(answered_at_once(message("f", SIZE)));
    EXPECT_FALSE(
        answered_at_once(message("f", SIZE, CHUNK_SIZE, file.substr(CHUNK_SIZE, CHUNK_SIZE))))
        << "nor is it picked up from disk";
    settle();
    service_->poll_writer();
    EXPECT_EQ(sent_count(), before) << "nor answered later: a refusal would end the client";
    const auto dropped = service_->counts().dropped;
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_STREQ(dropped[0].first, "its partial is held by another receiver");
    EXPECT_EQ(dropped[0].second, 2u);
    EXPECT_EQ(descriptors_on(partial("f", SIZE)), 1) << "only the other receiver's stays open";
    EXPECT_TRUE(same_bytes(read_file(partial("f", SIZE)), file.substr(0, CHUNK_SIZE)));
    close(other);
    EXPECT_EQ(request("f", SIZE), 0);
    upload_rest("f", file, 0);
    EXPECT_TRUE(same_bytes(read_file(stored("f")), file));
}

// A file swapped into the partial's place is not what the upload wrote:
// it is never stored, and the client is not told it is.
TEST_P(ServiceModes, CompletionStoresOnlyTheFileItWrote) {
    const std::string file = pattern_bytes(2 * CHUNK_SIZE);
    ASSERT_EQ(request("f", 2 * CHUNK_SIZE), 0);
    ASSERT_EQ(chunk("f", file, 0, CHUNK_SIZE), CHUNK_SIZE);
    const std::string planted = tmp_.file("planted");
    write_file(planted, std::string(2 * CHUNK_SIZE, 'x'));
    ASSERT_EQ(rename(planted.c_str(), partial("f", 2 * CHUNK_SIZE).c_str()), 0);
    EXPECT_EQ(chunk("f", file, CHUNK_SIZE, CHUNK_SIZE), -1);
    settle();
    EXPECT_FALSE(exists_nofollow(stored("f")));
    EXPECT_THAT(log_text(), HasSubstr("error: cannot complete \"f\" size 8192: ")) << log_text();
}

// Only recently active uploads hold a descriptor; the others open their
// partial again when their next chunk comes, and nothing is lost.
TEST_P(ServiceModes, UploadsBeyondTheOpenFilesGoOnFromTheirPartials) {
    limits_.max_open_files = 2;
    restart();
    const int32_t size = 5 * CHUNK_SIZE;
    std::vector<std::string> files;
    for (uint8_t m = 0; m < 5; ++m) {
        files.push_back(pattern_bytes(size, m + 1));
        ASSERT_EQ(request("test.avi", size, machine(m + 2)), 0);
    }
    for (int32_t at = 0; at < size; at += CHUNK_SIZE)
        for (uint8_t m = 0; m < 5; ++m)
            ASSERT_EQ(chunk("test.avi", files[m], at, CHUNK_SIZE, machine(m + 2)), at + CHUNK_SIZE);
    settle();
    for (uint8_t m = 0; m < 5; ++m)
        EXPECT_TRUE(same_bytes(read_file(stored("test.avi", "127.0.0." + std::to_string(m + 2))),
                               files[m]));
    EXPECT_THAT(log_text(), Not(HasSubstr("closed"))) << "no upload was closed for it";
}

}  // namespace
}  // namespace receiver
