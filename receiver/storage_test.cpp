/*
 * Runs Storage against real scratch folders and then inspects the disk with plain system calls, so
 * a wrong result shows even when a return value looks right. The open() tests make their own
 * Storage, while the later ones share a fixture that opens one on the folder "up" before the test
 * body runs. Links and files planted beside "up" reveal whether anything was reached through a
 * link. An upload goes through open_partial, pwrite and complete in that order, and the test
 * closes the descriptor itself.
 */
#include "receiver/storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "receiver/test_util.h"
#include "tests/support/files.h"

namespace receiver {
namespace {

using support::read_file;
using support::TempDir;
using support::write_file;
using testing_util::exists_nofollow;
using testing_util::tree;

TEST(StorageOpen, CreatesTheFolderWithParentsAndItsPartialFolder) {
    TempDir tmp;
    Storage s;
    ASSERT_EQ(s.open(tmp.file("a/b/uploads")), "");
    struct stat st;
    // lstat does not follow a link, so a link to a folder would fail the check below.
    ASSERT_EQ(lstat(tmp.file("a/b/uploads/.partial").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The probe that proves the folder writable leaves nothing behind.
    EXPECT_EQ(tree(tmp.file("a/b/uploads")), std::vector<std::string>{".partial"});
}

TEST(StorageOpen, NamesTheCauseWhenTheFolderCannotBeUsed) {
    TempDir tmp;
    write_file(tmp.file("plain"), "x");
    ASSERT_EQ(mkdir(tmp.file("linked").c_str(), 0700), 0);
    // Making the partial folder meets EEXIST here, which open() tolerates. The link's target is a
    // real folder, so it is the no-follow flag on the next open that turns it down.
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

// A storage folder "up" inside a scratch folder, so that tests can place
// things outside it.
class StorageTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(s_.open(tmp_.file("up")), ""); }
    std::string up(const std::string& rel) const { return tmp_.file("up/" + rel); }

    // Writes `bytes` as the whole partial of `name` and completes it;
    // returns what complete() says ("" on success).
    std::string store_whole(const char* name, const std::string& bytes) {
        // The size picks the partial's folder, so "new" is written to .partial/3/f before it is
        // renamed.
        int32_t size = static_cast<int32_t>(bytes.size());
        std::string error;
        int32_t held = 0;
        int fd = s_.open_partial(name, size, true, held, error);
        if (fd < 0) return "open_partial: " + error;
        if (pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
            close(fd);
            return "pwrite failed";
        }
        error = s_.complete(fd, name, size);
        close(fd);
        return error;
    }

    TempDir tmp_;
    // Declared after tmp_ and so destroyed first: its folder descriptors are closed before the
    // scratch folder's object goes.
    Storage s_;
};

TEST_F(StorageTest, PartialsAreKeyedByNameAndSizeAndSurviveReopening) {
    std::string error;
    int32_t held = -1;
    // Not even the folder .partial/100 exists yet. Without `create` that ENOENT gives -1 and an
    // empty error, which is how a caller tells "nothing held" from a failure.
    EXPECT_EQ(s_.open_partial("f", 100, false, held, error), -1);
    EXPECT_EQ(error, "") << "a missing partial is not an error";
    int fd = s_.open_partial("f", 100, true, held, error);
    ASSERT_GE(fd, 0) << error;
    EXPECT_EQ(held, 0);
    ASSERT_EQ(pwrite(fd, "abc", 3, 0), 3);
    close(fd);
    EXPECT_EQ(read_file(up(".partial/100/f")), "abc");

    // The length comes from fstat on the file, not from anything Storage remembers, so the three
    // bytes written above are reported as held.
    fd = s_.open_partial("f", 100, false, held, error);
    ASSERT_GE(fd, 0) << error;
    EXPECT_EQ(held, 3);
    close(fd);
    // Same name, another size: another upload.
    fd = s_.open_partial("f", 200, true, held, error);
    ASSERT_GE(fd, 0) << error;
    EXPECT_EQ(held, 0);
    close(fd);
}

TEST_F(StorageTest, APartialLongerThanItsSizeIsCut) {
    ASSERT_EQ(mkdir(up(".partial/4").c_str(), 0700), 0);
    write_file(up(".partial/4/f"), "123456");
    std::string error;
    int32_t held = -1;
    // The length is read before the cut: 6 is above 4, so the file is truncated and `held` becomes
    // the size asked for, not the 6 that was read.
    int fd = s_.open_partial("f", 4, false, held, error);
    ASSERT_GE(fd, 0) << error;
    close(fd);
    EXPECT_EQ(held, 4);
    EXPECT_EQ(read_file(up(".partial/4/f")), "1234");
}

TEST_F(StorageTest, LinksAndOddFilesInThePartialFolderAreRefused) {
    write_file(tmp_.file("outside"), "keep");
    ASSERT_EQ(mkdir(tmp_.file("outdir").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(up(".partial/10").c_str(), 0700), 0);
    ASSERT_EQ(symlink(tmp_.file("outside").c_str(), up(".partial/10/link").c_str()), 0);
    ASSERT_EQ(mkfifo(up(".partial/10/fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink(tmp_.file("outdir").c_str(), up(".partial/20").c_str()), 0);
    // Each case is stopped at a different step: "link" when the file is opened without following
    // links, "fifo" by the regular-file check after a non-blocking open, and "anything" when its
    // size folder turns out to be a link.
    struct Case {
        const char* name;
        int32_t size;
    } cases[] = {{"link", 10}, {"fifo", 10}, {"anything", 20}};
    for (const auto& c : cases) {
        // With `create` set, the existing entries must still be refused, and without it the error
        // must not be mistaken for a missing partial.
        for (bool create : {false, true}) {
            std::string error;
            int32_t held = -1;
            EXPECT_EQ(s_.open_partial(c.name, c.size, create, held, error), -1) << c.name;
            EXPECT_NE(error, "") << c.name;
        }
    }
    EXPECT_EQ(read_file(tmp_.file("outside")), "keep");
    // An entry here would mean that "anything" was created through the linked size folder.
    EXPECT_EQ(tree(tmp_.file("outdir")), std::vector<std::string>{});
}

TEST_F(StorageTest, CompletingRenamesIntoPlaceAndTidiesTheSizeFolder) {
    write_file(up("f"), "old contents");
    EXPECT_FALSE(s_.has_complete("f", 3)) << "the old file has another size";
    EXPECT_EQ(store_whole("f", "new"), "");
    EXPECT_EQ(read_file(up("f")), "new");
    EXPECT_TRUE(s_.has_complete("f", 3));
    // The size folder can be removed because its one partial has just been renamed away.
    EXPECT_FALSE(exists_nofollow(up(".partial/3")));
}

TEST_F(StorageTest, CompletingReplacesALinkRatherThanWritingThroughIt) {
    // Three bytes, the size asked about below, so has_complete can say no only because it looks at
    // the link itself.
    write_file(tmp_.file("outside"), "abc");
    ASSERT_EQ(symlink(tmp_.file("outside").c_str(), up("f").c_str()), 0);
    EXPECT_FALSE(s_.has_complete("f", 3)) << "a link is not a stored upload";
    EXPECT_EQ(store_whole("f", "xyz"), "");
    EXPECT_EQ(read_file(tmp_.file("outside")), "abc");
    struct stat st;
    ASSERT_EQ(lstat(up("f").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_file(up("f")), "xyz");
}

TEST_F(StorageTest, CompletingFailsOverAFolderOfTheSameName) {
    ASSERT_EQ(mkdir(up("f").c_str(), 0700), 0);
    write_file(up("f/inner"), "keep");
    // A file cannot be renamed over a folder, so complete() returns its error before it reaches
    // the removal of the size folder.
    EXPECT_NE(store_whole("f", "z"), "");
    EXPECT_EQ(read_file(up("f/inner")), "keep");
    EXPECT_EQ(read_file(up(".partial/1/f")), "z") << "the whole partial is kept";
}

}  // namespace
}  // namespace receiver
