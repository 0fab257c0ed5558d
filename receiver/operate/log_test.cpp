/*
 * Drives a Log through its public calls and compares what comes out with the exact text or journal
 * entries expected. A Log writes into a temporary file and reads a clock that the test sets by
 * hand, so folding windows and per-machine budgets pass without waiting. The JOURNAL_STREAM
 * variable decides, while the Log is being built, whether it takes that file for the journal;
 * entries then go to a sender the test supplies, which either refuses them or keeps them. Counts
 * still held back come out only at a flush, at a later line of the same cause, when a table gives
 * up a slot, or when the Log ends, so whether a test reads the text before or after ending it is
 * part of what it checks.
 */
#include "receiver/operate/log.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "net/ipv4.h"
#include "tests/support/files.h"

namespace receiver {
namespace {

using ::testing::HasSubstr;

// The log is written a report at a time; these write one line each, as a
// datagram with one thing to say does.
void refusal(Log& log, const char* verb, const sockaddr_in& peer, const char* reason,
             const std::string& detail) {
    // A literal passed as `detail` picks this overload, because UploadLine's constructor from a
    // string literal is explicit. The words go into the line as they are and carry no upload
    // fields.
    LogReport r;
    r.refusal(verb, peer, reason, detail);
    log.write(r);
}
void refusal(Log& log, const char* verb, const sockaddr_in& peer, const char* reason,
             UploadLine detail) {
    // The detail is moved into the report with the fields it gathered; `peer` is what gives the
    // refusal its machine.
    LogReport r;
    r.refusal(verb, peer, reason, std::move(detail));
    log.write(r);
}
void event_from(Log& log, const sockaddr_in& peer, const char* key, UploadLine line) {
    LogReport r;
    r.event_from(peer, key, std::move(line));
    log.write(r);
}
void notice_from(Log& log, const sockaddr_in& peer, const char* key, UploadLine line) {
    LogReport r;
    r.notice_from(peer, key, std::move(line));
    log.write(r);
}
// Words that name no upload, formatted as printf does.
__attribute__((format(printf, 1, 2))) UploadLine words(const char* fmt, ...) {
    // Text past 255 characters is cut off by vsnprintf, so the expected lines have to stay shorter
    // than that.
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    UploadLine line("");
    // The std::string matters: a bare `buf` would pick the printf overload of say(), and a percent
    // sign in the finished text would be read as a format.
    line.say(std::string(buf));
    return line;
}

// Lays the name out as it stands in a message: a shorter name is followed by zeros, while one of
// NAME_SIZE bytes or more is cut and fills the field with no NUL at its end.
std::string escaped(const std::string& name) {
    char field[NAME_SIZE] = {};
    std::memcpy(field, name.data(), name.size() < NAME_SIZE ? name.size() : NAME_SIZE);
    return escape_name(field);
}

// Covers both kinds of escape: a quote or backslash gains a backslash, while a line feed, the
// escape byte and bytes above ASCII become hex, so "line\nfeed" shows as line\x0afeed on one line.
// An empty name still yields its two quotes.
TEST(EscapeName, KeepsPrintableAsciiAndHexesTheRest) {
    struct Case {
        std::string name, want;
    } cases[] = {
        {"test.avi", "\"test.avi\""},         {"a b", "\"a b\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""}, {"a\\b", "\"a\\\\b\""},
        {"line\nfeed", "\"line\\x0afeed\""},  {"\x1b[2J", "\"\\x1b[2J\""},
        {"\xc7\xd1", "\"\\xc7\\xd1\""},       {"", "\"\""},
    };
    for (const auto& c : cases) EXPECT_EQ(escaped(c.name), c.want) << c.want;
}

// With no NUL anywhere in the field, the length alone has to stop the escaping; the result is
// exactly NAME_SIZE letters between quotes.
TEST(EscapeName, StopsAtTheEndOfAnUnterminatedField) {
    char field[NAME_SIZE];
    std::memset(field, 'x', NAME_SIZE);
    EXPECT_EQ(escape_name(field), "\"" + std::string(NAME_SIZE, 'x') + "\"");
}

// Sets JOURNAL_STREAM (or, given null, clears it) for one scope.
class JournalStreamVariable {
public:
    // The old value is copied into a string before the variable is changed, since the pointer from
    // getenv may not outlive a setenv. The comma keeps both assignments under the one `if`.
    explicit JournalStreamVariable(const char* value) {
        if (const char* old = std::getenv("JOURNAL_STREAM")) old_ = old, had_ = true;
        if (value != nullptr)
            setenv("JOURNAL_STREAM", value, 1);
        else
            unsetenv("JOURNAL_STREAM");
    }
    // Restores what the constructor found. Nested scopes therefore have to end in the reverse
    // order of their beginning, as locals do.
    ~JournalStreamVariable() {
        if (had_)
            setenv("JOURNAL_STREAM", old_.c_str(), 1);
        else
            unsetenv("JOURNAL_STREAM");
    }

private:
    std::string old_;
    // Tells a variable that was unset from one that was set to an empty value, which `old_` alone
    // could not.
    bool had_ = false;
};

// "DEV:INO" of the file open as `fd`, as systemd would name it.
std::string device_and_inode(int fd) {
    struct stat st;
    EXPECT_EQ(fstat(fd, &st), 0);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// A Log writing into a temporary file, read back whole, on a clock the test
// sets. Off the journal, text() checks each line's time stamp and hands the
// lines back without it. finish() ends the log, as the receiver's exit does.
// On the journal, entries go to `send`; by default to one that refuses
// them, as a machine without journald does, so the lines land in the file.
class CapturedLog {
public:
    // The variable is set or cleared before the Log exists, because the Log settles in its
    // constructor whether it writes to the journal. Clearing it off the journal keeps a value
    // inherited from the test's own environment out of the result. The temporary string behind
    // c_str() lives until the variable's constructor has returned, which is long enough for setenv
    // to copy it.
    explicit CapturedLog(
        bool quiet = false, bool journal = false,
        JournalSend send = [](const std::vector<std::string>&) { return false; })
        : file_(std::tmpfile()),
          variable_(journal ? device_and_inode(fileno(file_)).c_str() : nullptr),
          journal_(journal) {
        // The clock reads `now` through `this` at each call, so an assignment to `now` takes
        // effect at the next line logged or flushed.
        log_.emplace(
            fileno(file_), quiet, [this] { return now; }, std::move(send));
    }
    // The Log has to end before the file is closed: its destructor writes the counts still held,
    // and left to the normal order of members it would run after this body, on a closed
    // descriptor. After finish() the reset does nothing.
    ~CapturedLog() {
        log_.reset();
        std::fclose(file_);
    }
    // Not to be called after finish(), when the optional is empty. The file stays open until the
    // destructor, so raw() and text() still work then.
    Log& log() { return *log_; }
    void finish() { log_.reset(); }
    std::string raw() { return support::written_to(fileno(file_)); }
    std::string text() {
        if (journal_) return raw();
        // Matches the form of the stamp with the space after it, but not its value. Compiled once,
        // as text() is called many times.
        static const std::regex stamp(
            "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z ");
        std::istringstream in(raw());
        std::string line, out;
        while (std::getline(in, line)) {
            std::smatch m;
            // match_continuous ties the stamp to the start of the line, so one further along does
            // not count. When it is missing the test fails, and the line is kept whole in the
            // result below rather than cut.
            EXPECT_TRUE(std::regex_search(line, m, stamp, std::regex_constants::match_continuous))
                << line;
            // Every line gets a newline here, so a last line written without one would look the
            // same; only raw() shows the difference.
            out += line.substr(m.empty() ? 0 : m.length(0)) + "\n";
        }
        return out;
    }

    // Milliseconds on the Log's clock, for folding and budgets only; the time stamp on a line does
    // not come from it.
    int64_t now = 0;

private:
    // The order of these members is the order of their construction: the file must be open before
    // its device and inode can be named in the variable, and both must be in place before the Log
    // is built.
    FILE* file_;
    JournalStreamVariable variable_;
    bool journal_;
    std::optional<Log> log_;
};

// A journal that takes every entry, kept to be looked at.
struct TakenEntries {
    std::vector<std::vector<std::string>> entries;
    // The function holds a pointer to this object, so the object must be declared before the log
    // that uses it and must not be moved: the log may still send counts from its destructor.
    JournalSend sender() {
        return [this](const std::vector<std::string>& fields) {
            entries.push_back(fields);
            return true;
        };
    }
    // Whether entry `i` holds `field`.
    bool has(size_t i, const std::string& field) const {
        // A missing entry gives false instead of reading past the end. Fields are compared whole,
        // so "UPLOAD_SIZE=5" is not found in "UPLOAD_SIZE=5000".
        return i < entries.size() &&
               std::find(entries[i].begin(), entries[i].end(), field) != entries[i].end();
    }
};

sockaddr_in peer(uint16_t port) { return net::loopback(port); }

// `addr` must be a valid dotted address, since the result of inet_pton is not looked at.
sockaddr_in at(const char* addr, uint16_t port) {
    sockaddr_in a = peer(port);
    inet_pton(AF_INET, addr, &a.sin_addr);
    return a;
}

// A name field holding `name`.
struct NameField {
    // Wrapped in a struct because an array cannot be returned by value. In a call such as
    // upload(field_of("t").name, 9) the temporary lasts until the whole expression ends, and the
    // UploadLine keeps strings of its own.
    char name[NAME_SIZE] = {};
};
NameField field_of(const std::string& name) {
    NameField f;
    std::memcpy(f.name, name.data(), std::min(name.size(), sizeof f.name));
    return f;
}

// 127.0.0.`host`:`port`.
sockaddr_in from(uint8_t host, uint16_t port) {
    sockaddr_in a = peer(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + host);
    return a;
}

constexpr int64_t WINDOW = Log::FOLD_WINDOW_MS;
// Arrays at namespace scope, because a fold keeps the pointer to its reason and not a copy; a
// buffer local to a step could be gone when the count is written.
const char TAKEN[] = "upload taken over by another client";
const char EMPTY[] = "empty name";

TEST(Log, RefusalsFoldByHostAndReasonForAWindow) {
    // At `at`, a refusal from 127.0.0.`host`:`port`, or with no reason a flush.
    struct Step {
        // Milliseconds on the log's clock, given in rising order within a case.
        int64_t at;
        uint8_t host;
        uint16_t port;
        const char* reason;
    };
    // A window that opens at 0 is over at WINDOW and not at WINDOW - 1. In the alternating case
    // the second reason opens its window at 1, so the first flush ends only the fold of the first
    // reason (5000 - 0) and leaves the other (5000 - 1 = 4999) to the flush at WINDOW + 1. This is
    // what fixes the order of the two counts.
    struct Case {
        const char* note;
        std::vector<Step> steps;
        std::string want;
    } cases[] = {
        {"two ports of one host are one line",
         {{0, 1, 5000, TAKEN}, {1, 1, 5001, TAKEN}, {2, 1, 5002, TAKEN}, {WINDOW, 0, 0, nullptr}},
         "receiver: refused 127.0.0.1:5000 \"x\": upload taken over by another client\n"
         "receiver: refused 127.0.0.1: upload taken over by another client (2 more times)\n"},
        {"alternating reasons fold each",
         {{0, 1, 5000, TAKEN},
          {1, 1, 5000, EMPTY},
          {2, 1, 5000, TAKEN},
          {3, 1, 5000, EMPTY},
          {4, 1, 5000, TAKEN},
          {WINDOW, 0, 0, nullptr},
          {WINDOW + 1, 0, 0, nullptr}},
         "receiver: refused 127.0.0.1:5000 \"x\": upload taken over by another client\n"
         "receiver: refused 127.0.0.1:5000 \"x\": empty name\n"
         "receiver: refused 127.0.0.1: upload taken over by another client (2 more times)\n"
         "receiver: refused 127.0.0.1: empty name (1 more times)\n"},
        {"hosts fold apart",
         {{0, 1, 5000, TAKEN}, {1, 2, 5000, TAKEN}, {2, 1, 5000, TAKEN}, {WINDOW, 0, 0, nullptr}},
         "receiver: refused 127.0.0.1:5000 \"x\": upload taken over by another client\n"
         "receiver: refused 127.0.0.2:5000 \"x\": upload taken over by another client\n"
         "receiver: refused 127.0.0.1: upload taken over by another client (1 more times)\n"},
        {"a flush inside the window writes nothing",
         {{0, 1, 5000, TAKEN}, {1, 1, 5000, TAKEN}, {WINDOW - 1, 0, 0, nullptr}},
         "receiver: refused 127.0.0.1:5000 \"x\": upload taken over by another client\n"},
        {"the next refusal past the window writes the count, then itself",
         {{0, 1, 5000, TAKEN}, {1, 1, 5000, TAKEN}, {WINDOW, 1, 5003, TAKEN}},
         "receiver: refused 127.0.0.1:5000 \"x\": upload taken over by another client\n"
         "receiver: refused 127.0.0.1: upload taken over by another client (1 more times)\n"
         "receiver: refused 127.0.0.1:5003 \"x\": upload taken over by another client\n"},
        {"a lone line has no count, and a window once passed begins anew",
         {{0, 1, 5000, TAKEN}, {WINDOW, 0, 0, nullptr}, {WINDOW + 1, 1, 5000, TAKEN}},
         "receiver: refused 127.0.0.1:5000 \"x\": upload taken over by another client\n"
         "receiver: refused 127.0.0.1:5000 \"x\": upload taken over by another client\n"},
    };
    for (const auto& c : cases) {
        // A new log for each case, so no fold or budget carries over.
        CapturedLog log;
        for (const Step& s : c.steps) {
            log.now = s.at;
            if (s.reason == nullptr)
                log.log().flush_repeats();
            else
                refusal(log.log(), "refused", from(s.host, s.port), s.reason, " \"x\"");
        }
        // Read while the log is still alive: ending it would write the held counts too, and the
        // case of a flush inside the window could no longer show that nothing was written.
        EXPECT_EQ(log.text(), c.want) << c.note;
    }
}

TEST(Log, EventsFromAHostFoldByTheirKey) {
    static const char taken[] = "taken over";
    static const char begun[] = "begun";
    CapturedLog c;
    // All of these come from one address on 58 different ports within 58 ms. The first
    // EVENT_BURST, 4, are written and the other 54 counted. The single "begun" has another key, so
    // it is written at once and leaves no count.
    for (uint16_t i = 0; i < 58; ++i) {
        c.now = i;
        event_from(c.log(), from(99, 40000 + i), taken, words("taken over \"f\" by %d", i));
    }
    event_from(c.log(), from(99, 40000), begun, words("begun \"g\""));
    c.now = WINDOW;
    c.log().flush_repeats();
    // A few are written whole before the rest are counted.
    EXPECT_EQ(c.text(),
              "receiver: taken over \"f\" by 0\n"
              "receiver: taken over \"f\" by 1\n"
              "receiver: taken over \"f\" by 2\n"
              "receiver: taken over \"f\" by 3\n"
              "receiver: begun \"g\"\n"
              "receiver: taken over from 127.0.0.99: 54 more times\n");
}

TEST(Log, AHostWritesABoundedNumberOfLinesASecond) {
    static const char* const reasons[] = {"r0", "r1", "r2", "r3", "r4",  "r5",
                                          "r6", "r7", "r8", "r9", "r10", "r11"};
    // Keeps the table in step with the budget: ten lines are written and two held back, the 2 and
    // the 10 that the expected text below spells out.
    static_assert(sizeof reasons / sizeof *reasons == Log::HOST_LINES_PER_SECOND + 2, "");
    CapturedLog c;
    std::string want;
    // Each reason is different, so nothing folds and the machine's budget alone decides what is
    // held back. The clock stands at 0 throughout.
    for (const char* r : reasons) refusal(c.log(), "refused", from(1, 5000), r, "");
    for (uint32_t i = 0; i < Log::HOST_LINES_PER_SECOND; ++i)
        want += std::string("receiver: refused 127.0.0.1:5000: ") + reasons[i] + "\n";
    // Another machine has a budget of its own and is written although the first has used its ten
    // lines.
    refusal(c.log(), "refused", from(2, 5000), reasons[0], "");
    want += "receiver: refused 127.0.0.2:5000: r0\n";
    c.now = Log::HOST_WINDOW_MS - 1;
    c.log().flush_repeats();
    EXPECT_EQ(c.text(), want) << "nothing is said of the held lines before the second is up";
    c.now = Log::HOST_WINDOW_MS;
    c.log().flush_repeats();
    // The earlier r11 was held back by the budget at 0. It is written in full now, well inside the
    // fold window, so a held line must not leave behind a fold that would swallow this one.
    refusal(c.log(), "refused", from(1, 5000), reasons[11], "");
    want +=
        "receiver: held back 2 lines from 127.0.0.1: more than 10 a second\n"
        "receiver: refused 127.0.0.1:5000: r11\n";
    EXPECT_EQ(c.text(), want);
}

// How many refusals the lines in `text` stand for: one a line, or the count
// a line gives of those folded or held back.
uint64_t accounted(const std::string& text) {
    // The first group is the count of a folded refusal, the second that of lines held back. The
    // count of a folded event has no brackets and would be taken for a single line, so this serves
    // for refusals only. A refusal followed by "(2 more times)" adds up to 1 + 2 = 3.
    static const std::regex count("\\(([0-9]+) more times\\)$|^receiver: held back ([0-9]+) lines");
    std::istringstream in(text);
    std::string line;
    uint64_t total = 0;
    while (std::getline(in, line)) {
        std::smatch m;
        if (!std::regex_search(line, m, count))
            total += 1;
        else
            total += std::stoull(m[1].matched ? m[1].str() : m[2].str());
    }
    return total;
}

size_t lines_of(const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(Log, AFloodFromOneHostIsBoundedAndEveryRefusalAccountedFor) {
    static const char* const reasons[] = {
        "r0",  "r1",  "r2",  "r3",  "r4",  "r5",  "r6",  "r7",  "r8",  "r9",  "r10", "r11", "r12",
        "r13", "r14", "r15", "r16", "r17", "r18", "r19", "r20", "r21", "r22", "r23", "r24"};
    const size_t n = sizeof reasons / sizeof *reasons;
    CapturedLog c;
    // Three seconds of a host refused from every port for every reason.
    for (uint16_t i = 0; i < 1000; ++i) {
        // The clock runs from 0 to 2997 ms, which is three seconds of budget but less than one
        // fold window. No fold's window ends during the flood, so the flushes below have only
        // held-back lines to report.
        c.now = 3 * i;
        refusal(c.log(), "refused", from(9, 1000 + i), reasons[i % n], "");
        // Sent in the midst of the flood, at 1500 ms, and read before the log ends.
        if (i == 500) refusal(c.log(), "refused", from(10, 7), EMPTY, "");
        if (i % 300 == 0) c.log().flush_repeats();
    }
    EXPECT_THAT(c.text(), HasSubstr("receiver: refused 127.0.0.10:7: empty name\n"))
        << "another host is heard during the flood";
    c.finish();
    const std::string text = c.text();
    // The 1000 refusals of the flood and the one from the other machine, whether each was written,
    // folded or held back.
    EXPECT_EQ(accounted(text), 1001u) << text;
    // A line and a count for each reason, a held-back line a second, the
    // other host's line.
    EXPECT_LE(lines_of(text), 2 * n + 3 + 1) << text;
}

TEST(Log, AFullTableWritesTheCountsItGivesUp) {
    CapturedLog c;
    // Three times as many folds as there are slots, 3072, so slots have to be given up while they
    // still hold a count. The clock stays at 0, so no window passes and only giving up a slot or
    // ending the log can bring a count out.
    const int hosts = 3 * static_cast<int>(Log::FOLD_SLOTS);
    for (int i = 0; i < hosts; ++i) {
        sockaddr_in p = peer(5000);
        p.sin_addr.s_addr = htonl(0x0a000000u + static_cast<uint32_t>(i));
        refusal(c.log(), "refused", p, TAKEN, "");
        refusal(c.log(), "refused", p, TAKEN, "");
    }
    c.finish();
    EXPECT_EQ(accounted(c.text()), 2u * static_cast<uint64_t>(hosts));
}

TEST(Log, QuietKeepsOnlyWhatMustAlwaysShow) {
    CapturedLog c(true);
    c.log().event("begun %d", 1);
    event_from(c.log(), peer(1), "begun", words("begun %d", 1));
    refusal(c.log(), "refused", peer(1), "why", "");
    // The second refusal would leave a count for finish() to write if a quiet log folded refusals
    // instead of dropping them.
    refusal(c.log(), "refused", peer(1), "why", "");
    c.log().notice("listening on %s", "127.0.0.1:9000");
    notice_from(c.log(), peer(1), "removed partial", words("removed partial %d", 1));
    c.log().warning("the receive buffer is %s", "capped");
    c.log().error("write failed");
    c.finish();
    EXPECT_EQ(c.text(),
              "receiver: listening on 127.0.0.1:9000\nreceiver: removed partial 1\n"
              "receiver: warning: the receive buffer is capped\nreceiver: error: write failed\n");
}

TEST(Log, AReportIsWrittenAsItsLinesWouldBeOneByOne) {
    static const char begun[] = "begun";
    static const char removed[] = "removed partial";
    const NameField name = field_of("test.avi");
    // Built anew at each use, since the calls take their lines by value and both logs must get
    // equal ones.
    auto begun_line = [&] { return UploadLine("begun").peer(peer(4000)).upload(name.name, 5000); };
    auto refused = [&] { return UploadLine("").upload(name.name, 5000).chunk(0, 10); };
    auto removed_line = [] { return UploadLine("removed partial").partial(".partial/1/x"); };
    auto error_line = [&] { return UploadLine("write failed").upload(name.name, 5000).at(7); };
    struct Case {
        bool quiet, journal;
    } cases[] = {{false, false}, {true, false}, {false, true}};
    for (const Case& c : cases) {
        TakenEntries one_by_one, reported;
        CapturedLog a(c.quiet, c.journal, one_by_one.sender());
        event_from(a.log(), peer(4000), begun, begun_line());
        refusal(a.log(), "refused", peer(4000), TAKEN, refused());
        // The same address and reason as the line before, on another port, so it folds and leaves
        // a count that finish() writes. The comparison thus covers counts as well as lines.
        refusal(a.log(), "refused", peer(4001), TAKEN, refused());
        refusal(a.log(), "dropped", peer(4000), EMPTY, " (12 bytes)");
        notice_from(a.log(), peer(4000), removed, removed_line());
        a.log().error(error_line());
        a.finish();
        // Built while the first CapturedLog is still in scope. That is harmless to the first,
        // whose Log has already ended, and the variable is restored in reverse order as the two go
        // out of scope.
        CapturedLog b(c.quiet, c.journal, reported.sender());
        LogReport report;
        report.event_from(peer(4000), begun, begun_line());
        report.refusal("refused", peer(4000), TAKEN, refused());
        report.refusal("refused", peer(4001), TAKEN, refused());
        report.refusal("dropped", peer(4000), EMPTY, " (12 bytes)");
        report.notice_from(peer(4000), removed, removed_line());
        report.error(error_line());
        EXPECT_EQ(b.raw(), "") << "nothing before the report is written";
        b.log().write(report);
        b.finish();
        const std::string text = b.text();
        EXPECT_EQ(text, a.text()) << c.quiet << c.journal;
        // Compares the fields of each entry in their order too. Off the journal both lists are
        // empty, and on it both texts are, so the check below makes sure that the pair compared
        // was not an empty one.
        EXPECT_EQ(reported.entries, one_by_one.entries) << c.quiet << c.journal;
        // Something was written: the error shows even when quiet.
        EXPECT_TRUE(c.journal ? !reported.entries.empty() : !text.empty());
    }
}

TEST(Log, StampsLinesWithTheUtcTimeToTheMillisecond) {
    // The stamp reads CLOCK_REALTIME; time() may read a coarser clock that
    // lags it across a second's edge.
    CapturedLog c;
    // The two readings enclose the call, so the stamp has to fall between them, both ends
    // included.
    timespec before{}, after{};
    clock_gettime(CLOCK_REALTIME, &before);
    c.log().event("begun %d", 1);
    clock_gettime(CLOCK_REALTIME, &after);
    EXPECT_EQ(c.text(), "receiver: begun 1\n");
    tm t{};
    const char* rest = strptime(c.raw().c_str(), "%Y-%m-%dT%H:%M:%S", &t);
    ASSERT_NE(rest, nullptr) << c.raw();
    int ms = 0;
    ASSERT_EQ(std::sscanf(rest, ".%3dZ", &ms), 1) << c.raw();
    const int64_t stamped = static_cast<int64_t>(timegm(&t)) * 1000 + ms;
    // Drops what is below a millisecond, as the stamp is expected to. Otherwise a line logged at
    // 10.0429 s and stamped 10.042 would seem earlier than a `before` of 10.0425.
    const auto ms_of = [](const timespec& ts) {
        return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    };
    EXPECT_GE(stamped, ms_of(before)) << c.raw();
    EXPECT_LE(stamped, ms_of(after)) << c.raw();
}

// A journal that refuses an entry (none runs, its socket is gone) gets the
// line on its stream instead.
TEST(Log, OnTheJournalLinesCarryTheirPriorityAndNoTime) {
    // The default sender refuses each entry, so the lines reach the file with their priority
    // prefix.
    CapturedLog c(false, true);
    ASSERT_TRUE(c.log().journal());
    c.log().notice("listening on %s", "127.0.0.1:9000");
    c.log().event("begun %d", 1);
    refusal(c.log(), "refused", peer(5000), EMPTY, "");
    refusal(c.log(), "refused", peer(5001), EMPTY, "");
    // Five events, numbered 2 to 6: four are written and the last is counted. The plain event()
    // above has no peer and takes no part in this fold.
    for (int i = 2; i < 2 + static_cast<int>(Log::EVENT_BURST) + 1; ++i)
        event_from(c.log(), peer(5000), "begun", words("begun %d", i));
    c.log().error("cannot bind: %s", "in use");
    c.log().error("write failed");
    c.log().warning("the receive buffer is capped");
    EXPECT_EQ(c.raw(),
              "<5>listening on 127.0.0.1:9000\n"
              "<6>begun 1\n"
              "<4>refused 127.0.0.1:5000: empty name\n"
              "<6>begun 2\n"
              "<6>begun 3\n"
              "<6>begun 4\n"
              "<6>begun 5\n"
              "<3>error: cannot bind: in use\n"
              "<3>error: write failed\n"
              "<4>warning: the receive buffer is capped\n");
    c.now = WINDOW;
    c.log().flush_repeats();
    // Skips the lines already checked; 7 is the length of "capped\n".
    const std::string counts = c.raw().substr(c.raw().rfind("capped\n") + 7);
    // Both folds end in the same flush, so each count is looked for on its own and their order is
    // left open.
    EXPECT_THAT(counts, HasSubstr("<4>refused 127.0.0.1: empty name (1 more times)\n")) << counts;
    EXPECT_THAT(counts, HasSubstr("<6>begun from 127.0.0.1: 1 more times\n")) << counts;
}

// The journal's fields: one entry per line, its priority, and the upload
// the line is about.
TEST(Log, OnTheJournalEachLineIsAnEntryWithItsUploadsFields) {
    TakenEntries journal;
    CapturedLog c(false, true, journal.sender());
    event_from(c.log(), net::loopback(4000), "begun",
               UploadLine("begun")
                   .peer(at("10.0.0.5", 4000))
                   .upload(field_of("test.avi").name, 5000)
                   .at(4096));
    c.log().error("cannot bind: %s", "in use");
    refusal(c.log(), "refused", from(9, 5000), TAKEN,
            UploadLine("").upload(field_of("a\"b").name, 10).chunk(0, 10));
    EXPECT_EQ(c.raw(), "") << "nothing on the stream";
    // An assertion that stops the test, because the loop below indexes the second entry directly.
    ASSERT_EQ(journal.entries.size(), 3u);
    EXPECT_TRUE(journal.has(0, "MESSAGE=begun 10.0.0.5:4000 \"test.avi\" size 5000 at 4096"));
    EXPECT_TRUE(journal.has(0, "PRIORITY=6"));
    EXPECT_TRUE(journal.has(0, "UPLOAD_HOST=10.0.0.5"));
    EXPECT_TRUE(journal.has(0, "UPLOAD_NAME=test.avi"));
    EXPECT_TRUE(journal.has(0, "UPLOAD_SIZE=5000"));
    EXPECT_TRUE(journal.has(0, "UPLOAD_OFFSET=4096"));
    EXPECT_TRUE(journal.has(1, "MESSAGE=error: cannot bind: in use"));
    EXPECT_TRUE(journal.has(1, "PRIORITY=3"));
    // rfind from position 0 asks only whether the field begins with UPLOAD_; a line that is not
    // about an upload must carry no such field.
    for (const std::string& f : journal.entries[1]) EXPECT_NE(f.rfind("UPLOAD_", 0), 0u) << f;
    EXPECT_TRUE(journal.has(2, "PRIORITY=4"));
    EXPECT_TRUE(journal.has(2, "UPLOAD_HOST=127.0.0.9"));
    // The field holds the name as the line shows it, with the escape but without the outer quotes.
    EXPECT_TRUE(journal.has(2, "UPLOAD_NAME=a\\\"b"));
    // An offset of zero is a value and is sent; only an unknown one is left out.
    EXPECT_TRUE(journal.has(2, "UPLOAD_OFFSET=0"));
}

// Every shape of line the receiver writes about an upload: the text as the
// log has always worded it, and the fields that go with it.
TEST(UploadLine, TheFieldsAreWhatTheTextSays) {
    const sockaddr_in p5 = at("1.2.3.4", 5);
    struct Case {
        UploadLine line;
        const char* text;
        UploadFields want;  // host, name, size, offset
    } cases[] = {
        {UploadLine("begun")
             .peer(at("10.0.0.5", 4000))
             .upload(field_of("test.avi").name, 5000)
             .at(0),
         "begun 10.0.0.5:4000 \"test.avi\" size 5000 at 0",
         {"10.0.0.5", "test.avi", "5000", "0"}},
        {UploadLine("begun")
             .peer(p5)
             .upload(field_of("t").name, 9)
             .at(0)
             .say("%s", " (a first chunk without request)"),
         "begun 1.2.3.4:5 \"t\" size 9 at 0 (a first chunk without request)",
         {"1.2.3.4", "t", "9", "0"}},
        {UploadLine("taken over")
             .upload(field_of("t").name, 9)
             .at(4)
             .say(" by")
             .peer(at("10.0.0.7", 1))
             .say(" from")
             .peer(at("10.0.0.6", 2)),
         "taken over \"t\" size 9 at 4 by 10.0.0.7:1 from 10.0.0.6:2",
         {"10.0.0.7", "t", "9", "4"}},
        {UploadLine("already complete").peer(p5).upload(field_of("t").name, 9),
         "already complete 1.2.3.4:5 \"t\" size 9",
         {"1.2.3.4", "t", "9", ""}},
        {UploadLine("completed")
             .peer(p5)
             .upload(field_of("t").name, 9)
             .say(": %lld bytes received in %.2f s", 9LL, 0.5),
         "completed 1.2.3.4:5 \"t\" size 9: 9 bytes received in 0.50 s",
         {"1.2.3.4", "t", "9", ""}},
        {UploadLine("cannot store")
             .upload(field_of("t").name, 9)
             .say(" for")
             .peer(p5)
             .say(": no space"),
         "cannot store \"t\" size 9 for 1.2.3.4:5: no space",
         {"1.2.3.4", "t", "9", ""}},
        {UploadLine("write failed").upload(field_of("t").name, 9).at(8192).say(": %s", "EIO"),
         "write failed \"t\" size 9 at 8192: EIO",
         {"", "t", "9", "8192"}},
        {UploadLine("stored").upload(field_of("t").name, 9).say(", but: %s", "fsync"),
         "stored \"t\" size 9, but: fsync",
         {"", "t", "9", ""}},
        // A name that looks like a peer, or holds a quote, is only a name.
        {UploadLine("closed")
             .peer(p5)
             .upload(field_of("6.7.8.9:1 \" size 1").name, 9)
             .at(3)
             .say(": idle"),
         "closed 1.2.3.4:5 \"6.7.8.9:1 \\\" size 1\" size 9 at 3: idle",
         {"1.2.3.4", "6.7.8.9:1 \\\" size 1", "9", "3"}},
        {UploadLine("").upload(field_of("t").name, 9).chunk(4096, 10),
         " \"t\" size 9 chunk 4096+10",
         {"", "t", "9", "4096"}},
        // What a client sent that cannot be a size or an offset stays in
        // the text only.
        {UploadLine("").upload(field_of("t").name, -1).chunk(0, 10),
         " \"t\" size -1 chunk 0+10",
         {"", "t", "", ""}},
        {UploadLine("").upload(field_of("t").name, 9).chunk(-4096, 10),
         " \"t\" size 9 chunk -4096+10",
         {"", "t", "9", ""}},
        {UploadLine("removed partial")
             .partial(".partial/1.2.3.4/77/t")
             .say(" of")
             .peer(at("1.2.3.9", 5))
             .say(": more than 16 partials"),
         "removed partial \".partial/1.2.3.4/77/t\" of 1.2.3.9:5: more than 16 partials",
         {"1.2.3.9", "t", "77", ""}},
        {UploadLine("expired partial").partial(".partial/1.2.3.4/77/t\n").say(": 10 bytes"),
         "expired partial \".partial/1.2.3.4/77/t\\x0a\": 10 bytes",
         {"1.2.3.4", "t\\x0a", "77", ""}},
        {UploadLine("expired partial").partial(".partial/77/t").say(": 10 bytes"),
         "expired partial \".partial/77/t\": 10 bytes",
         {"", "t", "77", ""}},
        // Not of the layout: named, not taken apart.
        {UploadLine("expired partial").partial(".partial/a/b/c/d"),
         "expired partial \".partial/a/b/c/d\"",
         {"", "", "", ""}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.line.text(), c.text);
        const UploadFields& got = c.line.fields();
        EXPECT_EQ(got.host, c.want.host) << c.text;
        EXPECT_EQ(got.name, c.want.name) << c.text;
        EXPECT_EQ(got.size, c.want.size) << c.text;
        EXPECT_EQ(got.offset, c.want.offset) << c.text;
    }
}

// The log writes a line of parts as it writes the same words formatted
// whole, and a refusal's machine is its peer.
TEST(UploadLine, IsWrittenAsItsTextWithItsFieldsOnTheJournal) {
    TakenEntries entries;
    CapturedLog journal(false, true, entries.sender());
    CapturedLog plain;
    // Both logs get the same calls, so the plain text and the entries can be checked against each
    // other. The second log cleared JOURNAL_STREAM when it was built, but the first had settled by
    // then that it writes to the journal.
    for (CapturedLog* c : {&journal, &plain}) {
        c->log().error(
            UploadLine("write failed").upload(field_of("t").name, 9).at(8).say(": %s", "EIO"));
        c->log().notice(UploadLine("expired partial").partial(".partial/77/t"));
        notice_from(c->log(), peer(1), "removed partial",
                    UploadLine("removed partial").partial(".partial/77/u"));
        refusal(c->log(), "refused", from(9, 5000), TAKEN,
                UploadLine("").upload(field_of("t").name, 9));
    }
    EXPECT_EQ(plain.text(),
              "receiver: error: write failed \"t\" size 9 at 8: EIO\n"
              "receiver: expired partial \".partial/77/t\"\n"
              "receiver: removed partial \".partial/77/u\"\n"
              "receiver: refused 127.0.0.9:5000 \"t\" size 9: upload taken over by another "
              "client\n");
    // Read before the logs end; the four lines differ in cause, so none is folded.
    ASSERT_EQ(entries.entries.size(), 4u);
    EXPECT_TRUE(entries.has(0, "MESSAGE=error: write failed \"t\" size 9 at 8: EIO"));
    EXPECT_TRUE(entries.has(0, "PRIORITY=3"));
    EXPECT_TRUE(entries.has(0, "UPLOAD_OFFSET=8"));
    EXPECT_TRUE(entries.has(1, "PRIORITY=5"));
    EXPECT_TRUE(entries.has(1, "UPLOAD_SIZE=77"));
    EXPECT_TRUE(entries.has(2, "UPLOAD_NAME=u"));
    EXPECT_TRUE(entries.has(3,
                            "MESSAGE=refused 127.0.0.9:5000 \"t\" size 9: upload taken over by "
                            "another client"));
    // The detail names no peer, so the host comes from the address the refusal was given.
    EXPECT_TRUE(entries.has(3, "UPLOAD_HOST=127.0.0.9"));
    EXPECT_TRUE(entries.has(3, "UPLOAD_SIZE=9"));
}

TEST(IsJournalStream, OnlyWhenTheVariableNamesThisVeryFile) {
    // Both files stay open to the end of the test, so they cannot share an inode; one closed early
    // could have its number used again.
    FILE* mine = std::tmpfile();
    FILE* other = std::tmpfile();
    const std::string here = device_and_inode(fileno(mine));
    // `set` tells an unset variable from an empty one. The malformed values matter as well:
    // trailing text after a matching pair, or a number with no colon, must not pass for this file.
    struct Case {
        bool set;
        std::string value;
        bool want;
    } cases[] = {
        {false, "", false},
        {true, here, true},
        {true, device_and_inode(fileno(other)), false},  // inherited, then redirected
        {true, here + "x", false},
        {true, "12", false},
        {true, "", false},
    };
    for (const auto& c : cases) {
        // Lives for one turn of the loop, so each case starts from the environment the test was
        // run in.
        JournalStreamVariable v(c.set ? c.value.c_str() : nullptr);
        EXPECT_EQ(is_journal_stream(fileno(mine)), c.want) << (c.set ? c.value : "(unset)");
    }
    std::fclose(other);
    std::fclose(mine);
}

}  // namespace
}  // namespace receiver
