/*
 * Drives Storage against real files in scratch folders and checks both what its calls report and
 * what is then found on disk. The fixture's tests open a Storage on "up", so that a sibling such
 * as "outside" or "outdir" shows whether a call strayed out of it. A partial goes through
 * open_partial, a pwrite by the test itself, then complete or discard, and last
 * tidy_partial_folders, which alone clears the folders those two leave. The descriptor
 * open_partial hands out belongs to the test, and with it the write lock, so it has to be closed
 * before the same partial is opened for writing again.
 */
#include "receiver/disk/storage.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/support/files.h"

namespace receiver {
namespace {

using ::testing::HasSubstr;

using support::exists_nofollow;
using support::read_file;
using support::TempDir;
using support::tree;
using support::write_file;

// Whether a completed file of exactly key.size bytes is stored under key.
bool has_complete(const Storage& s, const StoreKey& key) {
    // A missing file reads as size -1, which no key has, so an empty stored file (0) is still told
    // from none.
    return s.look_stored(key).size == key.size;
}

TEST(StorageOpen, CreatesTheFolderWithParentsAndItsPartialFolder) {
    TempDir tmp;
    Storage s;
    std::string err;
    ASSERT_TRUE(s.open(tmp.file("a/b/uploads"), &err)) << err;
    struct stat st;
    // The lstat looks at the entry itself, so a link to a folder would not pass for the partial
    // folder.
    ASSERT_EQ(lstat(tmp.file("a/b/uploads/.partial").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The probe that proves the folder writable leaves nothing behind.
    EXPECT_EQ(tree(tmp.file("a/b/uploads")), std::vector<std::string>{".partial"});
}

TEST(StorageOpen, NamesTheCauseWhenTheFolderCannotBeUsed) {
    TempDir tmp;
    write_file(tmp.file("plain"), "x");
    ASSERT_EQ(mkdir(tmp.file("linked").c_str(), 0700), 0);
    // The link leads to a folder that exists, so open() can fail here only by refusing the link,
    // not for want of a target.
    ASSERT_EQ(symlink("/tmp", tmp.file("linked/.partial").c_str()), 0);
    // The three cases put the obstacle at DIR itself, at a parent of DIR, and at the partial
    // folder inside it. "Not a directory" is the system's own text for ENOTDIR, which shows that
    // the reason reaches the message along with what failed.
    struct Case {
        std::string dir, expect;
    } cases[] = {
        {tmp.file("plain"), "cannot"},
        {tmp.file("plain/sub"), "Not a directory"},
        {tmp.file("linked"), ".partial"},
    };
    for (const auto& c : cases) {
        // A new Storage for each case keeps a failed open from leaving state behind for the next
        // one.
        Storage s;
        std::string error;
        EXPECT_FALSE(s.open(c.dir, &error)) << c.dir;
        EXPECT_THAT(error, HasSubstr(c.expect)) << c.dir << ": " << error;
    }
}

// One rule for what is a size folder, shared by the trim and the status
// view: the receiver's own "%d" of a size, and nothing that merely reads
// as the same number.
TEST(StorageLayout, ASizeFolderIsExactlyAsTheReceiverSpellsIt) {
    const struct {
        const char* name;
        bool is_size;
        int32_t size;
    } cases[] = {
        {"0", true, 0},  // an empty file's upload
        {"7", true, 7},
        {"4096", true, 4096},
        {"2147483647", true, INT32_MAX},
        {"", false, 0},
        {"007", false, 0},  // leading zeros
        {"00", false, 0},
        {"-7", false, 0},  // a sign: no size is negative
        {"+7", false, 0},
        {"-0", false, 0},
        {" 7", false, 0},
        {"7 ", false, 0},
        {"7x", false, 0},
        {"2147483648", false, 0},   // one past INT32_MAX
        {"4294967303", false, 0},   // 2^32 + 7: would wrap to 7
        {"99999999999", false, 0},  // eleven digits
        {"127.0.0.2", false, 0},    // a machine's folder
    };
    for (const auto& c : cases) {
        // No size is negative, so -1 can only be the value set here. A refused name that still
        // wrote 0 or a half-read number would show.
        int32_t size = -1;
        EXPECT_EQ(size_of_folder(c.name, size), c.is_size) << '"' << c.name << '"';
        EXPECT_EQ(size, c.is_size ? c.size : -1) << c.name << ": untouched when refused";
    }
}

// Serves only as a folder name, since no test connects to it.
const char HOST[] = "127.0.0.2";

// A storage folder "up" inside a scratch folder, so that tests can place
// things outside it.
class StorageTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes gtest skip the test's body, so the tests may take s_ as open.
    void SetUp() override { ASSERT_TRUE(s_.open(tmp_.file("up"), &err_)) << err_; }
    std::string up(const std::string& rel) const { return tmp_.file("up/" + rel); }

    // Writes `bytes` as the whole partial of `name`; the partial's
    // descriptor, or -1 having failed the test.
    int write_whole(const StoreKey& key, const std::string& bytes) {
        Partial p;
        // An ASSERT returns without a value and so cannot be used in a function that returns one.
        // The failure is recorded here and the fd check below ends the call.
        EXPECT_TRUE(s_.open_partial(key, true, p, &err_)) << err_;
        if (p.fd < 0) return -1;
        if (pwrite(p.fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
            ADD_FAILURE() << "pwrite " << key.name;
            // Nobody else will hold this descriptor once -1 is returned, and left open it would
            // keep the partial locked.
            close(p.fd);
            return -1;
        }
        // The caller must close it. Until then the lock is held and another open of this partial
        // comes back as `elsewhere`.
        return p.fd;
    }

    // Writes `bytes` as the whole partial of `name` and completes it;
    // returns why complete() failed ("" when it succeeded).
    std::string store_whole(const char* name, const std::string& bytes, const char* host = HOST) {
        StoreKey key{host, name, static_cast<int32_t>(bytes.size())};
        int fd = write_whole(key, bytes);
        if (fd < 0) return "cannot write the partial";
        // Filled beforehand so that the check below proves complete() clears the warning, rather
        // than merely finding it empty.
        std::string late = "not cleared";
        std::string error;
        bool stored = s_.complete(fd, key, &late, &error);
        // complete() leaves the descriptor open whether it succeeds or fails, so one close here
        // serves both outcomes.
        close(fd);
        EXPECT_EQ(late, "") << name;
        // Callers may test the message alone: it is filled only on failure.
        EXPECT_EQ(stored, error.empty()) << name << ": " << error;
        return stored ? "" : error;
    }

    TempDir tmp_;
    Storage s_;
    std::string err_;  // why the last call of a test's own failed
};

TEST_F(StorageTest, PartialsAreKeyedByMachineNameAndSizeAndSurviveReopening) {
    Partial p;
    EXPECT_TRUE(s_.open_partial({HOST, "f", 100}, false, p, &err_))
        << err_ << "a missing partial is not an error";
    EXPECT_EQ(p.fd, -1);
    ASSERT_TRUE(s_.open_partial({HOST, "f", 100}, true, p, &err_)) << err_;
    ASSERT_GE(p.fd, 0);
    EXPECT_EQ(p.held, 0);
    ASSERT_EQ(pwrite(p.fd, "abc", 3, 0), 3);
    close(p.fd);
    EXPECT_EQ(read_file(up(".partial/127.0.0.2/100/f")), "abc");

    ASSERT_TRUE(s_.open_partial({HOST, "f", 100}, false, p, &err_)) << err_;
    ASSERT_GE(p.fd, 0);
    // The count comes from the file's length: three bytes were written, so a resumed upload would
    // go on at offset 3 of 100.
    EXPECT_EQ(p.held, 3);
    close(p.fd);
    struct stat st;
    ASSERT_EQ(lstat(up(".partial/127.0.0.2/100/f").c_str(), &st), 0);
    EXPECT_TRUE(p.id == FileId::of(st)) << "the file the name leads to";
    // Another size, another machine, or names shared: another upload.
    const StoreKey others[] = {{HOST, "f", 200}, {"127.0.0.3", "f", 100}, {"", "f", 100}};
    for (const StoreKey& k : others) {
        ASSERT_TRUE(s_.open_partial(k, false, p, &err_)) << err_;
        // p still carries the number of a descriptor closed earlier, so this also checks that
        // open_partial resets its result when it finds nothing. A stale number could by now belong
        // to another file.
        EXPECT_EQ(p.fd, -1) << k.host << " " << k.size;
        ASSERT_TRUE(s_.open_partial(k, true, p, &err_)) << err_;
        ASSERT_GE(p.fd, 0);
        EXPECT_EQ(p.held, 0);
        close(p.fd);
    }
    EXPECT_TRUE(exists_nofollow(up(".partial/100/f"))) << "shared names keep the old layout";
}

// An open partial holds its write lock, whichever open of the file came
// first; the second open tells so and changes nothing; the lock goes with
// the close.
TEST_F(StorageTest, AnOpenPartialHoldsItsLockAgainstEveryOtherOpen) {
    const StoreKey key{HOST, "f", 4};
    // Both opens are made in one process. Traditional fcntl locks belong to the process and would
    // not conflict here, while open-file-description locks do, which is what lets one receiver
    // notice its own second open.
    Partial first, second;
    ASSERT_TRUE(s_.open_partial(key, true, first, &err_)) << err_;
    EXPECT_FALSE(first.elsewhere);
    // Six bytes in a partial of size 4 give the next open something to cut. If the second open
    // ignored the lock, the file would shrink to "abcd" and the read below would tell.
    ASSERT_EQ(pwrite(first.fd, "abcdef", 6, 0), 6);
    ASSERT_TRUE(s_.open_partial(key, false, second, &err_)) << err_;
    EXPECT_TRUE(second.elsewhere);
    EXPECT_TRUE(second.id == first.id);
    // Closing this descriptor must not disturb the first one's lock, which goes only with the last
    // close of its own open.
    close(second.fd);
    EXPECT_EQ(read_file(up(".partial/127.0.0.2/4/f")), "abcdef") << "not cut by the second open";
    close(first.fd);
    ASSERT_TRUE(s_.open_partial(key, false, second, &err_)) << err_;
    EXPECT_FALSE(second.elsewhere) << "the close let the lock go";
    // This open gets the lock, so it may change the file and cuts the six bytes to the four of the
    // key.
    EXPECT_EQ(second.held, 4);
    close(second.fd);
}

// What the disk holds of a partial open as a descriptor, or by its name.
TEST_F(StorageTest, LooksAtAPartialThroughItsDescriptorAndItsName) {
    const StoreKey key{HOST, "f", 100};
    Partial p;
    ASSERT_TRUE(s_.open_partial(key, true, p, &err_)) << err_;
    ASSERT_EQ(pwrite(p.fd, "abc", 3, 0), 3);
    PartialOnDisk d;
    ASSERT_TRUE(s_.look_at_partial(p.fd, key, d, &err_)) << err_;
    EXPECT_TRUE(d.linked && d.named);
    EXPECT_EQ(d.length, 3);
    EXPECT_TRUE(d.id == p.id);
    // Without a descriptor there is only the name to go by, and all four results must agree with
    // those found through the descriptor.
    ASSERT_TRUE(s_.look_at_partial(-1, key, d, &err_)) << err_;
    EXPECT_TRUE(d.linked && d.named && d.id == p.id && d.length == 3) << "by its name";
    // Moved into place by another host: still linked, no longer its name.
    const std::string name = up(".partial/127.0.0.2/100/f");
    ASSERT_EQ(rename(name.c_str(), up("moved").c_str()), 0);
    ASSERT_TRUE(s_.look_at_partial(p.fd, key, d, &err_)) << err_;
    EXPECT_TRUE(d.linked);
    EXPECT_FALSE(d.named);
    ASSERT_TRUE(s_.look_at_partial(-1, key, d, &err_)) << err_;
    EXPECT_FALSE(d.linked || d.named) << "no file of that name";
    // This takes away the file's last name. The open descriptor keeps the file itself alive, so
    // the look that follows still succeeds and reports it as no longer linked.
    ASSERT_EQ(unlink(up("moved").c_str()), 0);
    ASSERT_TRUE(s_.look_at_partial(p.fd, key, d, &err_)) << err_;
    EXPECT_FALSE(d.linked);
    close(p.fd);
}

TEST_F(StorageTest, APartialLongerThanItsSizeIsCut) {
    std::filesystem::create_directories(up(".partial/127.0.0.2/4"));
    // Written behind Storage's back, as outside meddling would. The open below has `create` clear,
    // so the cut applies to a partial merely found as well as to one asked for.
    write_file(up(".partial/127.0.0.2/4/f"), "123456");
    Partial p;
    ASSERT_TRUE(s_.open_partial({HOST, "f", 4}, false, p, &err_)) << err_;
    ASSERT_GE(p.fd, 0);
    close(p.fd);
    EXPECT_EQ(p.held, 4);
    EXPECT_EQ(read_file(up(".partial/127.0.0.2/4/f")), "1234");
}

TEST_F(StorageTest, LinksAndOddFilesInThePartialFolderAreRefused) {
    write_file(tmp_.file("outside"), "keep");
    ASSERT_EQ(mkdir(tmp_.file("outdir").c_str(), 0700), 0);
    std::filesystem::create_directories(up(".partial/127.0.0.2/10"));
    ASSERT_EQ(symlink(tmp_.file("outside").c_str(), up(".partial/127.0.0.2/10/link").c_str()), 0);
    // A FIFO has no offsets to write at and no length to resume from, so it cannot serve as a
    // partial.
    ASSERT_EQ(mkfifo(up(".partial/127.0.0.2/10/fifo").c_str(), 0600), 0);
    // Here and in the next line the link stands at a folder's level, first for the size and then
    // for the machine. Refusing links only at the last part of the path would let both through.
    ASSERT_EQ(symlink(tmp_.file("outdir").c_str(), up(".partial/127.0.0.2/20").c_str()), 0);
    ASSERT_EQ(symlink(tmp_.file("outdir").c_str(), up(".partial/127.0.0.9").c_str()), 0);
    const StoreKey cases[] = {
        {HOST, "link", 10}, {HOST, "fifo", 10}, {HOST, "anything", 20}, {"127.0.0.9", "f", 10}};
    for (const auto& k : cases) {
        // With `create` clear, an odd entry must be an error and not pass for "no partial". With
        // it set, nothing may be made through the link, which the empty "outdir" confirms at the
        // end.
        for (bool create : {false, true}) {
            Partial p;
            std::string error;
            EXPECT_FALSE(s_.open_partial(k, create, p, &error)) << k.host << "/" << k.name;
            EXPECT_NE(error, "") << k.name;
            EXPECT_EQ(p.fd, -1) << k.name;
        }
    }
    EXPECT_EQ(read_file(tmp_.file("outside")), "keep");
    EXPECT_EQ(tree(tmp_.file("outdir")), std::vector<std::string>{});
}

TEST_F(StorageTest, CompletingRenamesIntoTheMachinesFolderAndTidyingRemovesEmptyFolders) {
    std::filesystem::create_directories(up(HOST));
    // Twelve bytes stand where an upload of three will go, so the name is taken but the size
    // differs.
    write_file(up("127.0.0.2/f"), "old contents");
    EXPECT_FALSE(has_complete(s_, {HOST, "f", 3})) << "the old file has another size";
    EXPECT_EQ(store_whole("f", "new"), "");
    EXPECT_EQ(read_file(up("127.0.0.2/f")), "new");
    EXPECT_TRUE(has_complete(s_, {HOST, "f", 3}));
    EXPECT_FALSE(has_complete(s_, {"127.0.0.3", "f", 3})) << "another machine's file";
    EXPECT_FALSE(has_complete(s_, {"", "f", 3}));
    EXPECT_EQ(store_whole("f", "xyz", "127.0.0.3"), "");
    EXPECT_EQ(store_whole("g", "shared", ""), "");
    // Completing leaves the emptied folders to the caller's own thread.
    EXPECT_EQ(tree(up(".partial")), (std::vector<std::string>{"127.0.0.2", "127.0.0.2/3",
                                                              "127.0.0.3", "127.0.0.3/3", "6"}));
    // The first key spells out its type so that the bare braces after it are read as keys too. The
    // last has no machine, so only its size folder "6" is there to remove.
    for (const StoreKey& k : {StoreKey{HOST, "f", 3}, {"127.0.0.3", "f", 3}, {"", "g", 6}})
        s_.tidy_partial_folders(k);
    EXPECT_EQ(tree(up("")), (std::vector<std::string>{".partial", "127.0.0.2", "127.0.0.2/f",
                                                      "127.0.0.3", "127.0.0.3/f", "g"}));
    EXPECT_EQ(read_file(up("127.0.0.2/f")), "new");
    EXPECT_EQ(s_.folder_of({HOST, "f", 3}), up("127.0.0.2"));
}

TEST_F(StorageTest, DiscardingRemovesOnlyThatPartial) {
    EXPECT_TRUE(s_.discard({HOST, "f", 3}, &err_)) << err_ << "nothing to discard";
    // Both partials have size 3 and so share one folder, which lets the test tidy once with a
    // neighbour present and once without.
    for (const char* name : {"f", "g"}) {
        Partial p;
        ASSERT_TRUE(s_.open_partial({HOST, name, 3}, true, p, &err_)) << err_;
        close(p.fd);
    }
    EXPECT_TRUE(s_.discard({HOST, "f", 3}, &err_)) << err_;
    s_.tidy_partial_folders({HOST, "f", 3});
    EXPECT_EQ(tree(up(".partial")),
              (std::vector<std::string>{"127.0.0.2", "127.0.0.2/3", "127.0.0.2/3/g"}))
        << "tidying keeps a folder that still holds a partial";
    EXPECT_TRUE(s_.discard({HOST, "g", 3}, &err_)) << err_;
    // The folders are empty now but still there, since removing them is left to the tidy call that
    // follows.
    EXPECT_EQ(tree(up(".partial")), (std::vector<std::string>{"127.0.0.2", "127.0.0.2/3"}));
    s_.tidy_partial_folders({HOST, "g", 3});
    EXPECT_EQ(tree(up(".partial")), std::vector<std::string>{});
}

TEST_F(StorageTest, CompletingRefusesAPartialReplacedUnderItsName) {
    const char* partial = ".partial/127.0.0.2/3/f";
    // Each swap leaves something else under the partial's name; the link
    // leads to the written file itself, and is refused all the same.
    struct Case {
        const char* note;
        // Plain function pointers will do because the lambdas capture nothing. An ASSERT inside
        // one returns from the lambda only, and the test itself goes on.
        void (*swap)(const std::string& partial, const std::string& moved);
    } cases[] = {
        {"another file",
         [](const std::string& at, const std::string& moved) {
             // The rename moves only the name: the descriptor the test holds still leads to the
             // written file, now at `moved`.
             ASSERT_EQ(rename(at.c_str(), moved.c_str()), 0);
             // "bad" is as long as "new", so comparing sizes would not notice the swap. The file's
             // identity has to be compared.
             write_file(at, "bad");
         }},
        {"a link to the written file",
         [](const std::string& at, const std::string& moved) {
             ASSERT_EQ(rename(at.c_str(), moved.c_str()), 0);
             // Following this link would arrive at the very file open as the descriptor, and the
             // identities would match. Only a look at the entry itself, without following, tells
             // them apart.
             ASSERT_EQ(symlink(moved.c_str(), at.c_str()), 0);
         }},
    };
    std::filesystem::create_directories(up(HOST));
    write_file(up("127.0.0.2/f"), "old");
    for (const Case& c : cases) {
        int fd = write_whole({HOST, "f", 3}, "new");
        ASSERT_GE(fd, 0);
        c.swap(up(partial), tmp_.file("moved"));
        std::string error;
        EXPECT_FALSE(s_.complete(fd, {HOST, "f", 3}, nullptr, &error)) << c.note;
        // Also gives up the lock, without which the next round could not open its own partial for
        // writing.
        close(fd);
        EXPECT_THAT(error, HasSubstr("replaced")) << c.note << ": " << error;
        EXPECT_EQ(read_file(up("127.0.0.2/f")), "old") << c.note;
        EXPECT_TRUE(exists_nofollow(up(partial))) << c.note << ": nothing was renamed";
        // Clears what the swap left, since the next round writes a new partial under the same name
        // and would otherwise meet this file.
        ASSERT_EQ(unlink(up(partial).c_str()), 0);
        ASSERT_EQ(unlink(tmp_.file("moved").c_str()), 0);
    }
}

// The partials of one trim case, as paths under .partial, oldest first
// when ages differ.
struct TrimFile {
    const char* path;  // "HOST/SIZE/NAME", or "SIZE/NAME" for shared names
    int age;           // seconds before a fixed time
    bool held;
};

// One machine's partials before a trim, and what the trim should do to them. Files that are in
// `files` but not in `removed` are expected to stay, so a case need not list them.
struct TrimCase {
    const char* note;
    const char* host;
    std::vector<TrimFile> files;
    int keep;
    std::vector<const char*> removed;  // in the order of removal
    bool links = false;                // plant links among the partials
};

TEST(StorageTrim, RemovesTheOldestUnheldPartialsOfOneMachineBeyondTheBound) {
    const char* A = "127.0.0.2";
    // Older than every file of the machine being trimmed, so it would be the first to go if the
    // trim reached beyond that machine.
    const TrimFile other{"127.0.0.3/5/old", 999, false};  // another machine's
    // The number to remove is the count less `keep`. In "over", four files with keep 2 lose two:
    // 6/b (age 4), then 5/c (age 3). In "equal times" the paths compare as text, so 10/z goes
    // before 6/a although 10 is the larger size. In "held files", all four count, so two must go;
    // a and c are spared, which leaves b and even the newest, d. When everything is held the bound
    // cannot be met, and the call still succeeds.
    const TrimCase cases[] = {
        {"below the bound", A, {{"127.0.0.2/5/a", 3, false}, other}, 2, {}},
        {"at the bound", A, {{"127.0.0.2/5/a", 3, false}, {"127.0.0.2/6/b", 2, false}}, 2, {}},
        {"over: oldest first, across size folders",
         A,
         {{"127.0.0.2/5/a", 1, false},
          {"127.0.0.2/6/b", 4, false},
          {"127.0.0.2/5/c", 3, false},
          {"127.0.0.2/7/d", 2, false},
          other},
         2,
         {".partial/127.0.0.2/6/b", ".partial/127.0.0.2/5/c"}},
        {"equal times: first by path",
         A,
         {{"127.0.0.2/6/b", 5, false}, {"127.0.0.2/10/z", 5, false}, {"127.0.0.2/6/a", 5, false}},
         1,
         {".partial/127.0.0.2/10/z", ".partial/127.0.0.2/6/a"}},
        {"held files are spared and counted",
         A,
         {{"127.0.0.2/5/a", 9, true},
          {"127.0.0.2/5/b", 8, false},
          {"127.0.0.2/6/c", 7, true},
          {"127.0.0.2/6/d", 1, false}},
         2,
         {".partial/127.0.0.2/5/b", ".partial/127.0.0.2/6/d"}},
        {"all held: nothing to remove",
         A,
         {{"127.0.0.2/5/a", 2, true}, {"127.0.0.2/5/b", 1, true}},
         0,
         {}},
        {"links are neither followed nor counted",
         A,
         {{"127.0.0.2/5/a", 2, false}, {"127.0.0.2/6/b", 1, false}},
         2,
         {},
         true},
        {"shared names: size folders right under .partial, no other folder",
         "",
         {{"5/a", 2, false}, {"6/b", 1, false}, {"stray/x", 999, false}, other},
         1,
         {".partial/5/a"}},
        {"folders the receiver never spells so are passed over",
         A,
         {{"127.0.0.2/007/a", 9, false}, {"127.0.0.2/+7/b", 8, false}, {"127.0.0.2/5/c", 1, false}},
         0,
         {".partial/127.0.0.2/5/c"}},
        {"no partials for the machine", "127.0.0.9", {other}, 0, {}},
    };
    for (const TrimCase& c : cases) {
        SCOPED_TRACE(c.note);
        // Each case has its own folder, so files kept by one are not counted in the next.
        TempDir tmp;
        Storage s;
        std::string err;
        ASSERT_TRUE(s.open(tmp.file("up"), &err)) << err;
        const std::string root = tmp.file("up/.partial/");
        std::set<FileId> held;
        std::vector<std::string> kept;
        for (const TrimFile& f : c.files) {
            std::string path = root + f.path;
            std::filesystem::create_directories(std::filesystem::path(path).parent_path());
            write_file(path, "x");
            // Counting back from a fixed second makes the order independent of the clock: age 4
            // gives 999996 and age 3 gives 999997. Whole seconds let the equal ages be exactly
            // equal. The second entry is the modification time.
            const struct timespec when[2] = {{1000000 - f.age, 0}, {1000000 - f.age, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), when, 0), 0);
            struct stat st;
            ASSERT_EQ(lstat(path.c_str(), &st), 0);
            // The identity is read from the file just made, as a receiver would know an upload
            // under way whatever its name.
            if (f.held) held.insert(FileId::of(st));
            bool goes = std::any_of(c.removed.begin(), c.removed.end(), [&](const char* r) {
                // The trim reports paths from DIR, with ".partial/" in front, while the case's
                // files are given from inside that folder.
                return std::string(r) == std::string(".partial/") + f.path;
            });
            if (!goes) kept.push_back(f.path);
        }
        if (c.links) {
            // An old file outside, reached by a link where a partial would
            // be, and a folder of them reached where a size folder would be.
            write_file(tmp.file("outside"), "keep");
            std::filesystem::create_directories(tmp.file("outdir"));
            write_file(tmp.file("outdir/f"), "keep");
            // Second 1 is earlier than any partial's time here, the oldest being 999001, so a trim
            // that followed the links would choose these files first.
            const struct timespec ancient[2] = {{1, 0}, {1, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, tmp.file("outside").c_str(), ancient, 0), 0);
            ASSERT_EQ(utimensat(AT_FDCWD, tmp.file("outdir/f").c_str(), ancient, 0), 0);
            ASSERT_EQ(symlink(tmp.file("outside").c_str(), (root + "127.0.0.2/5/link").c_str()), 0);
            // "9" is spelled as a size folder, so only its being a link can keep the trim out of
            // it.
            ASSERT_EQ(symlink(tmp.file("outdir").c_str(), (root + "127.0.0.2/9").c_str()), 0);
            // The case has two real partials and keep 2. Counting the FIFO or either link would
            // make three, and something would be removed.
            ASSERT_EQ(mkfifo((root + "127.0.0.2/6/fifo").c_str(), 0600), 0);
            kept.insert(kept.end(), {"127.0.0.2/5/link", "127.0.0.2/9", "127.0.0.2/6/fifo"});
        }

        auto is_held = [&](const struct stat& st) { return held.count(FileId::of(st)) > 0; };
        std::vector<std::string> removed;
        EXPECT_TRUE(s.trim_partials(c.host, c.keep, is_held, removed, &err)) << err;
        // Vectors compare in order, so this checks the sequence of removals as well as the set.
        EXPECT_EQ(removed, std::vector<std::string>(c.removed.begin(), c.removed.end()));
        // What is left, with the folders that still hold it: emptied
        // folders are gone.
        std::set<std::string> expect;
        for (const std::string& k : kept)
            for (size_t slash = 0; slash != std::string::npos; slash = k.find('/', slash + 1))
                if (slash) expect.insert(k.substr(0, slash));
        expect.insert(kept.begin(), kept.end());
        EXPECT_EQ(tree(root), std::vector<std::string>(expect.begin(), expect.end()));
        if (c.links) {
            EXPECT_EQ(read_file(tmp.file("outside")), "keep");
            EXPECT_EQ(read_file(tmp.file("outdir/f")), "keep");
        }
    }
}

TEST_F(StorageTest, CompletingReplacesALinkRatherThanWritingThroughIt) {
    // Three bytes, the size asked for below, so a lookup that followed the link would take this
    // for the finished upload.
    write_file(tmp_.file("outside"), "abc");
    std::filesystem::create_directories(up(HOST));
    ASSERT_EQ(symlink(tmp_.file("outside").c_str(), up("127.0.0.2/f").c_str()), 0);
    EXPECT_FALSE(has_complete(s_, {HOST, "f", 3})) << "a link is not a stored upload";
    EXPECT_EQ(store_whole("f", "xyz"), "");
    EXPECT_EQ(read_file(tmp_.file("outside")), "abc");
    struct stat st;
    ASSERT_EQ(lstat(up("127.0.0.2/f").c_str(), &st), 0);
    // The rename put the new file in the link's own place. Had the link survived, the read below
    // would go through it.
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_file(up("127.0.0.2/f")), "xyz");
}

TEST_F(StorageTest, CompletingFailsOverAFolderOfTheSameNameOrAMachineFolderThatIsALink) {
    // A file cannot be renamed over a folder, so complete() fails at its last step, with the
    // partial already written.
    std::filesystem::create_directories(up("127.0.0.2/f"));
    write_file(up("127.0.0.2/f/inner"), "keep");
    EXPECT_NE(store_whole("f", "z"), "");
    EXPECT_EQ(read_file(up("127.0.0.2/f/inner")), "keep");
    EXPECT_EQ(read_file(up(".partial/127.0.0.2/1/f")), "z") << "the whole partial is kept";

    ASSERT_EQ(mkdir(tmp_.file("outdir").c_str(), 0700), 0);
    // The machine's folder is itself the link this time. Following it would store the upload
    // outside DIR, which the empty "outdir" rules out.
    ASSERT_EQ(symlink(tmp_.file("outdir").c_str(), up("127.0.0.3").c_str()), 0);
    EXPECT_FALSE(has_complete(s_, {"127.0.0.3", "f", 1}));
    EXPECT_NE(store_whole("f", "z", "127.0.0.3"), "");
    EXPECT_EQ(tree(tmp_.file("outdir")), std::vector<std::string>{});
}

}  // namespace
}  // namespace receiver
