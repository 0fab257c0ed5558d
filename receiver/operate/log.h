// The receiver's event log: one line per event on a descriptor (standard
// error), each written with a single write so lines from a busy receiver
// never interleave. Nothing is logged per chunk. The receiver's loops share
// one log: each call takes a lock around its line (or a report's lines),
// the folding and the write, which costs nothing at one call per event.
//
// A line begins with the time in UTC, to the millisecond, ISO 8601
// ("2026-01-31T08:15:02.042Z receiver: ..."), unless the descriptor is the
// journal's stream. There each line is sent to the journal as an entry of
// its own, with its priority (3 error, 4 warning, 5 notice, 6 information)
// and, for a line about an upload, fields that name it (UPLOAD_HOST,
// UPLOAD_NAME, UPLOAD_SIZE, UPLOAD_OFFSET), so that `journalctl
// UPLOAD_HOST=10.0.0.5` finds a machine's lines. Should the journal refuse
// an entry, the line goes to the stream instead, led by the priority prefix
// journald reads there ("<3>"), so that errors still show as errors.
#ifndef RECEIVER_OPERATE_LOG_H
#define RECEIVER_OPERATE_LOG_H

#include <netinet/in.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "net/ipv4.h"
#include "protocol/messages.h"
#include "receiver/run/probe_table.h"

namespace receiver {

// The name in a name field, quoted and made safe to print: printable ASCII
// stays, a quote or backslash gets a backslash, every other byte becomes
// \xHH. Stops at the first NUL or after NAME_SIZE bytes, whichever is first.
std::string escape_name(const char (&name)[NAME_SIZE]);
// The same for `len` bytes of any text (a path read from the disk).
std::string escape_text(const char* text, size_t len);

// True when `fd` is the stream systemd connected to the journal: the
// JOURNAL_STREAM variable names its device and inode ("DEV:INO"). A process
// that inherited the variable but whose standard error was redirected
// elsewhere sees another inode there.
bool is_journal_stream(int fd);

// What a line about an upload says of it, for the journal's fields; empty
// where the line does not tell. `name` is the name as the line shows it,
// escaped, without its quotes. `host` is the address of the first peer the
// line names (a line of a take-over names the new owner first), or the
// machine folder of a partial's path. A size or offset is a field only
// where it can be one: a negative number a client sent stays in the text.
struct UploadFields {
    std::string host, name, size, offset;
};

// A line about an upload, made of its parts in the order the line shows
// them, so that its journal fields are what its text says:
//   UploadLine("begun").peer(p).upload(name, size).at(held).say(": %s", why)
// gives "begun 10.0.0.5:4000 \"NAME\" size 5000 at 4096: ...". Each part
// but say() begins with a space.
class UploadLine {
public:
    explicit UploadLine(const char* words) : text_(words) {}
    // " A.B.C.D:PORT"; the first one names the upload's machine.
    UploadLine& peer(const sockaddr_in& p);
    // " \"NAME\" size SIZE", the name escaped.
    UploadLine& upload(const char (&name)[NAME_SIZE], int32_t size);
    // " \"PATH\"", the path of a partial under the storage folder
    // (.partial/HOST/SIZE/NAME, or .partial/SIZE/NAME), escaped; its
    // machine, size and name are read from the layout.
    UploadLine& partial(const std::string& path);
    // " at N": where the upload stands.
    UploadLine& at(int64_t offset);
    // " chunk OFFSET+LEN": the chunk the line is about.
    UploadLine& chunk(int32_t offset, int32_t len);
    // Words as they are, formatted as printf does.
    UploadLine& say(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    UploadLine& say(const std::string& words);

    const std::string& text() const { return text_; }
    const UploadFields& fields() const { return fields_; }

private:
    UploadLine& place(const char* word, int64_t offset, const std::string& shown);

    std::string text_;
    UploadFields fields_;
    bool peer_named_ = false;
};

// The lines one datagram (or one turn of the loop) gives, in their order,
// for the log to write in one call: a service that finds many things to
// say about a datagram takes the log's lock once, and one that has nothing
// to say touches neither the log nor the heap. The lines are written when
// the report is.
class LogReport {
public:
    // An error about an upload, as Log::error writes it.
    void error(UploadLine line) { add(ERROR, nullptr, nullptr, nullptr, std::move(line)); }
    // A refused or dropped datagram, logged as "VERB PEER DETAIL: REASON", a
    // warning, unless quiet. The first refusal of an address and reason is
    // written; those that follow within FOLD_WINDOW_MS, from any port, are
    // only counted, and the count is written as "VERB ADDR: REASON (N more
    // times)" once the window has passed: at the next such refusal, from
    // flush_repeats, or when the log ends. `verb` and `reason` must have
    // static storage: they are the key of the fold.
    void refusal(const char* verb, const sockaddr_in& peer, const char* reason,
                 const std::string& detail) {
        add(REFUSAL_WORDS, &peer, verb, reason, UploadLine("").say(detail));
    }
    // The same for the refusal of an upload: `detail` is made without
    // words, UploadLine("").upload(...), and `peer` is its machine.
    void refusal(const char* verb, const sockaddr_in& peer, const char* reason, UploadLine detail) {
        add(REFUSAL, &peer, verb, reason, std::move(detail));
    }
    // An event line caused by `peer` (information), unless quiet, folded by
    // its address and `key` as refusals are; the count is written as "KEY
    // from ADDR: N more times". `key` must have static storage.
    void event_from(const sockaddr_in& peer, const char* key, UploadLine line) {
        add(EVENT_FROM, &peer, nullptr, key, std::move(line));
    }
    // The same for a line written even when quiet, as a notice: a file
    // removed because of what `peer` sent.
    void notice_from(const sockaddr_in& peer, const char* key, UploadLine line) {
        add(NOTICE_FROM, &peer, nullptr, key, std::move(line));
    }

