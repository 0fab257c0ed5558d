#include "receiver/operate/status_view.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/files.h"

namespace receiver {
namespace {

using ::testing::HasSubstr;

using support::TempDir;
using support::write_file;

// 2026-12-22T23:40:01Z, and a day later.
constexpr time_t WHEN = 1797982801;
constexpr time_t DAY = 86400;

// A storage folder as receivers of both layouts leave it, with what a
// view must pass over beside it.
class StatusView : public ::testing::Test {
protected:
    void SetUp() override {
        put("192.168.1.20/test.avi", 100, WHEN);
        put("10.0.0.5/test.avi", 16, WHEN + DAY);
        put(".partial/10.0.0.5/5000/test.avi", 2048, WHEN);
        put(".partial/9.0.0.1/3000/test.avi", 2999, WHEN);  // whole bar its last byte
        put(".partial/10.0.0.5/300/\x1b[31mred\n\"q\"\xb0\xa1", 30, WHEN);
        // Shared names: the file at the top, the partial by size alone.
        put("shared.bin", 7, WHEN);
        put(".partial/4096/shared.bin", 1024, WHEN);
        // Not the receiver's: a size folder it never spells so, a folder
        // that is no address, a link, a folder where a file would be.
        put(".partial/10.0.0.5/007/x", 1, WHEN);
        put("not-a-host/x", 1, WHEN);
        put(".partial/01.2.3.4/5/x", 1, WHEN);
        std::filesystem::create_symlink("/etc/passwd", dir_.file("10.0.0.5/link"));
        std::filesystem::create_directories(dir_.file("10.0.0.5/folder"));
    }

    void put(const std::string& rel, size_t bytes, time_t mtime) {
        std::string path = dir_.file(rel);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        write_file(path, std::string(bytes, 'x'));
        timespec times[2] = {{mtime, 0}, {mtime, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    }

    std::vector<UploadRow> scan() {
        std::vector<UploadRow> rows;
        std::string err;
        EXPECT_TRUE(scan_storage(dir_.path(), rows, &err)) << err;
        return rows;
    }

    TempDir dir_;
};

TEST_F(StatusView, ATableOfEveryMachineAndFileSortedByAddress) {
    EXPECT_EQ(status_table(scan()),
              "HOST          STATE    HELD/SIZE  PERCENT  LAST WRITTEN          NAME\n"
              "-             stored         7/7   100.0%  2026-12-22T23:40:01Z  \"shared.bin\"\n"
              "-             partial  1024/4096    25.0%  2026-12-22T23:40:01Z  \"shared.bin\"\n"
              "9.0.0.1       partial  2999/3000    99.9%  2026-12-22T23:40:01Z  \"test.avi\"\n"
              "10.0.0.5      partial     30/300    10.0%  2026-12-22T23:40:01Z  "
              "\"\\x1b[31mred\\x0a\\\"q\\\"\\xb0\\xa1\"\n"
              "10.0.0.5      stored       16/16   100.0%  2026-12-23T23:40:01Z  \"test.avi\"\n"
              "10.0.0.5      partial  2048/5000    40.9%  2026-12-22T23:40:01Z  \"test.avi\"\n"
              "192.168.1.20  stored     100/100   100.0%  2026-12-22T23:40:01Z  \"test.avi\"\n"
              "3 machines: 3 stored (123 bytes), 4 partial (6101 of 12396 bytes held)\n");
}

TEST_F(StatusView, JsonForScripts) {
    const std::string json = status_json(scan());
    // One upload per line, in the table's order; the hostile name escaped
    // as the log escapes it, then for JSON.
    EXPECT_EQ(json.substr(0, json.find('\n', json.find("9.0.0.1"))),
              "{\"uploads\":[\n"
              "{\"host\":null,\"name\":\"shared.bin\",\"state\":\"stored\",\"held\":7,"
              "\"size\":7,\"percent\":100.0,\"last_written\":\"2026-12-22T23:40:01Z\"},\n"
              "{\"host\":null,\"name\":\"shared.bin\",\"state\":\"partial\",\"held\":1024,"
              "\"size\":4096,\"percent\":25.0,\"last_written\":\"2026-12-22T23:40:01Z\"},\n"
              "{\"host\":\"9.0.0.1\",\"name\":\"test.avi\",\"state\":\"partial\",\"held\":2999,"
              "\"size\":3000,\"percent\":99.9,\"last_written\":\"2026-12-22T23:40:01Z\"},");
    EXPECT_THAT(json,
                HasSubstr("\"name\":\"\\\\x1b[31mred\\\\x0a\\\\\\\"q\\\\\\\"\\\\xb0\\\\xa1\""));
    EXPECT_THAT(json, HasSubstr("\n\"totals\":{\"machines\":3,\"stored\":3,\"stored_bytes\":123,"
                                "\"partial\":4,\"partial_held_bytes\":6101,"
                                "\"partial_size_bytes\":12396}}\n"));
}

TEST(StatusViewFolder, EmptyMissingAndWithoutPartials) {
    TempDir dir;
    std::vector<UploadRow> rows;
    std::string err;
    EXPECT_TRUE(scan_storage(dir.path(), rows, &err)) << "a folder no receiver has used yet";
    EXPECT_EQ(status_table(rows),
              "HOST  STATE  HELD/SIZE  PERCENT  LAST WRITTEN  NAME\n"
              "0 machines: 0 stored (0 bytes), 0 partial (0 of 0 bytes held)\n");
    EXPECT_EQ(status_json(rows),
              "{\"uploads\":[],\n\"totals\":{\"machines\":0,\"stored\":0,\"stored_bytes\":0,"
              "\"partial\":0,\"partial_held_bytes\":0,\"partial_size_bytes\":0}}\n");
    EXPECT_FALSE(scan_storage(dir.file("missing"), rows, &err));
    EXPECT_THAT(err, HasSubstr("cannot open"));
}

}  // namespace
}  // namespace receiver
