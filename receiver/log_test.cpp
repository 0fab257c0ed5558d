/*
 * Checks the text the log produces, byte for byte, and how it tells the journal's stream from
 * other descriptors. The Log tests write through a CapturedLog, which points a Log at a temporary
 * file and reads the file back. JournalStreamVariable controls the environment the Log sees when
 * it is built, so the results do not depend on how the tests were started. The variable belongs to
 * the whole process, so tests that set it must not overlap in one process.
 */
#include "receiver/log.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex>
#include <sstream>
#include <string>

#include "receiver/test_util.h"

namespace receiver {
namespace {

// The field starts as all zeros, so a shorter name is ended by a NUL; one of NAME_SIZE bytes or
// more fills it and leaves none.
std::string escaped(const std::string& name) {
    char field[NAME_SIZE] = {};
    std::memcpy(field, name.data(), name.size() < NAME_SIZE ? name.size() : NAME_SIZE);
    return escape_name(field);
}

TEST(EscapeName, KeepsPrintableAsciiAndHexesTheRest) {
    struct Case {
        std::string name, want;
    } cases[] = {
        {"test.avi", "\"test.avi\""},
        {"a b", "\"a b\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a\\b", "\"a\\\\b\""},
        {"line\nfeed", "\"line\\x0afeed\""},
        {"\x1b[2J", "\"\\x1b[2J\""},
        {"\xc7\xd1", "\"\\xc7\\xd1\""},
        {"", "\"\""},
    };
    for (const auto& c : cases) EXPECT_EQ(escaped(c.name), c.want) << c.want;
}

// With no NUL in the field, only the NAME_SIZE bound ends the read, and all of its bytes must
// still come out.
TEST(EscapeName, StopsAtTheEndOfAnUnterminatedField) {
    char field[NAME_SIZE];
    std::memset(field, 'x', NAME_SIZE);
    EXPECT_EQ(escape_name(field), "\"" + std::string(NAME_SIZE, 'x') + "\"");
}

// Sets JOURNAL_STREAM (or, given null, clears it) for one scope.
class JournalStreamVariable {
public:
    explicit JournalStreamVariable(const char* value) {
        // The value is copied, as the pointer from getenv may not outlast the setenv below.
        if (const char* old = std::getenv("JOURNAL_STREAM")) old_ = old, had_ = true;
        if (value != nullptr)
            setenv("JOURNAL_STREAM", value, 1);
        else
            unsetenv("JOURNAL_STREAM");
    }
    ~JournalStreamVariable() {
        if (had_)
            setenv("JOURNAL_STREAM", old_.c_str(), 1);
        else
            unsetenv("JOURNAL_STREAM");
    }

private:
    std::string old_;
    // Tells a variable that was set but empty from one that was not set, so that each is restored
    // as it was.
    bool had_ = false;
};

// "DEV:INO" of the file open as `fd`, as systemd would name it.
std::string device_and_inode(int fd) {
    struct stat st;
    EXPECT_EQ(fstat(fd, &st), 0);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// A Log writing into a temporary file, read back whole. Off the journal,
// text() checks each line's time stamp and hands the lines back without it.
class CapturedLog {
public:
    // With journal true the variable names the temporary file itself, so the Log takes that file
    // for the journal. Otherwise the variable is cleared, even if the test run inherited one.
    explicit CapturedLog(bool quiet = false, bool journal = false)
        : file_(std::tmpfile()),
          variable_(journal ? device_and_inode(fileno(file_)).c_str() : nullptr),
          log_(fileno(file_), quiet) {}
    ~CapturedLog() { std::fclose(file_); }
    Log& log() { return log_; }
    std::string raw() { return testing_util::written_to(fileno(file_)); }
    std::string text() {
        if (log_.journal()) return raw();
        static const std::regex stamp(
            "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z ");
        std::istringstream in(raw());
        std::string line, out;
        while (std::getline(in, line)) {
            std::smatch m;
            EXPECT_TRUE(std::regex_search(line, m, stamp, std::regex_constants::match_continuous))
                << line;
            // A line without a stamp fails the check above and is kept whole, so the comparison
            // that follows shows it as written.
            out += line.substr(m.empty() ? 0 : m.length(0)) + "\n";
        }
        return out;
    }

private:
    // The order of these members matters: the variable is made from the open file, and the Log
    // reads the variable in its constructor.
    FILE* file_;
    JournalStreamVariable variable_;
    Log log_;
};

sockaddr_in peer(uint16_t port) { return testing_util::loopback_peer(port); }

TEST(Log, RepeatedRefusalsCollapseIntoOneCount) {
    // Each reason is one static array, so every refusal that uses it passes the same address,
    // which is what the log compares.
    static const char reason[] = "upload taken over by another client";
    static const char other[] = "empty name";
    CapturedLog c;
    // The first of the 20 is logged and the other 19 are counted.
    for (int i = 0; i < 20; ++i) c.log().refusal("refused", peer(5000), reason, " \"x\"");
    // Another port is another peer: this first brings out the count of 19, then its own line.
    c.log().refusal("refused", peer(5001), reason, " \"x\"");
    c.log().refusal("refused", peer(5001), other, "");
    // Nothing is held by now, as the last two refusals differed from the ones before them, so this
    // adds no line.
    c.log().flush_repeats();
    EXPECT_EQ(c.text(),
              "receiver: refused 127.0.0.1:5000 \"x\": upload taken over by another client\n"
              "receiver: refused 127.0.0.1:5000: upload taken over by another client"
              " (19 more times)\n"
              "receiver: refused 127.0.0.1:5001 \"x\": upload taken over by another client\n"
              "receiver: refused 127.0.0.1:5001: empty name\n");
}

TEST(Log, QuietKeepsOnlyWhatMustAlwaysShow) {
    CapturedLog c(true);
    c.log().event("begun %d", 1);
    // Refusals are warnings, so quiet drops this one just as it drops the event.
    c.log().refusal("refused", peer(1), "why", "");
    c.log().always("listening on %s", "127.0.0.1:9000");
    EXPECT_EQ(c.text(), "receiver: listening on 127.0.0.1:9000\n");
}

TEST(Log, StampsLinesWithTheUtcTimeToTheMillisecond) {
    // The stamp reads CLOCK_REALTIME; time() may read a coarser clock that
    // lags it across a second's edge.
    CapturedLog c;
    timespec before{}, after{};
    clock_gettime(CLOCK_REALTIME, &before);
    c.log().event("begun %d", 1);
    clock_gettime(CLOCK_REALTIME, &after);
    EXPECT_EQ(c.text(), "receiver: begun 1\n");
    tm t{};
    const char* rest = strptime(c.raw().c_str(), "%Y-%m-%dT%H:%M:%S", &t);
    ASSERT_NE(rest, nullptr) << c.raw();
    int ms = 0;
    // The width of 3 reads the milliseconds as a decimal number: ".042Z" gives 42.
    ASSERT_EQ(std::sscanf(rest, ".%3dZ", &ms), 1) << c.raw();
    // timegm takes the fields as UTC; mktime would shift them by the local time zone.
    const int64_t stamped = static_cast<int64_t>(timegm(&t)) * 1000 + ms;
    // Cuts to whole milliseconds as the stamp does. Against the uncut time before, a stamp from
    // the same millisecond could seem too early.
    const auto ms_of = [](const timespec& ts) {
        return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    };
    EXPECT_GE(stamped, ms_of(before)) << c.raw();
    EXPECT_LE(stamped, ms_of(after)) << c.raw();
}

TEST(Log, OnTheJournalLinesCarryTheirPriorityAndNoTime) {
    CapturedLog c(false, true);
    ASSERT_TRUE(c.log().journal());
    c.log().always("listening on %s", "127.0.0.1:9000");
    c.log().event("begun %d", 1);
    c.log().refusal("refused", peer(5000), "empty name", "");
    c.log().error("cannot bind: %s", "in use");
    // Unlike error(), always() starts as a notice; the text's first word turns "<5>" into "<3>"
    // here and into "<4>" on the next line.
    c.log().always("error: write failed");
    c.log().always("warning: the receive buffer is capped");
    EXPECT_EQ(c.raw(),
              "<5>listening on 127.0.0.1:9000\n"
              "<6>begun 1\n"
              "<4>refused 127.0.0.1:5000: empty name\n"
              "<3>error: cannot bind: in use\n"
              "<3>error: write failed\n"
              "<4>warning: the receive buffer is capped\n");
}

TEST(IsJournalStream, OnlyWhenTheVariableNamesThisVeryFile) {
    FILE* mine = std::tmpfile();
    // Both files stay open until the end, so their inodes differ.
    FILE* other = std::tmpfile();
    const std::string here = device_and_inode(fileno(mine));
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
    // Of the values that are not a plain pair, the one with "x" gives three conversions, "12"
    // gives one and the empty string none; only two will do.
    for (const auto& c : cases) {
        JournalStreamVariable v(c.set ? c.value.c_str() : nullptr);
        EXPECT_EQ(is_journal_stream(fileno(mine)), c.want) << (c.set ? c.value : "(unset)");
    }
    std::fclose(other);
    std::fclose(mine);
}

}  // namespace
}  // namespace receiver