    bool empty() const { return lines_.empty(); }
    // Forgets the lines and keeps their room.
    void clear() { lines_.clear(); }

private:
    friend class Log;
    enum Kind { ERROR, REFUSAL_WORDS, REFUSAL, EVENT_FROM, NOTICE_FROM };
    struct Line {
        Kind kind;
        sockaddr_in peer;
        const char* verb;  // of a refusal
        const char* key;   // the reason of a refusal, the key of an event
        UploadLine line;   // of REFUSAL_WORDS, words that name no upload
    };
    void add(Kind kind, const sockaddr_in* peer, const char* verb, const char* key,
             UploadLine line) {
        lines_.push_back(
            {kind, peer != nullptr ? *peer : sockaddr_in{}, verb, key, std::move(line)});
    }

    std::vector<Line> lines_;
};

// Sends one journal entry made of `fields` ("MESSAGE=...", "PRIORITY=6",
// ...); false when the journal did not take it, and the log writes the
// line on its stream instead (why the journal refused it tells nothing
// more to do).
using JournalSend = std::function<bool(const std::vector<std::string>& fields)>;
// The journal itself, through libsystemd.
bool send_to_journal(const std::vector<std::string>& fields);

class Log {
public:
    // A client that is refused tends to send the same datagram again and
    // again (an ousted client retries each chunk up to its attempt limit),
    // and one machine may do so from many ports: lines caused by a peer are
    // folded by its address and their cause. Five seconds keeps a flood to
    // a line per cause while a reader watching the log still sees it live.
    static constexpr int64_t FOLD_WINDOW_MS = 5000;
    // Event lines of one cause written in a window before they are folded:
    // a machine that begins and completes a few uploads at once is logged
    // whole; refusals fold from the second one.
    static constexpr uint32_t EVENT_BURST = 4;
    // Lines one machine may cause in a second, whatever their causes, so
    // that one hostile machine cannot fill the journal; far more than a
    // well-behaved client's uploads ever begin, end or are refused.
    static constexpr uint32_t HOST_LINES_PER_SECOND = 10;
    static constexpr int64_t HOST_WINDOW_MS = 1000;
    // Causes and machines tracked at once: tens of kilobytes each, and far
    // more than the uploads a receiver serves at once.
    static constexpr size_t FOLD_SLOTS = 1024;
    static constexpr size_t HOST_SLOTS = 1024;

