/*
 * Checks the room arithmetic on fixed figures, and the reading of a real file system through the
 * root folder.
 */
#include "receiver/disk/space.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>

namespace receiver {
namespace {

TEST(Fits, NeedPlusReserveMustStayWithinFree) {
    // The first two rows sit on the edge: 900 + 100 = 1000 fits, 901 + 100 = 1001 does not. In the
    // last, about 2^41 + 2^50 stays far below 2^63.
    struct Case {
        int64_t free, needed, reserve;
        bool want;
        const char* note;
    } cases[] = {
        {1000, 900, 100, true, "exactly the reserve left"},
        {1000, 901, 100, false, "one byte into the reserve"},
        {1000, 0, 5000, true, "nothing more needed: a whole partial"},
        {0, 1, 0, false, "a full disk"},
        {-1, INT32_MAX, 0, true, "unknown free space refuses nothing"},
        {INT64_MAX, INT64_C(1000) * INT32_MAX, INT64_C(1) << 50, true, "large figures"},
    };
    for (const auto& c : cases) EXPECT_EQ(fits(c.free, c.needed, c.reserve), c.want) << c.note;
}

TEST(FreeRoom, TellsTheFileSystemOfADescriptorOrMinusOne) {
    int fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_GE(free_room(fd).bytes, 0);
    // The root's file system may count no inodes (btrfs): -1 then.
    EXPECT_GE(free_room(fd).inodes, -1);
    close(fd);
    // fstatvfs() fails on -1, so both figures keep the defaults of Room.
    EXPECT_EQ(free_room(-1).bytes, -1);
    EXPECT_EQ(free_room(-1).inodes, -1);
}

}  // namespace
}  // namespace receiver
