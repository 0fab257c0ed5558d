#include "receiver/decide/sessions.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace receiver {
namespace {

// A client on the machine 127.0.0.`host`.
sockaddr_in client(uint8_t host, uint16_t port = 40000) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + host);
    return a;
}

struct Name {
    char field[NAME_SIZE] = {};
    explicit Name(const std::string& s) { std::strncpy(field, s.c_str(), NAME_SIZE - 1); }
};

// Begins an upload of `name` from `owner` at `now`; `fd` stands for an
// open descriptor (the table never uses it). Returns the session and, in
// `give_back`, the descriptor the table takes back from another (-1: none).
Session& begin(Sessions& t, const std::string& name, const sockaddr_in& owner, int64_t now,
               int fd = -1, int* give_back = nullptr) {
    Session& s = t.take_slot();
    s.used = true;
    std::strncpy(s.name, name.c_str(), NAME_SIZE - 1);
    s.size = 100;
    s.owner = owner;
    s.fd = fd;
    s.on_disk = fd >= 0;
    int g = t.add(s, now);
    if (give_back != nullptr) *give_back = g;
    return s;
}

uint32_t addr(uint8_t host) { return client(host).sin_addr.s_addr; }

TEST(Sessions, AnUploadIsKnownByItsMachineUnlessNamesAreShared) {
    for (bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "shared" : "per machine");
        Sessions t(8, 4, 0, shared);
        Session& s = begin(t, "a", client(2), 0);
        EXPECT_EQ(t.find(Name("a").field, 100, addr(2)), &s);
        EXPECT_EQ(t.find(Name("a").field, 101, addr(2)), nullptr) << "another size";
        EXPECT_EQ(t.find(Name("b").field, 100, addr(2)), nullptr);
        EXPECT_EQ(t.find(Name("a").field, 100, addr(3)), shared ? &s : nullptr);
        t.remove(s);
        EXPECT_EQ(t.find(Name("a").field, 100, addr(2)), nullptr);
        EXPECT_EQ(t.active(), 0);
    }
}

// The choices of who gives way: a machine at its bound gives up its own
// least recently active upload, never one being put in place, never
// another machine's; a full table gives up the idle, then the least
// recently active of all.
TEST(Sessions, TheLeastRecentlyActiveGiveWay) {
    Sessions t(3, 2, 0);
    Session& a = begin(t, "a", client(2), 0);
    Session& b = begin(t, "b", client(2), 10);
    Session& c = begin(t, "c", client(3), 20);
    t.touch(a, 30);
    EXPECT_TRUE(t.full());
    EXPECT_TRUE(t.host_full(addr(2)));
    EXPECT_FALSE(t.host_full(addr(3)));
    EXPECT_EQ(t.host_oldest(addr(2)), &b);
    EXPECT_EQ(t.least_recent(), &b);
    EXPECT_EQ(t.most_recent(), &a);
    EXPECT_EQ(t.idle(1010, 1000), nullptr) << "silent exactly as long as allowed";
    EXPECT_EQ(t.idle(1011, 1000), &b);
    t.start_completing(b);
    EXPECT_EQ(t.host_oldest(addr(2)), &a);
    EXPECT_EQ(t.least_recent(), &c);
    t.start_completing(a);
    EXPECT_EQ(t.host_oldest(addr(2)), nullptr) << "all of the machine's are being stored";
    EXPECT_EQ(t.completing_for(client(2)), &b);
    EXPECT_EQ(t.completing_for(client(2, 40001)), nullptr) << "another client of the machine";
}

// Past the bound on descriptors the least recently active holder gives
// its back, never the one just opened, even while completions hold the
// others.
TEST(Sessions, DescriptorsPastTheBoundAreGivenBackByTheLeastRecentlyActive) {
    Sessions t(4, 4, 2);
    int give_back = -1;
    Session& a = begin(t, "a", client(2), 0, 100, &give_back);
    EXPECT_EQ(give_back, -1);
    Session& b = begin(t, "b", client(2), 1, 101, &give_back);
    EXPECT_EQ(give_back, -1);
    begin(t, "c", client(2), 2, 102, &give_back);
    EXPECT_EQ(give_back, 100) << "a's, taken out of it";
    EXPECT_EQ(a.fd, -1);
    EXPECT_EQ(t.take_fd(a), -1);
    EXPECT_EQ(t.remove(a), -1) << "given back already";
    EXPECT_EQ(t.remove(b), 101) << "the slot freed gives its descriptor to be closed";

    Sessions one(4, 4, 1);
    Session& x = begin(one, "x", client(2), 0, 100, &give_back);
    one.start_completing(x);
    begin(one, "y", client(2), 1, 101, &give_back);
    EXPECT_EQ(give_back, -1) << "the only other descriptor is a completion's";
    EXPECT_EQ(one.remove(x), -1) << "a completion's descriptor is the writer's to close";
    EXPECT_EQ(one.completing_for(client(2)), nullptr);
}