    // Lines go to `fd`; `quiet` silences events but not the ready line and
    // not errors. Whether `fd` is the journal is settled here, once.
    // `clock` gives milliseconds of a monotonic clock; it times the folding.
    // `journal` takes the entries when `fd` is the journal's stream.
    Log(int fd, bool quiet, std::function<int64_t()> clock = net::now_ms,
        JournalSend journal = send_to_journal);
    // Writes every count still held back.
    ~Log();
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    // Lines written even when quiet, each with its own priority: "error: "
    // and the text (an error), "warning: " and the text (a warning), the
    // text alone (a notice: the ready line, a partial expired).
    void error(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void warning(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void notice(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // An event line (information), unless quiet.
    void event(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // The same for a line about an upload, with its fields on the journal.
    void error(const UploadLine& line);
    void notice(const UploadLine& line);

    // Writes the lines of `report` in their order, taking the lock once.
    void write(const LogReport& report);
    // Writes the counts whose window has passed: the folded lines, and the
    // lines held back from a machine over its budget. Meant to be called
    // about once a second.
    void flush_repeats();

    bool journal() const { return journal_; }

private:
    // Priorities of the journal, as syslog numbers them.
    enum Priority { ERR = 3, WARNING = 4, NOTICE = 5, INFO = 6 };
    // The lines of one address and cause: when the first was written and how
    // many have been counted since. `verb` is null for an event.
    struct Fold {
        bool used = false;
        uint32_t addr = 0;
        const char* verb = nullptr;
        const char* key = nullptr;
        int64_t since = 0;
        uint32_t written = 0;  // lines written in this window
        uint64_t count = 0;
    };
    // One machine's budget: the lines written in the second from `since`,
    // and those held back past HOST_LINES_PER_SECOND.
    struct Host {
        bool used = false;
        uint32_t addr = 0;
        int64_t since = 0;
        uint32_t lines = 0;
        uint64_t held = 0;
    };

    void vline(Priority prio, const char* prefix, const char* fmt, va_list ap)
        __attribute__((format(printf, 4, 0)));
    // Writes `text` led by the time (or, on the journal, the priority) and
    // `prefix`; on the journal `fields`, when given, go with it.
    void put(Priority prio, const char* prefix, const char* text, size_t len,
             const UploadFields* fields);
    void put(Priority prio, const char* prefix, const UploadLine& line);
    void line(Priority prio, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    // The bodies of the public calls of the same names, under the lock,
    // `now` read from the clock.
    void refusal_at(int64_t now, const char* verb, const sockaddr_in& peer, const char* reason,
                    const UploadLine& detail);
    void refusal_at(int64_t now, const char* verb, const sockaddr_in& peer, const char* reason,
                    const char* words);
    void from_at(int64_t now, Priority prio, const sockaddr_in& peer, const char* key,
                 const UploadLine& line);
    // True when a folded line of `addr`, `verb` and `key` is to be written
    // now; false when it was counted, either by its fold or by its
    // machine's budget.
    bool admit(uint32_t addr, const char* verb, const char* key, int64_t now);
    // Whether `addr` may write one more line now; counts it held back if not.
    bool charge(uint32_t addr, int64_t now);
    // Writes the count of `f`, if any, and frees it.
    void end_fold(Fold& f);
    // Writes how many lines of `h` were held back, if any, and frees it.
    void end_host(Host& h);

    int fd_;
    bool quiet_;
    bool journal_;
    std::function<int64_t()> clock_;
    JournalSend send_;
    // Both tables are sized here once: nothing is allocated per datagram.
    ProbeTable<Fold> folds_;
    ProbeTable<Host> hosts_;
    // Taken by every public call; the private ones run under it.
    std::mutex mutex_;
    // Slots of both tables in use; changed under the lock.
    std::atomic<int> in_use_{0};
};

}  // namespace receiver

#endif  // RECEIVER_OPERATE_LOG_H
