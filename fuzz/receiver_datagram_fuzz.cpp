// Fuzzes the receiver's handling of datagrams: one input is a run of
// datagrams from a few peers (raw bytes of any length, or records built
// from fields the fuzzer picks), and the passing of time, fed to one
// Service that stores into a fresh folder on a memory file system through
// the receiver's writer, drained after each datagram so that an input
// always does the same.
//
// Besides the sanitizers' checks, every answer is held against what the
// client takes it for:
// - a datagram that is not 4364 bytes gets no answer;
// - a name that is not a plain file name is refused, but for a health
//   checker's probe (a request for the empty name of size 0, which no
//   upload can have), answered 0;
// - a position it reports is never beyond the file's size, and the bytes it
//   reports as held are on disk, in the partial or, once complete, in the
//   stored file, exactly as they were sent (a request alone leaves no
//   file);
// - nothing but plain names and the partial folder appear in the storage
//   folder, and nothing appears beside it.
// Every chunk carries bytes that are a function of their file position and
// of one of two versions of the file, so whichever datagram wrote a byte,
// its value on disk is one of two known ones, and a chunk that the receiver
// accepts holds its own version's bytes on disk.
//
// Peers are on two machines (127.0.0.1 and 127.0.0.2), each with uploads of
// its own unless names are shared.
//
// Input: a set-up byte (bit 0: a size limit, bit 2: shared names; bit 1 is
// not used), then operations of one byte each with their operands until the
// input ends; the low two bits of the byte choose the operation (see run()),
// bit 6 picks the file's other version.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "fuzz/input.h"
#include "protocol/messages.h"
#include "receiver/operate/log.h"
#include "receiver/decide/service.h"
#include "receiver/disk/disk_on_writer.h"
#include "receiver/disk/storage.h"
#include "receiver/disk/writer.h"
#include "receiver/disk/mailbox.h"
#include "receiver/run/outbox.h"

namespace {

// Datagrams an input may hold; bounded so one input stays quick.
constexpr int MAX_DATAGRAMS = 300;
// Longest raw datagram tried: a little past the larger record.
constexpr int MAX_RAW_LENGTH = 4400;

const char* const NAMES[] = {"test.avi", "a",    "movie.bin", ".partial", "..",  ".",       "",
                             "a/b",      "../x", "/tmp/x",    "x\x01y",   "\\x", "name\x7f"};
constexpr size_t NAME_COUNT = sizeof NAMES / sizeof NAMES[0];

[[noreturn]] void fail(const char* what, const DataMessage& m, const AckMessage& r) {
    std::fprintf(stderr, "receiver: %s (datagram size %d offset %d dataLen %d; reply offset %d)\n",
                 what, m.fileSize, m.offset, m.dataLen, r.offset);
    std::abort();
}

// The two versions never agree on a byte.
uint8_t byte_at(int64_t pos, int version) {
    uint8_t b = static_cast<uint8_t>((static_cast<uint64_t>(pos) * 2654435761u) >> 24);
    return version == 0 ? b : static_cast<uint8_t>(b ^ 0x55);
}

void fill_data(DataMessage& m, int version) {
    if (m.dataLen < 1 || m.dataLen > CHUNK_SIZE) return;
    for (int32_t i = 0; i < m.dataLen; ++i)
        m.data[i] = static_cast<char>(byte_at(static_cast<int64_t>(m.offset) + i, version));
}

// The rule for names, written out apart from the receiver's own check.
bool plain_name(const char (&name)[NAME_SIZE]) {
    const void* nul = std::memchr(name, 0, NAME_SIZE);
    if (nul == nullptr || name[0] == '\0') return false;
    std::string s(name);
    if (s == "." || s == ".." || s == ".partial") return false;
    for (unsigned char c : s)
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
    return true;
}

struct Fixture {
    std::string base;  // holds nothing but the storage folder
    std::string store;
    int log_fd = -1;
};

// Made once and never destroyed: the clean-up at exit still needs it.
const Fixture& fixture() {
    static const Fixture* f = [] {
        Fixture* x = new Fixture;
        const char* tmp = std::getenv("TMPDIR");
        // A memory file system keeps the flushes of completed uploads cheap.
        std::string root =
            access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (tmp && *tmp ? tmp : "/tmp");
        std::string tmpl = root + "/receiver-fuzz-XXXXXX";
        if (mkdtemp(&tmpl[0]) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        x->base = tmpl;
        x->store = x->base + "/store";
        // RECEIVER_FUZZ_LOG=1 shows the receiver's log, to see what an input does.
        const char* show = std::getenv("RECEIVER_FUZZ_LOG");
        x->log_fd = show && *show == '1' ? 2 : open("/dev/null", O_WRONLY | O_CLOEXEC);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(fixture().base, ec);
        });
        return x;
    }();
    return *f;
}

