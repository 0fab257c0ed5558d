/*
 * Checks listings against real temporary folders, and the time text against fixed moments. The
 * first test keeps several listings on one descriptor and reads them in a set order, so that a
 * shared reading position would show as missing names.
 */
#include "receiver/disk/folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "net/unique_fd.h"
#include "tests/support/files.h"

namespace receiver {
namespace {

using support::TempDir;
using support::write_file;

// What a listing yields from here to its end, sorted.
std::vector<std::string> rest_of(Listing& l) {
    // Each name is copied at once, since the next call may overwrite what the pointer leads to.
    std::vector<std::string> names;
    for (const char* name; (name = l.next()) != nullptr;) names.emplace_back(name);
    std::sort(names.begin(), names.end());
    return names;
}

TEST(FolderListing, EveryListingOfOneDescriptorSeesTheWholeFolder) {
    TempDir tmp;
    for (const char* name : {"a", "b", "c"}) write_file(tmp.file(name), "x");
    ASSERT_EQ(mkdir(tmp.file("sub").c_str(), 0700), 0);
    net::UniqueFd fd(open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0);
    const std::vector<std::string> all = {"a", "b", "c", "sub"};

    Listing outer(fd.get());
    ASSERT_TRUE(outer.ok());
    // Leaves the outer listing part way through, with one entry taken, before the inner one
    // starts.
    ASSERT_NE(outer.next(), nullptr);
    {
        // Nested in another listing of the same folder, as a walk that
        // comes back to a folder does: its own reading position.
        Listing inner(fd.get());
        EXPECT_EQ(rest_of(inner), all) << "no dot entries, nothing skipped";
    }
    // Of four entries one was taken above, so three remain. Which ones depends on the file
    // system's order, hence only their number is compared.
    EXPECT_EQ(rest_of(outer).size(), all.size() - 1) << "the outer one carries on";
    Listing again(fd.get());
    EXPECT_EQ(rest_of(again), all) << "a listing after one that reached the end";
    EXPECT_EQ(again.next(), nullptr);
}

TEST(FolderListing, WhatIsNoFolderListsNothing) {
    TempDir tmp;
    write_file(tmp.file("plain"), "x");
    net::UniqueFd file(open(tmp.file("plain").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(file.get(), 0);
    // Opening "." relative to a plain file or to -1 fails, so in both cases the stream is null.
    for (int fd : {file.get(), -1}) {
        Listing l(fd);
        EXPECT_FALSE(l.ok()) << fd;
        EXPECT_EQ(l.next(), nullptr) << fd;
    }
}

TEST(FolderTime, UtcToTheSecond) {
    const struct {
        time_t t;
        const char* text;
    } cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {1797982801, "2026-12-22T23:40:01Z"},
        {1835438400, "2028-02-29T12:00:00Z"},  // a leap day
        {-1, "1969-12-31T23:59:59Z"},          // a file dated before 1970
    };
    for (const auto& c : cases) EXPECT_EQ(utc_text(c.t), c.text) << c.t;
}

}  // namespace
}  // namespace receiver
