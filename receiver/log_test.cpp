#include "receiver/log.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "receiver/test_util.h"

namespace receiver {
namespace {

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

TEST(EscapeName, StopsAtTheEndOfAnUnterminatedField) {
    char field[NAME_SIZE];
    std::memset(field, 'x', NAME_SIZE);
    EXPECT_EQ(escape_name(field), "\"" + std::string(NAME_SIZE, 'x') + "\"");
}

// A Log writing into a temporary file, read back whole.
class CapturedLog {
public:
    explicit CapturedLog(bool quiet = false) : file_(std::tmpfile()), log_(fileno(file_), quiet) {}
    ~CapturedLog() { std::fclose(file_); }
    Log& log() { return log_; }
    std::string text() { return testing_util::written_to(fileno(file_)); }

private:
    FILE* file_;
    Log log_;
};

sockaddr_in peer(uint16_t port) { return testing_util::loopback_peer(port); }

TEST(Log, RepeatedRefusalsCollapseIntoOneCount) {
    static const char reason[] = "upload taken over by another client";
    static const char other[] = "empty name";
    CapturedLog c;
    for (int i = 0; i < 20; ++i) c.log().refusal("refused", peer(5000), reason, " \"x\"");
    c.log().refusal("refused", peer(5001), reason, " \"x\"");
    c.log().refusal("refused", peer(5001), other, "");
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
    c.log().refusal("refused", peer(1), "why", "");
    c.log().always("listening on %s", "127.0.0.1:9000");
    EXPECT_EQ(c.text(), "receiver: listening on 127.0.0.1:9000\n");
}

}  // namespace
}  // namespace receiver
