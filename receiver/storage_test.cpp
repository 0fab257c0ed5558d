#include "receiver/storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "receiver/test_util.h"

namespace receiver {
namespace {

using testing_util::exists_nofollow;
using testing_util::read_all;
using testing_util::same_bytes;
using testing_util::ScratchDir;
using testing_util::write_all;

TEST(StorageOpen, CreatesTheFolderWithParentsAndItsPartialFolder) {
    ScratchDir tmp;
    Storage s;
    ASSERT_EQ(s.open(tmp.file("a/b/uploads")), "");
    struct stat st;
    ASSERT_EQ(lstat(tmp.file("a/b/uploads/.partial").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The probe that proves the folder writable leaves nothing behind.
    EXPECT_EQ(testing_util::tree(tmp.file("a/b/uploads")), std::vector<std::string>{".partial"});
}

TEST(StorageOpen, NamesTheCauseWhenTheFolderCannotBeUsed) {
    ScratchDir tmp;
    write_all(tmp.file("plain"), "x");
    ASSERT_EQ(mkdir(tmp.file("linked").c_str(), 0700), 0);
    ASSERT_EQ(symlink("/tmp", tmp.file("linked/.partial").c_str()), 0);
    struct Case {
        std::string dir, expect;
    } cases[] = {
        {tmp.file("plain"), "cannot"},
        {tmp.file("plain/sub"), "Not a directory"},
        {tmp.file("linked"), ".partial"},
    };
    for (const auto& c : cases) {
        Storage s;
        std::string error = s.open(c.dir);
        EXPECT_NE(error.find(c.expect), std::string::npos) << c.dir << ": " << error;
    }
}

TEST(StoragePartial, KeyedByNameAndSizeAndSurvivesReopening) {
    ScratchDir tmp;
    Storage s;
    ASSERT_EQ(s.open(tmp.path()), "");
    std::string error;
    int32_t held = -1;
    EXPECT_EQ(s.open_partial("f", 100, false, held, error), -1);
    EXPECT_EQ(error, "") << "a missing partial is not an error";
    int fd = s.open_partial("f", 100, true, held, error);
    ASSERT_GE(fd, 0) << error;
    EXPECT_EQ(held, 0);
    ASSERT_EQ(pwrite(fd, "abc", 3, 0), 3);
    close(fd);
    EXPECT_TRUE(same_bytes(read_all(tmp.file(".partial/100/f")), "abc"));

    fd = s.open_partial("f", 100, false, held, error);
    ASSERT_GE(fd, 0) << error;
    EXPECT_EQ(held, 3);
    close(fd);
    // Same name, another size: another upload.
    fd = s.open_partial("f", 200, true, held, error);
    ASSERT_GE(fd, 0) << error;
    EXPECT_EQ(held, 0);
    close(fd);
}

TEST(StoragePartial, CutsAPartialLongerThanItsSize) {
    ScratchDir tmp;
    Storage s;
    ASSERT_EQ(s.open(tmp.path()), "");
    ASSERT_EQ(mkdir(tmp.file(".partial/4").c_str(), 0700), 0);
    write_all(tmp.file(".partial/4/f"), "123456");
    std::string error;
    int32_t held = -1;
    int fd = s.open_partial("f", 4, false, held, error);
    ASSERT_GE(fd, 0) << error;
    close(fd);
    EXPECT_EQ(held, 4);
    EXPECT_TRUE(same_bytes(read_all(tmp.file(".partial/4/f")), "1234"));
}

TEST(StoragePartial, RefusesLinksAndOddFilesInThePartialFolder) {
    ScratchDir tmp;
    Storage s;
    ASSERT_EQ(s.open(tmp.file("up")), "");
    write_all(tmp.file("outside"), "keep");
    ASSERT_EQ(mkdir(tmp.file("outdir").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(tmp.file("up/.partial/10").c_str(), 0700), 0);
    ASSERT_EQ(symlink(tmp.file("outside").c_str(), tmp.file("up/.partial/10/link").c_str()), 0);
    ASSERT_EQ(mkfifo(tmp.file("up/.partial/10/fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink(tmp.file("outdir").c_str(), tmp.file("up/.partial/20").c_str()), 0);
    struct Case {
        const char* name;
        int32_t size;
    } cases[] = {{"link", 10}, {"fifo", 10}, {"anything", 20}};
    for (const auto& c : cases) {
        for (bool create : {false, true}) {
            std::string error;
            int32_t held = -1;
            EXPECT_EQ(s.open_partial(c.name, c.size, create, held, error), -1) << c.name;
            EXPECT_NE(error, "") << c.name;
        }
    }
    EXPECT_TRUE(same_bytes(read_all(tmp.file("outside")), "keep"));
    EXPECT_EQ(testing_util::tree(tmp.file("outdir")), std::vector<std::string>{});
}

TEST(StorageComplete, RenamesIntoPlaceAndTidiesTheSizeFolder) {
    ScratchDir tmp;
    Storage s;
    ASSERT_EQ(s.open(tmp.path()), "");
    write_all(tmp.file("f"), "old contents");
    std::string error;
    int32_t held = 0;
    int fd = s.open_partial("f", 3, true, held, error);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "new", 3, 0), 3);
    EXPECT_FALSE(s.has_complete("f", 3)) << "the old file has another size";
    EXPECT_EQ(s.complete(fd, "f", 3), "");
    close(fd);
    EXPECT_TRUE(same_bytes(read_all(tmp.file("f")), "new"));
    EXPECT_TRUE(s.has_complete("f", 3));
    EXPECT_FALSE(exists_nofollow(tmp.file(".partial/3")));
}

TEST(StorageComplete, ReplacesALinkRatherThanWritingThroughIt) {
    ScratchDir tmp;
    Storage s;
    ASSERT_EQ(s.open(tmp.file("up")), "");
    write_all(tmp.file("outside"), "abc");
    ASSERT_EQ(symlink(tmp.file("outside").c_str(), tmp.file("up/f").c_str()), 0);
    EXPECT_FALSE(s.has_complete("f", 3)) << "a link is not a stored upload";
    std::string error;
    int32_t held = 0;
    int fd = s.open_partial("f", 3, true, held, error);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "xyz", 3, 0), 3);
    EXPECT_EQ(s.complete(fd, "f", 3), "");
    close(fd);
    EXPECT_TRUE(same_bytes(read_all(tmp.file("outside")), "abc"));
    struct stat st;
    ASSERT_EQ(lstat(tmp.file("up/f").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_TRUE(same_bytes(read_all(tmp.file("up/f")), "xyz"));
}

TEST(StorageComplete, FailsOverAFolderOfTheSameName) {
    ScratchDir tmp;
    Storage s;
    ASSERT_EQ(s.open(tmp.path()), "");
    ASSERT_EQ(mkdir(tmp.file("f").c_str(), 0700), 0);
    write_all(tmp.file("f/inner"), "keep");
    std::string error;
    int32_t held = 0;
    int fd = s.open_partial("f", 1, true, held, error);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "z", 1, 0), 1);
    EXPECT_NE(s.complete(fd, "f", 1), "");
    close(fd);
    EXPECT_TRUE(same_bytes(read_all(tmp.file("f/inner")), "keep"));
    EXPECT_TRUE(same_bytes(read_all(tmp.file(".partial/1/f")), "z")) << "the whole partial is kept";
}

}  // namespace
}  // namespace receiver
