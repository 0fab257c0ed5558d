#include "receiver/disk/expiry.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/files.h"

namespace receiver {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using support::TempDir;
using support::tree;
using support::write_file;

constexpr int64_t DAY = 86400;
constexpr int64_t NOW = 1800000000;  // 2027-01-15T08:00:00Z, a fixed "now" for the walk

bool nothing_held(const struct stat&) { return false; }

// A partial folder in a scratch place, a log in a temporary file, and files
// planted with chosen modification times.
class ExpiryTest : public ::testing::Test {
protected:
    void SetUp() override {
        log_file_ = std::tmpfile();
        log_ = std::make_unique<Log>(fileno(log_file_), false);
        root_ = tmp_.file(".partial");
        ASSERT_EQ(mkdir(root_.c_str(), 0700), 0);
        fd_ = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override {
        close(fd_);
        log_.reset();
        std::fclose(log_file_);
    }
    // Plants `rel` (folders made as needed) last written `age_s` before `now`.
    void plant(const std::string& rel, int64_t age_s, int64_t now = NOW) {
        std::string path = root_ + "/" + rel;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        write_file(path, "bytes");
        timespec times[2] = {{static_cast<time_t>(now - age_s), 0},
                             {static_cast<time_t>(now - age_s), 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    }
    int expire(int64_t max_age_s, const HeldFile& held = nothing_held) {
        return expire_partials(fd_, ".partial", NOW, max_age_s, held, *log_);
    }
    std::string log_text() { return support::written_to(fileno(log_file_)); }

    TempDir tmp_;
    std::string root_;
    int fd_ = -1;
    FILE* log_file_ = nullptr;
    std::unique_ptr<Log> log_;
};

TEST_F(ExpiryTest, RemovesWhatIsOlderThanTheAgeInAnyLayoutAndTheFoldersItEmptied) {
    plant("4096/fresh", 7 * DAY - 60);
    plant("4096/exactly", 7 * DAY);
    plant("4096/stale", 7 * DAY + 60);
    plant("9/gone", 30 * DAY);                 // its folder goes with it
    plant("10.0.0.7/5000/test.avi", 8 * DAY);  // a deeper layout
    plant("10.0.0.8/5000/test.avi", 1 * DAY);
    plant("future", -DAY);                                  // a clock set back: kept
    ASSERT_EQ(mkdir((root_ + "/empty").c_str(), 0700), 0);  // not emptied by expiry: kept
    EXPECT_EQ(expire(7 * DAY), 3);
    EXPECT_EQ(tree(root_),
              (std::vector<std::string>{"10.0.0.8", "10.0.0.8/5000", "10.0.0.8/5000/test.avi",
                                        "4096", "4096/exactly", "4096/fresh", "empty", "future"}));
    const std::string log = log_text();
    EXPECT_THAT(log, HasSubstr("expired partial \".partial/4096/stale\": 5 bytes, last written "
                               "2027-01-08T07:59:00Z"))
        << log;
    EXPECT_THAT(log, HasSubstr("expired partial \".partial/9/gone\"")) << log;
    EXPECT_THAT(log, HasSubstr("expired partial \".partial/10.0.0.7/5000/test.avi\"")) << log;
}

TEST_F(ExpiryTest, LeavesHeldFilesLinksAndWhatLinksPointAt) {
    plant("4096/held", 30 * DAY);
    plant("4096/loose", 30 * DAY);
    // A link to an old file outside, and a link standing for a folder.
    const std::string outside = tmp_.file("outside");
    write_file(outside, "keep");
    timespec old_times[2] = {{static_cast<time_t>(NOW - 30 * DAY), 0},
                             {static_cast<time_t>(NOW - 30 * DAY), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, outside.c_str(), old_times, 0), 0);
    ASSERT_EQ(symlink(outside.c_str(), (root_ + "/4096/link").c_str()), 0);
    ASSERT_EQ(symlink(tmp_.path().c_str(), (root_ + "/dirlink").c_str()), 0);
    struct stat held_st;
    ASSERT_EQ(stat((root_ + "/4096/held").c_str(), &held_st), 0);
    auto held = [&](const struct stat& st) {
        return st.st_dev == held_st.st_dev && st.st_ino == held_st.st_ino;
    };
    EXPECT_EQ(expire(7 * DAY, held), 1);
    EXPECT_EQ(tree(root_), (std::vector<std::string>{"4096", "4096/held", "4096/link", "dirlink"}));
    EXPECT_TRUE(support::file_exists(outside));
}

// Expiry looks at a file before it takes the lock that uploads make their
// partials under, and removes it by name. What a loop does to that name in
// between (played here by the look under the lock, which runs in that
// window) is seen: only the file that was judged old goes.
TEST_F(ExpiryTest, ANameChangedAfterItsLookIsLeftAlone) {
    const std::string path = root_ + "/4096/test.avi";
    struct Case {
        const char* what;
        std::function<void()> in_between;
        std::vector<std::string> left;
    } cases[] = {
        // As old as the other: only its identity tells them apart.
        {"another file put under its name",
         [&] {
             plant("new", 30 * DAY);
             ASSERT_EQ(rename((root_ + "/new").c_str(), path.c_str()), 0);
         },
         {"4096", "4096/test.avi"}},
        {"written just now",
         [&] {
             timespec now[2] = {{static_cast<time_t>(NOW), 0}, {static_cast<time_t>(NOW), 0}};
             ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), now, 0), 0);
         },
         {"4096", "4096/test.avi"}},
        {"removed", [&] { ASSERT_EQ(unlink(path.c_str()), 0); }, {"4096"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        plant("4096/test.avi", 30 * DAY);
        std::mutex guard;
        auto held = [&](const struct stat&) {
            c.in_between();
            return false;
        };
        EXPECT_EQ(expire_partials(fd_, ".partial", NOW, 7 * DAY, held, *log_, &guard), 0);
        EXPECT_EQ(tree(root_), c.left);
        std::filesystem::remove_all(root_ + "/4096");
    }
    EXPECT_THAT(log_text(), Not(HasSubstr("partial"))) << "neither removed nor failed";
}

TEST_F(ExpiryTest, ChecksOnTheFirstTickThenHourlyAndNeverWithAgeZero) {
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    Expiry never(fd_, ".partial", 0, nothing_held, *log_);
    plant("a", 10 * DAY, now);
    never.tick(0);
    never.tick(Expiry::CHECK_EVERY_MS);
    EXPECT_EQ(tree(root_), (std::vector<std::string>{"a"}));

    Expiry hourly(fd_, ".partial", DAY, nothing_held, *log_);
    hourly.tick(5000);
    EXPECT_EQ(tree(root_), (std::vector<std::string>{}));
    plant("b", 10 * DAY, now);
    hourly.tick(5000 + Expiry::CHECK_EVERY_MS - 1);
    EXPECT_EQ(tree(root_), (std::vector<std::string>{"b"}));
    hourly.tick(5000 + Expiry::CHECK_EVERY_MS);
    EXPECT_EQ(tree(root_), (std::vector<std::string>{}));
}

}  // namespace
}  // namespace receiver