// A partial is one upload's: a second name that leads to the same file
// (a case-folding file system, a planted link) finds it taken.
TEST(Sessions, AFileHeldByOneUploadIsTakenForAnyOther) {
    Sessions t(4, 4, 0);
    Session& a = begin(t, "a", client(2), 0, 100);
    a.id = FileId{1, 7};
    EXPECT_TRUE(t.taken(addr(2), FileId{1, 7}, nullptr));
    EXPECT_FALSE(t.taken(addr(2), FileId{1, 7}, &a));
    EXPECT_FALSE(t.taken(addr(2), FileId{1, 8}, nullptr));
    EXPECT_FALSE(t.taken(addr(3), FileId{1, 7}, nullptr)) << "another machine's folder";
    t.start_completing(a);
    EXPECT_TRUE(t.taken(addr(2), FileId{1, 7}, nullptr)) << "while it is put in place too";
    Sessions shared(4, 4, 0, true);
    Session& b = begin(shared, "b", client(2), 0, 100);
    b.id = FileId{1, 7};
    shared.start_completing(b);
    EXPECT_TRUE(shared.taken(addr(3), FileId{1, 7}, nullptr)) << "any machine's, names shared";
}

// A table made for its share of the receiver's uploads borrows past it, a
// block at a time, up to its bound, and gives each block back once it
// empties (with room to spare below it); no session moves meanwhile.
TEST(Sessions, ATableBorrowsPastItsShareAndGivesItBack) {
    Sessions t(10, 1, 0, false, 4);
    EXPECT_EQ(t.slots(), 4);
    std::vector<Session*> s;
    for (uint8_t i = 0; i < 10; ++i) s.push_back(&begin(t, "u", client(2 + i), i));
    EXPECT_EQ(t.slots(), 10) << "two blocks of four more, the last cut to the bound";
    EXPECT_TRUE(t.full());
    auto all_found = [&] {
        for (uint8_t i = 0; i < 10; ++i)
            if (s[i] != nullptr && t.find(Name("u").field, 100, addr(2 + i)) != s[i]) return false;
        return true;
    };
    EXPECT_TRUE(all_found());
    const int last = t.index_of(*s[9]);
    const uint64_t last_tag = s[9]->tag;
    EXPECT_EQ(t.live(last, last_tag), s[9]);
    struct Step {
        std::vector<int> ended;
        int slots;
    } steps[] = {
        {{9, 8}, 10},               // the block below is full: the last stays
        {{7, 6}, 8},  {{5, 4}, 8},  // the first block is full
        {{0, 1}, 4},                // once it is half free, the empty block goes
        {{2, 3}, 4},                // never the first
    };
    for (const Step& step : steps) {
        for (int i : step.ended) {
            t.remove(*s[static_cast<size_t>(i)]);
            s[static_cast<size_t>(i)] = nullptr;
        }
        EXPECT_EQ(t.slots(), step.slots) << "after " << step.ended[0] << " ended";
        EXPECT_TRUE(all_found());
    }
    EXPECT_EQ(t.active(), 0);
    EXPECT_EQ(t.live(last, last_tag), nullptr) << "a slot given back holds no session";
    // And it borrows again.
    for (uint8_t i = 0; i < 6; ++i) begin(t, "v", client(2 + i), 20);
    EXPECT_EQ(t.slots(), 8);
}

// Where an upload's writes end once it left the table: a request for it
// waits for those of its name or of its file, for no other's; a record
// lost to the bound makes every request wait for it.
TEST(LeftWrites, EachUploadWaitsForItsOwnAndALostRecordForAll) {
    uint64_t done = 0;  // the writes up to this mark are done
    auto written = [&done](uint64_t mark) { return mark <= done; };
    LeftWrites left(2);
    left.add(1, FileId{1, 10}, 5, written);
    left.add(2, FileId{1, 20}, 7, written);
    EXPECT_EQ(left.mark_of(1u), 5u);
    EXPECT_EQ(left.mark_of(FileId{1, 20}), 7u) << "by its file, for another name of it";
    EXPECT_EQ(left.mark_of(3u), 0u);
    EXPECT_EQ(left.mark_of(FileId{1, 30}), 0u);
    // Full: the oldest record gives way, and every upload waits for it.
    left.add(1, FileId{1, 10}, 8, written);
    EXPECT_EQ(left.mark_of(1u), 8u) << "its newest";
    EXPECT_EQ(left.mark_of(2u), 7u);
    EXPECT_EQ(left.mark_of(3u), 5u);
    EXPECT_EQ(left.mark_of(FileId{1, 30}), 5u);
    // Once written, records are forgotten, the lost one too.
    done = 7;
    left.add(4, FileId{1, 40}, 9, written);
    EXPECT_EQ(left.mark_of(1u), 8u);
    EXPECT_EQ(left.mark_of(2u), 0u);
    EXPECT_EQ(left.mark_of(FileId{1, 20}), 0u);
    EXPECT_EQ(left.mark_of(3u), 0u);
    EXPECT_EQ(left.mark_of(4u), 9u);
}

}  // namespace
}  // namespace receiver