// Length of the file at path (not following a link), or -1; reads
// [from, to) into out when asked.
int64_t read_range(const std::string& path, int64_t from, int64_t to, std::string* out) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    int64_t len = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : -1;
    if (out != nullptr && len >= to && to > from) {
        out->resize(static_cast<size_t>(to - from));
        if (pread(fd, &(*out)[0], out->size(), from) != static_cast<ssize_t>(out->size()))
            out->clear();
    }
    close(fd);
    return len;
}

// The folder of a machine's uploads below the storage folder: "HOST/", or
// "" when names are shared.
std::string host_part(const sockaddr_in& peer, bool shared) {
    if (shared) return "";
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    return std::string(text) + "/";
}

// Checks that [from, to) of the upload's file holds the bytes of `version`
// there, or, with `version` -1, bytes of either version.
void check_held(const DataMessage& m, const AckMessage& r, const std::string& host, int64_t from,
                int64_t to, int version) {
    const Fixture& f = fixture();
    bool whole = r.offset == m.fileSize;
    std::string path =
        whole ? f.store + "/" + host + m.fileName
              : f.store + "/.partial/" + host + std::to_string(m.fileSize) + "/" + m.fileName;
    std::string got;
    int64_t len = read_range(path, from, to, &got);
    if (len < 0)
        fail(
            whole ? "reported complete, but no stored file" : "reported bytes held, but no partial",
            m, r);
    // An empty upload is told it is held by any stored file of its name,
    // which it never replaces.
    if (whole && len != m.fileSize && m.fileSize != 0)
        fail("stored file is not of the upload's size", m, r);
    if (len < to) fail("reported more bytes than the file holds", m, r);
    for (int64_t i = from; i < to; ++i) {
        uint8_t b = static_cast<uint8_t>(got[static_cast<size_t>(i - from)]);
        bool ok = version < 0 ? b == byte_at(i, 0) || b == byte_at(i, 1) : b == byte_at(i, version);
        if (!ok) fail("a held byte differs from what was sent", m, r);
    }
}

