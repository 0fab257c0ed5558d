/*
 * Feeds hand-built messages to check_name and check_message and compares the exact Refusal, not
 * just whether one came back. Tables hold the ordinary cases, each row starting from a zeroed
 * message so that nothing carries over from the row before. Separate tests cover bytes behind the
 * terminator, sums near the 32-bit limit and a bad name beside good numbers.
 */
#include "receiver/validate.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

namespace receiver {
namespace {

void set_name(DataMessage& m, const std::string& name) {
    std::memset(m.fileName, 0, NAME_SIZE);
    // A name of NAME_SIZE bytes or more fills the field and leaves no NUL, which is how the
    // unterminated case is made; a shorter one keeps the zeros behind it.
    std::memcpy(m.fileName, name.data(), name.size() < NAME_SIZE ? name.size() : NAME_SIZE);
}

struct NameCase {
    const char* note;
    std::string name;  // written into a zeroed field (cut at 256 bytes)
    Refusal want;
};

TEST(CheckName, AcceptsPlainNamesAndRefusesEverythingElse) {
    // The rows also fix which refusal applies: "../x" counts as a separator, while NameDots is for
    // "." and ".." alone, so "..." passes. The code page 949 bytes have their top bit set and must
    // not be taken for control characters, even where char is signed.
    const NameCase cases[] = {
        {"the client's default", "test.avi", Refusal::None},
        {"one byte", "a", Refusal::None},
        {"hidden file", ".profile", Refusal::None},
        {"dots inside", "a..b", Refusal::None},
        {"three dots", "...", Refusal::None},
        {"blank inside", "my file.avi", Refusal::None},
        {"code page 949 bytes", "\xc7\xd1\xb1\xdb.avi", Refusal::None},
        {"255 bytes, NUL in the last byte", std::string(255, 'n'), Refusal::None},
        {"256 bytes, no NUL", std::string(256, 'n'), Refusal::NameUnterminated},
        {"empty", "", Refusal::NameEmpty},
        {"dot", ".", Refusal::NameDots},
        {"dot dot", "..", Refusal::NameDots},
        {"parent traversal", "../x", Refusal::NameSeparator},
        {"absolute path", "/tmp/x", Refusal::NameSeparator},
        {"sub folder", "a/b", Refusal::NameSeparator},
        {"trailing slash", "a/", Refusal::NameSeparator},
        {"backslash", "a\\b", Refusal::NameSeparator},
        {"windows traversal", "..\\x", Refusal::NameSeparator},
        {"newline", "a\nb", Refusal::NameControl},
        {"escape", "\x1b[31m", Refusal::NameControl},
        {"tab", "a\tb", Refusal::NameControl},
        {"delete", "a\x7f", Refusal::NameControl},
        {"the partial folder", ".partial", Refusal::NameReserved},
    };
    for (const auto& c : cases) {
        DataMessage m{};
        set_name(m, c.name);
        EXPECT_EQ(check_name(m.fileName), c.want) << c.note;
    }
}

TEST(CheckName, LooksOnlyUpToTheFirstNul) {
    DataMessage m{};
    set_name(m, "ok");
    // Bytes after the NUL are the client's leftovers and do not count.
    std::memcpy(m.fileName + 3, "../\n", 4);
    // The field reads "ok", NUL, "../" and a newline. Looking past the NUL would find a separator
    // and a control character.
    EXPECT_EQ(check_name(m.fileName), Refusal::None);
}

struct MessageCase {
    const char* note;
    // A `len` of 0 makes the row a request, which must have offset 0; a positive one makes it a
    // chunk.
    int32_t size, offset, len;
    Refusal want;
};

TEST(CheckMessage, RangeChecksEveryNumber) {
    // The limit is inclusive: 1048576 is accepted and 1048577 is TooLarge. For chunks the end is
    // what counts: 8192 + 2048 is exactly 10240 and passes, one byte more is PastEnd.
    const int64_t max_size = 1 << 20;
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
        // A good name in each row leaves the numbers as the only ground for refusal.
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
    // The end would be 3996 above INT32_MAX, which a 32-bit sum could turn negative and so let
    // through. With a length of 100 the chunk ends exactly at the size and is accepted.
    m.offset = INT32_MAX - 100;
    m.dataLen = 4096;
    EXPECT_EQ(check_message(m, INT32_MAX), Refusal::PastEnd);
    m.dataLen = 100;
    EXPECT_EQ(check_message(m, INT32_MAX), Refusal::None);
}

TEST(CheckMessage, ABadNameIsRefusedWhateverTheNumbers) {
    DataMessage m{};
    set_name(m, "../x");
    // Offset and length stay zero, so the numbers form a valid request and the refusal can come
    // only from the name.
    m.fileSize = 10;
    EXPECT_EQ(check_message(m, INT32_MAX), Refusal::NameSeparator);
}

}  // namespace
}  // namespace receiver
