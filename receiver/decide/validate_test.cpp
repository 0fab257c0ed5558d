/*
 * Checks the two validators of an incoming DataMessage against tables of inputs, each paired with
 * the exact Refusal it must give, Refusal::None meaning accepted. The name tests call check_name
 * on the raw field; the message tests call check_message, which judges the name as well as size,
 * offset and length. Every message starts zeroed, so whatever a test leaves unset is 0.
 */
#include "receiver/decide/validate.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/hostile_names.h"
#include "tests/support/records.h"

namespace receiver {
namespace {

void set_name(DataMessage& m, const std::string& name) { support::set_name(m.fileName, name); }

// Ties the fault that a shared hostile name is labelled with to the refusal expected here. A fault
// with no case falls through to None, so its name would be expected to pass and the test fails
// once check_name refuses it.
Refusal refusal_for(support::NameFault f) {
    switch (f) {
    case support::NameFault::empty: return Refusal::NameEmpty;
    case support::NameFault::dots: return Refusal::NameDots;
    case support::NameFault::separator: return Refusal::NameSeparator;
    case support::NameFault::control: return Refusal::NameControl;
    case support::NameFault::reserved: return Refusal::NameReserved;
    case support::NameFault::unterminated: return Refusal::NameUnterminated;
    }
    return Refusal::None;
}

struct NameCase {
    const char* note;
    std::string name;  // written into a zeroed field (cut at 256 bytes)
    Refusal want;
};

TEST(CheckName, AcceptsPlainNamesAndRefusesEverythingElse) {
    const NameCase accepted[] = {
        {"the client's default", "test.avi", Refusal::None},
        {"one byte", "a", Refusal::None},
        {"hidden file", ".profile", Refusal::None},
        {"dots inside", "a..b", Refusal::None},
        {"three dots", "...", Refusal::None},
        {"blank inside", "my file.avi", Refusal::None},
        {"code page 949 bytes", "\xc7\xd1\xb1\xdb.avi", Refusal::None},
        {"255 bytes, NUL in the last byte", std::string(255, 'n'), Refusal::None},
    };
    std::vector<NameCase> cases(std::begin(accepted), std::end(accepted));
    for (const support::HostileName& h : support::hostile_names())
        cases.push_back({h.note, h.name, refusal_for(h.fault)});
    for (const auto& c : cases) {
        // Fresh for each case, so that no bytes of a longer name before it remain behind a shorter
        // one.
        DataMessage m{};
        set_name(m, c.name);
        EXPECT_EQ(check_name(m.fileName), c.want) << c.note;
    }
}

TEST(CheckName, LooksOnlyUpToTheFirstNul) {
    DataMessage m{};
    // The name fills bytes 0 and 1 and its NUL byte 2, so the leftovers start at 3. They hold a
    // separator and a control byte, either of which would be refused if the scan ran on.
    set_name(m, "ok");
    // Bytes after the NUL are the client's leftovers and do not count.
    std::memcpy(m.fileName + 3, "../\n", 4);
    EXPECT_EQ(check_name(m.fileName), Refusal::None);
}

struct MessageCase {
    const char* note;
    int32_t size, offset, len;
    Refusal want;
};

TEST(CheckMessage, RangeChecksEveryNumber) {
    const int64_t max_size = 1 << 20;
    // Rows sit on both sides of a limit: 8192 + 2048 ends exactly at 10240 and passes, 8192 + 2049
    // is refused. The negative offset ends at -4096 + 4096 = 0, within the file, so only a check
    // of its sign catches it.
    const MessageCase cases[] = {
        {"request", 10240, 0, 0, Refusal::None},
        {"request for an empty file", 0, 0, 0, Refusal::None},
        {"first chunk", 10240, 0, 4096, Refusal::None},
        {"one-byte last chunk", 4097, 4096, 1, Refusal::None},
        {"chunk ending at the size", 10240, 8192, 2048, Refusal::None},
        {"largest size served", 1 << 20, 0, 0, Refusal::None},
        {"negative size", -1, 0, 0, Refusal::NegativeSize},
        {"size above the limit", (1 << 20) + 1, 0, 0, Refusal::TooLarge},
        {"negative offset", 10240, -4096, 4096, Refusal::NegativeOffset},
        {"request with offset", 10240, 4096, 0, Refusal::RequestOffset},
        {"negative length", 10240, 0, -1, Refusal::BadLength},
        {"length above a chunk", 10240, 0, 4097, Refusal::BadLength},
        {"chunk one byte past the end", 10240, 8192, 2049, Refusal::PastEnd},
        {"chunk of an empty file", 0, 0, 1, Refusal::PastEnd},
        {"offset past the end", 10240, 10240, 1, Refusal::PastEnd},
    };
    for (const auto& c : cases) {
        DataMessage m{};
        // A good name, so that a refusal can only come from the numbers.
        set_name(m, "test.avi");
        m.fileSize = c.size;
        m.offset = c.offset;
        m.dataLen = c.len;
        EXPECT_EQ(check_message(m, max_size), c.want) << c.note;
    }
}

TEST(CheckMessage, OffsetPlusLengthDoesNotWrap) {
    DataMessage m{};
    set_name(m, "big");
    m.fileSize = INT32_MAX;
    m.offset = INT32_MAX - 100;
    // The chunk would end at INT32_MAX + 3996, which a 32-bit sum cannot hold; wrapped to a
    // negative, it would look like an end within the file.
    m.dataLen = 4096;
    EXPECT_EQ(check_message(m, INT32_MAX), Refusal::PastEnd);
    // Now the end is exactly INT32_MAX, the file's size, which is still allowed.
    m.dataLen = 100;
    EXPECT_EQ(check_message(m, INT32_MAX), Refusal::None);
}

TEST(CheckMessage, ABadNameIsRefusedWhateverTheNumbers) {
    DataMessage m{};
    set_name(m, "../x");
    // With offset and length 0 this is a valid request for 10 bytes, which leaves the name as the
    // only ground for refusal.
    m.fileSize = 10;
    EXPECT_EQ(check_message(m, INT32_MAX), Refusal::NameSeparator);
}

}  // namespace
}  // namespace receiver