void check_reply(const DataMessage& m, size_t len, bool answered, const AckMessage& r,
                 const std::string& host, int version) {
    if (answered != (len == DATA_MESSAGE_SIZE))
        fail(answered ? "answered a datagram of the wrong size" : "left a record unanswered", m, r);
    if (!answered || r.offset < 0) return;
    if (m.fileName[0] == '\0' && m.fileSize == 0 && m.offset == 0 && m.dataLen == 0) {
        if (r.offset != 0) fail("answered a probe other than 0", m, r);
        return;
    }
    if (!plain_name(m.fileName)) fail("served a name that is not a plain file name", m, r);
    if (m.fileSize < 0 || r.offset > m.fileSize) fail("reported a position beyond the file", m, r);
    // What the client would take from this reply.
    if (!names_equal(r.fileName, m.fileName) || r.fileSize != m.fileSize) return;
    if (m.dataLen == 0) {
        // A resume is answered one chunk short of the bytes held, which are
        // on disk (the bytes from r.offset on at least up to the next chunk,
        // unless the partial is shorter than a chunk); a whole file is
        // answered with its size.
        bool whole = r.offset == m.fileSize;
        int64_t from = whole ? (r.offset > CHUNK_SIZE ? r.offset - CHUNK_SIZE : 0) : r.offset;
        int64_t to =
            whole || r.offset == 0 ? r.offset : static_cast<int64_t>(r.offset) + CHUNK_SIZE;
        // Nothing held: a request alone makes no file.
        if (whole || to > from) check_held(m, r, host, from, to, -1);
    } else if (static_cast<int64_t>(r.offset) == static_cast<int64_t>(m.offset) + m.dataLen) {
        // Accepted: the chunk's bytes are what is held there, whatever was
        // held before it.
        check_held(m, r, host, m.offset, r.offset, version);
    }
}

bool host_folder(const std::string& leaf) { return leaf == "127.0.0.1" || leaf == "127.0.0.2"; }
bool digits(const std::string& leaf) {
    return leaf.find_first_not_of("0123456789") == std::string::npos;
}

// Nothing beside the storage folder, nothing in it but plain names, in the
// folders of the machines and sizes.
void check_tree() {
    const Fixture& f = fixture();
    for (const auto& e : std::filesystem::directory_iterator(f.base))
        if (e.path().filename() != "store") {
            std::fprintf(stderr, "receiver: wrote outside its folder: %s\n", e.path().c_str());
            std::abort();
        }
    for (const auto& e : std::filesystem::recursive_directory_iterator(f.store)) {
        std::string rel = e.path().lexically_relative(f.store).string();
        std::string leaf = e.path().filename().string();
        char field[NAME_SIZE] = {};
        std::strncpy(field, leaf.c_str(), NAME_SIZE - 1);
        std::string parent = e.path().parent_path().lexically_relative(f.store).string();
        bool in_partial = rel.rfind(".partial/", 0) == 0;
        bool ok = rel == ".partial" ||
                  (e.is_directory() && !e.is_symlink() &&
                   (in_partial ? digits(leaf) || host_folder(leaf)
                               : host_folder(leaf) && parent == ".")) ||
                  (e.is_regular_file() && !e.is_symlink() && leaf.size() < NAME_SIZE &&
                   plain_name(field) &&
                   (in_partial ? digits(e.path().parent_path().filename().string())
                               : parent == "." || host_folder(parent)));
        if (!ok) {
            std::fprintf(stderr, "receiver: unexpected entry in its folder: %s\n", rel.c_str());
            std::abort();
        }
    }
}

void set_name(DataMessage& m, fuzz::Input& in) {
    uint8_t pick = in.u8();
    if (pick < 200) {
        std::strcpy(m.fileName, NAMES[pick % NAME_COUNT]);
    } else if (pick < 255) {
        in.bytes(m.fileName, in.u8() % NAME_SIZE);
    } else {
        in.bytes(m.fileName, NAME_SIZE);  // perhaps with no NUL at all
    }
}

// Four ports on two machines.
sockaddr_in peer_of(uint8_t which) {
    sockaddr_in p{};
    p.sin_family = AF_INET;
    p.sin_addr.s_addr = htonl(INADDR_LOOPBACK + ((which & 4) ? 1 : 0));
    p.sin_port = htons(static_cast<uint16_t>(40000 + which % 4));
    return p;
}

// The replies the outbox sent for the datagram being handled: how many, and
// the last.
int sent_count = 0;
AckMessage sent_reply{};

ssize_t record_reply(int, const msghdr* message, int) {
    std::memcpy(&sent_reply, message->msg_iov[0].iov_base, sizeof sent_reply);
    ++sent_count;
    return static_cast<ssize_t>(message->msg_iov[0].iov_len);
}

