/*
 * Pins the byte image of the two records and the comparison of their name fields. The layout tests
 * fill a record through its members, then read it back as raw bytes or as the other record, so a
 * moved field or a changed byte order shows. The name tests cover text ended by a NUL and fields
 * without one.
 */
#include "protocol/messages.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(Messages, RequestImageHasFieldsAtTheirWireOffsets) {
    DataMessage m;
    // The declaration leaves m uninitialised; the zeros checked from byte 260 on come from here.
    std::memset(&m, 0, sizeof m);
    std::strcpy(m.fileName, "test.avi");
    m.fileSize = 10240;
    const auto* b = reinterpret_cast<const unsigned char*>(&m);
    EXPECT_EQ(0, std::memcmp(b, "test.avi\0", 9));
    // 10240 = 0x2800, little-endian.
    const unsigned char size[4] = {0x00, 0x28, 0x00, 0x00};
    EXPECT_EQ(0, std::memcmp(b + 256, size, 4));
    for (int i = 260; i < DATA_MESSAGE_SIZE; ++i) ASSERT_EQ(0, b[i]) << "byte " << i;
}

TEST(Messages, ChunkLengthSitsAtTheEnd) {
    DataMessage m{};
    // Four different bytes make their order visible: the lowest, 0x04, must come first.
    m.offset = 0x01020304;
    m.dataLen = 4096;
    const auto* b = reinterpret_cast<const unsigned char*>(&m);
    const unsigned char off[4] = {0x04, 0x03, 0x02, 0x01};
    const unsigned char len[4] = {0x00, 0x10, 0x00, 0x00};
    EXPECT_EQ(0, std::memcmp(b + 260, off, 4));
    EXPECT_EQ(0, std::memcmp(b + 4360, len, 4));
}

TEST(Messages, AckIsTheFrontOfADataMessage) {
    DataMessage d{};
    std::strcpy(d.fileName, "a.bin");
    d.fileSize = -7;
    d.offset = 123456;
    AckMessage a;
    std::memcpy(&a, &d, sizeof a);
    EXPECT_STREQ("a.bin", a.fileName);
    EXPECT_EQ(-7, a.fileSize);
    EXPECT_EQ(123456, a.offset);
}

TEST(Messages, NamesCompareUpToTheFirstNul) {
    struct Case {
        const char* a;
        size_t a_len;
        const char* b;
        size_t b_len;
        bool equal;
        const char* note;
    } cases[] = {
        {"test.avi", 9, "test.avi", 9, true, "same name"},
        {"test.avi\0xyz", 13, "test.avi\0abc", 13, true, "bytes after the NUL do not count"},
        {"test.avi", 9, "test.av", 8, false, "prefix is not equal"},
        {"test.avi", 9, "Test.avi", 9, false, "case matters"},
        {"", 1, "", 1, true, "both empty"},
        {"", 1, "x", 2, false, "empty against a name"},
    };
    for (const auto& c : cases) {
        char a[NAME_SIZE] = {}, b[NAME_SIZE] = {};
        // The lengths count the closing NUL, and 13 is 8 + 1 + 3 + 1: strcpy would stop at the
        // inner NUL and lose the differing tails.
        std::memcpy(a, c.a, c.a_len);
        std::memcpy(b, c.b, c.b_len);
        EXPECT_EQ(c.equal, names_equal(a, b)) << c.note;
        EXPECT_EQ(c.equal, names_equal(b, a)) << c.note << " (swapped)";
    }
}

TEST(Messages, NamesWithoutNulCompareAllTheirBytes) {
    char a[NAME_SIZE], b[NAME_SIZE];
    std::memset(a, 'x', sizeof a);
    std::memset(b, 'x', sizeof b);
    EXPECT_TRUE(names_equal(a, b));
    // Index 255 is the last one compared; a loop ending one byte early would still report
    // equality.
    b[NAME_SIZE - 1] = 'y';
    EXPECT_FALSE(names_equal(a, b));
}

}  // namespace