void run(fuzz::Input& in) {
    const Fixture& f = fixture();
    receiver::Storage storage;
    std::string err;
    if (!storage.open(f.store, &err)) {
        std::fprintf(stderr, "receiver: cannot open the storage folder: %s\n", err.c_str());
        std::abort();
    }
    int64_t now = 0;
    // The log's folding windows follow the input's time too.
    receiver::Log log(f.log_fd, false, [&now] { return now; });
    receiver::Limits limits;
    // A small table, so that a full one and idle sessions are reached.
    limits.max_uploads = 3;
    limits.idle_ms = 1000;
    // Small bounds per machine and on open files, so that a machine's own
    // oldest upload gives way, its partials are trimmed and descriptors are
    // given back and opened again.
    limits.max_uploads_per_host = 2;
    limits.max_partials_per_host = 3;
    limits.max_open_files = 2;
    uint8_t setup = in.u8();
    if (setup & 1) limits.max_size = 100000;
    receiver::Mailbox mailbox(-1);
    receiver::Writer writer(8, -1);
    receiver::DiskOnWriter disk(storage, writer, mailbox);
    receiver::Outbox outbox(-1, disk, record_reply);
    const bool shared = setup & 4;
    receiver::Service service(disk, log, outbox, limits, {shared, nullptr, 0},
                              [&now] { return now; });

    DataMessage last;  // the last record built, to carry its upload on
    std::memset(&last, 0, sizeof last);
    sockaddr_in last_peer = peer_of(0);
    AckMessage last_reply{};
    for (int i = 0; i < MAX_DATAGRAMS && !in.empty(); ++i) {
        uint8_t code = in.u8();
        DataMessage m;
        std::memset(&m, 0, sizeof m);
        size_t len = DATA_MESSAGE_SIZE;
        sockaddr_in peer = peer_of(code >> 2);
        const int version = (code & 0x40) ? 1 : 0;
        switch (code & 3) {
        case 0: {  // any bytes, any length
            len = in.u16() % (MAX_RAW_LENGTH + 1);
            size_t kept = len < sizeof m ? len : sizeof m;
            in.bytes(&m, kept);
            if (len == DATA_MESSAGE_SIZE) fill_data(m, version);
            break;
        }
        case 1:  // a record from fields
            set_name(m, in);
            m.fileSize = in.i32();
            m.offset = in.i32();
            m.dataLen = in.i32();
            fill_data(m, version);
            last = m;
            last_peer = peer;
            break;
        case 2: {  // the next step of the last upload: its request, or the next chunk
            m = last;
            peer = (code & 4) ? peer : last_peer;
            if (code & 8) {
                m.offset = 0;
                m.dataLen = 0;
            } else {
                m.offset = last_reply.offset >= 0 ? last_reply.offset : last.offset;
                int64_t left = static_cast<int64_t>(m.fileSize) - m.offset;
                m.dataLen =
                    static_cast<int32_t>(left < CHUNK_SIZE ? (left < 1 ? 1 : left) : CHUNK_SIZE);
                fill_data(m, version);
            }
            break;
        }
        default:  // time passes
            now += static_cast<int64_t>(in.u16()) * 16;
            service.tick();
            continue;
        }
        AckMessage reply;
        std::memset(&reply, 0x5a, sizeof reply);
        sent_count = 0;
        service.handle(m, len, peer);
        writer.drain();
        service.poll_writer();
        if (sent_count > 1) fail("answered a datagram more than once", m, sent_reply);
        const bool answered = sent_count == 1;
        if (answered) reply = sent_reply;
        check_reply(m, len, answered, reply, host_part(peer, shared), version);
        if (answered && names_equal(reply.fileName, last.fileName) &&
            reply.fileSize == last.fileSize)
            last_reply = reply;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    run(in);
    check_tree();
    std::error_code ec;
    std::filesystem::remove_all(fixture().store, ec);
    return 0;
}
