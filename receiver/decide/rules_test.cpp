/*
 * Checks the receiver's decision functions with plain values in and plans out, with no socket,
 * disk or clock. Each test builds a Session, a DataMessage or a set of facts, calls one rule and
 * compares the returned step, numbers and log text. Service carries these plans out: it looks up a
 * fact or closes a session, then asks the rule again until a final step comes back. Most rules
 * need one call per case, but FreeSlot remembers its earlier steps, so its cases are sequences
 * played in order against one object. The expected strings are compared word for word, so
 * rewording a reason in the rules means changing it here too.
 */
#include "receiver/decide/rules.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <vector>

#include "net/ipv4.h"

namespace receiver {
namespace {

// Both addresses are loopback and differ in the port alone. Service finds a session by machine
// address, so OTHER stands for a second client on the same machine that reaches OWNER's session,
// and the rules must tell the two apart by port.
const sockaddr_in OWNER = net::loopback(40000);
const sockaddr_in OTHER = net::loopback(40001);

// An upload of 4 chunks, 2 of them held.
constexpr int32_t SIZE = 4 * CHUNK_SIZE;
// Two of four chunks leaves room on both sides of the held end: a chunk can lie wholly before it,
// across it, right at it or past it without leaving the file.
constexpr int32_t HELD = 2 * CHUNK_SIZE;

// A live session with the fields most rules read. on_disk, id and told_beyond keep their defaults,
// and tests that depend on them set them afterwards. Held is a single count, so the bytes held are
// always the unbroken start of the file.
Session session(int32_t held = HELD, bool completing = false) {
    Session s;
    s.used = true;
    s.size = SIZE;
    s.held = held;
    s.owner = OWNER;
    s.completing = completing;
    return s;
}

// Length 0 makes the message a request, as in Service::handle(); any other length makes it a
// chunk. The name and the data stay zero.
DataMessage chunk(int32_t offset, int32_t len) {
    DataMessage m{};
    m.fileSize = SIZE;
    m.offset = offset;
    m.dataLen = len;
    return m;
}

// What a chunk asks of the disk, and its answer, for each place it can lie
// against the held bytes.
TEST(PlanChunk, ComparesWhatIsHeldWritesWhatIsNewAndCompletesTheWhole) {
    // compare_to is a position in the file, while write_from is a position in the chunk's data.
    // For the overlapping case the chunk starts at HELD - 96: its first 96 bytes, up to HELD, are
    // compared, then C - 96 bytes are written from data + 96, and the held count becomes HELD - 96
    // + C. Mixing up the two bases would write the wrong bytes.
    const int32_t C = CHUNK_SIZE;
    struct Case {
        const char* note;
        int32_t held, offset, len;
        int32_t compare_to, write_from;
        size_t write_count;
        bool complete;
        int32_t held_after;
    } cases[] = {
        {"the next chunk", HELD, HELD, C, HELD, 0, C, false, HELD + C},
        {"a duplicate of a held chunk", HELD, 0, C, C, 0, 0, false, HELD},
        {"part of a held chunk", HELD, 100, 10, 110, 0, 0, false, HELD},
        {"overlapping the held end", HELD, HELD - 96, C, HELD, 96, C - 96, false, HELD - 96 + C},
        {"the last chunk", 3 * C, 3 * C, C, 3 * C, 0, C, true, SIZE},
        {"the last chunk again, all held", SIZE, 3 * C, C, SIZE, 0, 0, true, SIZE},
        {"a short last chunk", SIZE - 10, SIZE - 10, 10, SIZE - 10, 0, 10, true, SIZE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.note);
        ChunkPlan p = plan_chunk(session(c.held), chunk(c.offset, c.len), OWNER);
        EXPECT_EQ(p.step, ChunkPlan::go_on);
        // When compare_to equals the chunk's offset there is nothing to compare:
        // Service::carry_out() reads back only if it is greater. That is why the next chunk
        // expects HELD here, while a duplicate at 0 expects C, its own end.
        EXPECT_EQ(p.compare_to, c.compare_to);
        EXPECT_EQ(p.write_from, c.write_from);
        EXPECT_EQ(p.write_count, c.write_count);
        // Complete depends on the held count reaching the file size, not on bytes being written:
        // the last chunk sent again writes nothing and still completes the upload, provided its
        // bytes match.
        EXPECT_EQ(p.complete, c.complete);
        EXPECT_EQ(p.held_after, c.held_after);
    }
}

// The order of the checks matters as well as their results. The last case is sent by OTHER to a
// completing session and must give drop, not taken_over, so completion is tested before ownership.
// Service stays silent on a drop but answers taken_over with a refusal.
TEST(PlanChunk, RefusesOrDropsBeforeAnyDiskWork) {
    EXPECT_EQ(plan_chunk(session(), chunk(HELD, CHUNK_SIZE), OTHER).step, ChunkPlan::taken_over);
    // A gap of one byte is enough to refuse. Writing at HELD + 1 would leave a hole that a single
    // held count cannot express.
    ChunkPlan beyond = plan_chunk(session(), chunk(HELD + 1, 10), OWNER);
    EXPECT_EQ(beyond.step, ChunkPlan::beyond);
    EXPECT_TRUE(beyond.log);
    Session told = session();
    // Service sets this flag after the first such refusal. Later ones are still refused and
    // counted, but add no line to the log.
    told.told_beyond = true;
    EXPECT_FALSE(plan_chunk(told, chunk(HELD + 1, 10), OWNER).log) << "logged once per upload";
    EXPECT_EQ(plan_chunk(session(HELD, true), chunk(HELD, CHUNK_SIZE), OTHER).step, ChunkPlan::drop)
        << "being put in place: dropped, whoever sends it";
}

// Only what answers from the session's memory looks at the disk first: a
// chunk in order is written and answered without a look.
TEST(PlanChunk, LooksAtTheDiskOnlyWhereTheAnswerReliesOnMemory) {
    // A true result makes Service wait for the session's queued writes and look at the partial
    // before it answers. Refusals need that as well: if the partial has gone, the session is
    // closed and the chunk is judged afresh, so a stale session does not turn a client away. A
    // dropped chunk gets no answer, hence no look.
    const int32_t C = CHUNK_SIZE;
    struct Case {
        const char* note;
        int32_t offset, len;
        sockaddr_in from;
        bool completing, want;
    } cases[] = {
        {"the next chunk", HELD, C, OWNER, false, false},
        {"the first chunk of the upload, nothing held yet", 0, C, OWNER, false, true},
        {"a resent chunk, held already", HELD - C, C, OWNER, false, true},
        {"overlapping the held end", HELD - 96, C, OWNER, false, true},
        {"beyond the held bytes", HELD + C, C, OWNER, false, true},
        {"from a client that no longer owns it", HELD, C, OTHER, false, true},
        {"being put in place", HELD - C, C, OWNER, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.note);
        // The plan and the check must be given the same message, since the check reads both.
        const DataMessage m = chunk(c.offset, c.len);
        EXPECT_EQ(relies_on_memory(plan_chunk(session(HELD, c.completing), m, c.from), m), c.want);
    }
    // The table's sessions all hold HELD bytes, so this case needs its own. Offset 0 is then
    // exactly the held end: the chunk is in order, nothing is compared, and no look is needed.
    EXPECT_FALSE(relies_on_memory(plan_chunk(session(0), chunk(0, C), OWNER), chunk(0, C)))
        << "the first bytes, none held";
}

// What the disk shows against what the session remembers: each change
// ends the session, named for the log.
TEST(PartialChange, TheDiskOutranksWhatTheSessionRemembers) {
    // The ids share their first number and differ in the second, so a comparison of the first
    // alone would miss the replaced file.
    const FileId ONE{1, 10}, TWO{1, 11};
    // The row for a partial moved into place differs from the remembered one in its second flag
    // alone, and that is enough for gone. The replaced row keeps the length at HELD, so the id
    // alone must reveal it. Both a longer and a shorter file count as resized.
    struct Case {
        const char* note;
        bool on_disk;
        PartialOnDisk d;
        PartialChange want;
        const char* text;        // when nothing is stored
        const char* text_whole;  // when a file of its name and size is stored
        const char* idle;        // when nothing is stored
    } cases[] = {
        {"as it remembers",
         true,
         {true, true, HELD, ONE},
         PartialChange::none,
         nullptr,
         nullptr,
         "idle"},
        {"unlinked",
         true,
         {false, false, HELD, ONE},
         PartialChange::gone,
         "its partial was removed",
         "completed elsewhere",
         "idle, its partial was removed"},
        {"moved into place by another host",
         true,
         {true, false, HELD, ONE},
         PartialChange::gone,
         "its partial was removed",
         "completed elsewhere",
         "idle, its partial was removed"},
        {"another file under its name",
         true,
         {true, true, HELD, TWO},
         PartialChange::replaced,
         "its partial was replaced by another file",
         "its partial was replaced by another file",
         "idle"},
        {"grown by another host",
         true,
         {true, true, HELD + 10, ONE},
         PartialChange::resized,
         "its partial changed length on disk",
         "its partial changed length on disk",
         "idle"},
        {"cut short",
         true,
         {true, true, HELD - 10, ONE},
         PartialChange::resized,
         "its partial changed length on disk",
         "its partial changed length on disk",
         "idle"},
        {"none made, none there",
         false,
         {false, false, 0, {}},
         PartialChange::none,
         nullptr,
         nullptr,
         "idle"},
        {"none made, one there now",
         false,
         {true, true, 4096, TWO},
         PartialChange::made,
         "a partial of it was made elsewhere",
         "a partial of it was made elsewhere",
         "idle"},
    };
    // The session always remembers ONE, and the row's disk state is set against it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.note);
        Session s = session();
        s.on_disk = c.on_disk;
        s.id = ONE;
        // A session without a partial holds nothing, as when Service opens one. Left at HELD, the
        // state would be one that Service::open_session() does not create.
        if (!c.on_disk) s.held = 0;
        const PartialChange got = partial_change(s, c.d);
        EXPECT_EQ(got, c.want);
        // No change has no text, and EXPECT_STREQ matches a null pointer only with another null.
        // Service returns before it asks for a text in that case.
        EXPECT_STREQ(change_text(got, false), c.text);
        // The flag says that a file of this name and size is stored. It alters the words for gone
        // only: a partial that vanished while the whole file appeared was completed, not lost.
        EXPECT_STREQ(change_text(got, true), c.text_whole);
        // An idle session is closed anyway, so only a vanished partial is worth adding to the
        // reason; a replaced or resized one still reads plain idle.
        EXPECT_STREQ(idle_text(got, false), c.idle);
    }
    EXPECT_STREQ(idle_text(PartialChange::gone, true), "idle, completed elsewhere");
}

// With a partial on disk the offset plays no part here, even when the chunk lies past its end,
// because plan_chunk() judges the position once the session is open. Without one, only offset 0
// can begin an upload, so a single byte in is already refused.
TEST(PlanLoneChunk, GoesOnFromThePartialOrBeginsAtTheStartOnly) {
    struct Case {
        const char* note;
        bool has_partial;
        int32_t offset;
        LoneChunk want;
    } cases[] = {
        {"a partial on disk", true, HELD, LoneChunk::pick_up},
        {"a partial, a chunk from the start", true, 0, LoneChunk::pick_up},
        {"a partial, a chunk beyond it (plan_chunk refuses it)", true, 3 * CHUNK_SIZE,
         LoneChunk::pick_up},
        {"nothing held, the first chunk", false, 0, LoneChunk::begin},
        {"nothing held, a later chunk", false, CHUNK_SIZE, LoneChunk::refuse},
        {"nothing held, one byte in", false, 1, LoneChunk::refuse},
    };
    for (const Case& c : cases) {
        // The length of 10 only makes the message a chunk rather than a request.
        SCOPED_TRACE(c.note);
        EXPECT_EQ(plan_lone_chunk(chunk(c.offset, 10), c.has_partial), c.want);
    }
}

// Going back one chunk makes the client send bytes already held. plan_chunk() has them compared,
// so a file changed since the earlier run is noticed before new bytes are added. With two chunks
// held the answer is CHUNK_SIZE; with 100 bytes held it stops at 0 instead of going negative.
TEST(PlanRequest, ResumesOneChunkBackAndTakesOverFromAnEarlierRun) {
    RequestPlan same = plan_request(session(), OWNER);
    EXPECT_FALSE(same.take_over);
    EXPECT_FALSE(same.wait_for_completion);
    EXPECT_EQ(same.resume, HELD - CHUNK_SIZE);
    EXPECT_TRUE(plan_request(session(), OTHER).take_over);
    EXPECT_EQ(plan_request(session(100), OWNER).resume, 0) << "less than a chunk held";
    // While the file is being put in place, even another client's request waits for the outcome:
    // Service holds its reply and sends the size or -1 when completion ends.
    EXPECT_TRUE(plan_request(session(SIZE, true), OTHER).wait_for_completion);
}

// Each step of an upload without a session, from what the service has
// looked up so far: the stored file, the machine's sessions, the partial,
// the names bound and the room, each asked only once it matters.
TEST(PlanUnopened, AsksForEachFactInTurnAndAnswersFromThem) {
    using S = UnopenedStep;
    // Unasked differs from no: it makes the rule ask for the fact, while no is an answer it
    // decides on. Service starts with them unasked and fills in one per turn.
    const Known Y = Known::yes, N = Known::no, U = Known::unasked;
    // Each row is one turn of Service::open_unopened(). Requests go from the stored file to the
    // names, the partial and the room. Chunks look up the partial before the names, and ask for
    // room only when there is no partial. For a partial the room asked is SIZE - HELD bytes and 0
    // inodes; for a new upload it is SIZE bytes and 4 inodes. Columns that don't concern the
    // expected step hold fillers and are not compared.
    struct Case {
        const char* note;
        int32_t size, offset, len;  // len 0: a request
        int64_t stored;
        bool all_completing;
        Known stored_holds, partial;
        int32_t partial_held;
        Known may_store, room;
        S::Do want;
        const char* why;
        int64_t bytes, inodes;  // asked for by check_room
        Begin how;              // by begin
    } cases[] = {
        // Requests.
        {"stored whole", SIZE, 0, 0, SIZE, false, U, U, 0, U, U, S::answer_stored, nullptr, 0, 0,
         Begin::request},
        {"an empty file, any size stored", 0, 0, 0, 5, false, U, U, 0, U, U, S::answer_stored,
         nullptr, 0, 0, Begin::request},
        {"stored at another size: the names first", SIZE, 0, 0, 10, false, U, U, 0, U, U,
         S::check_names, nullptr, 0, 0, Begin::request},
        {"its machine's all completing: a request still asks", SIZE, 0, 0, -1, true, U, U, 0, U, U,
         S::check_names, nullptr, 0, 0, Begin::request},
        {"past the names bound (logged by the check)", SIZE, 0, 0, -1, false, U, U, 0, N, U,
         S::refuse, nullptr, 0, 0, Begin::request},
        {"names pass: the partial", SIZE, 0, 0, -1, false, U, U, 0, Y, U, S::look_up_partial,
         nullptr, 0, 0, Begin::request},
        {"a partial: room for what it lacks", SIZE, 0, 0, -1, false, U, Y, HELD, Y, U,
         S::check_room, nullptr, SIZE - HELD, 0, Begin::request},
        {"no partial: room for all, and its files", SIZE, 0, 0, -1, false, U, N, 0, Y, U,
         S::check_room, nullptr, SIZE, 4, Begin::request},
        {"no room (logged by the check)", SIZE, 0, 0, -1, false, U, N, 0, Y, N, S::refuse, nullptr,
         0, 0, Begin::request},
        {"room: it begins", SIZE, 0, 0, -1, false, U, Y, HELD, Y, Y, S::begin, nullptr, 0, 0,
         Begin::request},
        // Chunks.
        {"stored whole: compared first", SIZE, 3 * CHUNK_SIZE, CHUNK_SIZE, SIZE, true, U, U, 0, U,
         U, S::compare_stored, nullptr, 0, 0, Begin::request},
        {"the stored file holds it: answered", SIZE, 3 * CHUNK_SIZE, CHUNK_SIZE, SIZE, false, Y, U,
         0, U, U, S::answer_stored, nullptr, 0, 0, Begin::request},
        {"the stored file differs", SIZE, 3 * CHUNK_SIZE, CHUNK_SIZE, SIZE, false, N, U, 0, U, U,
         S::refuse, "chunk differs from the stored file", 0, 0, Begin::request},
        {"its machine's uploads are all being stored", SIZE, 0, CHUNK_SIZE, -1, true, U, U, 0, U, U,
         S::drop, "chunk while its machine's uploads are all being stored", 0, 0, Begin::request},
        {"the partial first", SIZE, HELD, CHUNK_SIZE, 10, false, U, U, 0, U, U, S::look_up_partial,
         nullptr, 0, 0, Begin::request},
        {"nothing held, not its first chunk", SIZE, HELD, CHUNK_SIZE, -1, false, U, N, 0, U, U,
         S::refuse, "no upload of this file under way", 0, 0, Begin::request},
        {"a partial: the names", SIZE, HELD, CHUNK_SIZE, -1, false, U, Y, HELD, U, U,
         S::check_names, nullptr, 0, 0, Begin::request},
        {"a partial, past the names bound", SIZE, HELD, CHUNK_SIZE, -1, false, U, Y, HELD, N, U,
         S::refuse, nullptr, 0, 0, Begin::request},
        {"a partial: picked up, no room asked", SIZE, HELD, CHUNK_SIZE, -1, false, U, Y, HELD, Y, U,
         S::begin, nullptr, 0, 0, Begin::from_disk},
        {"its first chunk: room as its request", SIZE, 0, CHUNK_SIZE, -1, false, U, N, 0, Y, U,
         S::check_room, nullptr, SIZE, 4, Begin::request},
        {"its first chunk, no room", SIZE, 0, CHUNK_SIZE, -1, false, U, N, 0, Y, N, S::refuse,
         nullptr, 0, 0, Begin::request},
        {"its first chunk begins it", SIZE, 0, CHUNK_SIZE, -1, false, U, N, 0, Y, Y, S::begin,
         nullptr, 0, 0, Begin::first_chunk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.note);
        DataMessage m = chunk(c.offset, c.len);
        // chunk() fills in SIZE, so the row's own size must replace it; the empty file depends on
        // this.
        m.fileSize = c.size;
        Unopened u;
        u.stored_size = c.stored;
        u.machine_all_completing = c.all_completing;
        u.stored_holds = c.stored_holds;
        u.partial = c.partial;
        u.partial_held = c.partial_held;
        u.may_store = c.may_store;
        u.room = c.room;
        // The rule keeps nothing between calls, so a row can start in the middle of the sequence
        // with the facts gathered by then.
        UnopenedStep st = plan_unopened(m, u);
        EXPECT_EQ(st.what, c.want);
        // A refusal without a reason follows a check that has counted and logged it already.
        // Service counts only when a reason is given, so one here would count the datagram twice.
        EXPECT_STREQ(st.why, c.why);
        if (c.want == S::answer_stored) {
            // A client may resend many chunks of a stored file, and each would add a line.
            EXPECT_EQ(st.log, c.len == 0) << "a request is logged";
        }
        if (c.want == S::check_room) {
            EXPECT_EQ(st.bytes, c.bytes);
            EXPECT_EQ(st.inodes, c.inodes);
        }
        if (c.want == S::begin) {
            EXPECT_EQ(st.how, c.how);
            // No row that begins is for an empty file, the one kind that completes on opening;
            // that case is checked further down.
            EXPECT_FALSE(st.complete);
        }
    }
    // Nothing on disk, with names and room granted: the facts under which an upload begins anew.
    // Used for the empty file at the end of the test.
    Unopened empty;
    empty.partial = Known::no;
    empty.may_store = empty.room = Known::yes;
    // What a session begun is: a request's has only asked, and its owner
    // goes on one chunk back; a chunk's goes on from what is held.
    Unopened held;
    // The same grants with two chunks in a partial, so that both a request and a chunk reach begin
    // in a single call.
    held.partial = Known::yes;
    held.partial_held = HELD;
    held.may_store = held.room = Known::yes;
    UnopenedStep asked = plan_unopened(chunk(0, 0), held);
    // An asking session has written nothing yet, and must have its slot confirmed by
    // keep_slot_step() before its first write.
    EXPECT_TRUE(asked.asking);
    // first_held is where this client's sending starts, and the completion line reports size minus
    // first_held as received. After a request that is 4 - 1 = 3 chunks, as one is sent again; for
    // the chunk picked up below it is 4 - 2 = 2.
    EXPECT_EQ(asked.first_held, HELD - CHUNK_SIZE);
    UnopenedStep picked = plan_unopened(chunk(HELD, CHUNK_SIZE), held);
    EXPECT_FALSE(picked.asking);
    EXPECT_EQ(picked.first_held, HELD);
    // One file, one session: a partial another session writes under
    // another name, or another receiver holds locked, begins none.
    for (bool taken : {true, false}) {
        // Just one of the two flags is set in each round, so each must refuse by itself, for a
        // request and for a chunk alike, although names and room are granted.
        Unopened other = held;
        other.partial_taken = taken;
        other.partial_elsewhere = !taken;
        for (const DataMessage& m : {chunk(0, 0), chunk(HELD, CHUNK_SIZE)}) {
            UnopenedStep st = plan_unopened(m, other);
            EXPECT_EQ(st.what, UnopenedStep::refuse);
            EXPECT_STREQ(st.why, "another upload writes this file");
        }
    }
    DataMessage nothing = chunk(0, 0);
    // A file of size 0 has no chunk that could complete it, so its request must.
    nothing.fileSize = 0;
    EXPECT_TRUE(plan_unopened(nothing, empty).complete) << "an empty file completes at once";
    EXPECT_FALSE(plan_unopened(nothing, empty).asking) << "nor holds a slot it could lose";
}

// Who gives way to a new session: each case is the table before each step
// and the step the rules take.
TEST(FreeSlot, TheMachineFirstThenTheTableThenTheReceiversBound) {
    using S = SlotStep;
    // Written out here rather than taken from the rules, so a change of wording shows. The closed
    // session's log line carries this text.
    const char* FOR_MACHINE =
        "too many uploads from this machine at once, closed its least recently active";
    const char* FOR_TABLE = "too many uploads at once, closed the least recently active";
    // The facts as they stand before a call of next(), and the step it must return for them.
    struct Turn {
        SlotFacts facts;
        S::Do want;
        const char* why;
    };
    // All flags start false. That makes none mean either that there is room or, right after
    // take_receivers, that the take failed and no session that has written can be closed. What it
    // means depends on the step before.
    SlotFacts none, took, machine_full, machine_gives, table_full, table_gives, sending;
    took.took = true;
    machine_full.machine_full = true;
    machine_gives.machine_full = machine_gives.machine_can_give = true;
    table_full.table_full = true;
    table_gives.table_full = table_gives.table_can_give = true;
    sending.can_give_sending = true;
    struct Case {
        const char* note;
        // The turns differ in number and order from case to case. In the longest, closing a
        // session that has written is followed by another take and, if that fails too, by another
        // pass over the idle ones. A refusal at the receiver's bound comes only after the idle
        // were closed and the take was tried again.
        std::vector<Turn> turns;
    } cases[] = {
        {"room everywhere", {{none, S::take_receivers, nullptr}, {took, S::done, nullptr}}},
        {"the machine's own oldest gives way",
         {{machine_gives, S::close_machine_oldest, FOR_MACHINE},
          {none, S::take_receivers, nullptr},
          {took, S::done, nullptr}}},
        {"the machine's are all being stored", {{machine_full, S::refuse, ALL_COMPLETING}}},
        {"a full table: the idle go first",
         {{table_gives, S::close_idle, nullptr},
          {none, S::take_receivers, nullptr},
          {took, S::done, nullptr}}},
        {"still full: the least recently active",
         {{table_gives, S::close_idle, nullptr},
          {table_gives, S::close_least_recent, FOR_TABLE},
          {none, S::take_receivers, nullptr},
          {took, S::done, nullptr}}},
        {"full of uploads being stored",
         {{table_full, S::close_idle, nullptr}, {table_full, S::refuse, ALL_COMPLETING}}},
        {"the machine, then the table",
         {{machine_gives, S::close_machine_oldest, FOR_MACHINE},
          {table_gives, S::close_idle, nullptr},
          {table_gives, S::close_least_recent, FOR_TABLE},
          {none, S::take_receivers, nullptr},
          {took, S::done, nullptr}}},
        {"the receiver's bound: the idle first",
         {{none, S::take_receivers, nullptr},
          {none, S::close_idle, nullptr},
          {none, S::take_receivers, nullptr},
          {took, S::done, nullptr}}},
        {"the receiver's bound: this loop's that has written, and again",
         {{none, S::take_receivers, nullptr},
          {sending, S::close_idle, nullptr},
          {none, S::take_receivers, nullptr},
          {sending, S::close_least_recent_sending, FOR_TABLE},
          {none, S::take_receivers, nullptr},
          {none, S::close_idle, nullptr},
          {none, S::take_receivers, nullptr},
          {took, S::done, nullptr}}},
        {"the receiver's bound, none of this loop's has written",
         {{none, S::take_receivers, nullptr},
          {none, S::close_idle, nullptr},
          {none, S::take_receivers, nullptr},
          {none, S::refuse, TOO_MANY}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.note);
        // A fresh plan for each case, as Service::free_slot() makes one per new session. The same
        // facts give different steps by turn: a full table that can give first yields close_idle,
        // then close_least_recent. A plan carried over would skip the idle pass.
        FreeSlot plan;
        for (size_t i = 0; i < c.turns.size(); ++i) {
            // Adds the turn's index to a failure, since a case may repeat the same facts.
            SCOPED_TRACE(i);
            SlotStep st = plan.next(c.turns[i].facts);
            EXPECT_EQ(st.what, c.turns[i].want);
            // close_idle has no reason of its own, because each idle session is closed with the
            // text of idle_text().
            EXPECT_STREQ(st.why, c.turns[i].why);
        }
    }
}

// The first argument tells whether the slot was kept, the second whether a session that has
// written can be closed instead. After closing one, Service tries to keep the slot again, so this
// step can repeat until it gets done or refuse. On refuse the asking session itself is closed.
TEST(KeepSlot, AnAskingSessionAboutToWriteKeepsItsSlotOrIsRefused) {
    EXPECT_EQ(keep_slot_step(true, false).what, SlotStep::done);
    SlotStep give = keep_slot_step(false, true);
    EXPECT_EQ(give.what, SlotStep::close_least_recent_sending);
    EXPECT_STREQ(give.why, "too many uploads at once, closed the least recently active");
    SlotStep refuse = keep_slot_step(false, false);
    EXPECT_EQ(refuse.what, SlotStep::refuse);
    EXPECT_STREQ(refuse.why, TOO_MANY);
}

// A partial opened for a session's next bytes must be the file it knows.
TEST(OpenRefusal, APartialReplacedTakenOrChangedIsNotWritten) {
    // A session that has made no partial yet has an empty id, and then the opened file's id is not
    // held against it.
    const FileId ONE{1, 10}, TWO{1, 11};
    // A null result lets the write go ahead. For a session without a partial, the opened file must
    // be empty: 10 bytes found against 0 held is refused, as writing at 0 would overwrite what
    // another put there. A lock held elsewhere refuses even when id and length both match.
    struct Case {
        const char* note;
        bool on_disk;
        FileId was, opened;
        int32_t held, found;
        bool taken, locked;
        const char* want;
    } cases[] = {
        {"its own partial", true, ONE, ONE, HELD, HELD, false, false, nullptr},
        {"another file in its place", true, ONE, TWO, HELD, HELD, false, false,
         "its partial was replaced by another file"},
        {"made for its first bytes", false, {}, TWO, 0, 0, false, false, nullptr},
        {"made by another session's name of the file",
         false,
         {},
         TWO,
         0,
         0,
         true,
         false,
         "another upload writes this file"},
        {"grown since its request",
         false,
         {},
         TWO,
         0,
         10,
         false,
         false,
         "its partial changed on disk"},
        {"locked by another receiver",
         false,
         {},
         TWO,
         0,
         0,
         false,
         true,
         "another upload writes this file"},
        {"its own, locked by another receiver since it let it go", true, ONE, ONE, HELD, HELD,
         false, true, "another upload writes this file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.note);
        Session s = session(c.held);
        s.on_disk = c.on_disk;
        s.id = c.was;
        Partial p;
        p.id = c.opened;
        p.held = c.found;
        // Set apart from taken, which concerns another session of this receiver, while this flag
        // belongs to the opened partial. Both end in the same words.
        p.elsewhere = c.locked;
        EXPECT_STREQ(open_refusal(s, p, c.taken), c.want);
    }
}

// A new name passes while the names stored plus those under way stay below the bound: 1 + 1 = 2 is
// under 3, while 2 + 1 and 3 + 0 reach it. A name already stored passes even at 3 + 2, since
// storing it again adds none.
TEST(NamesBound, ANameHeldAlwaysANewOneBelowTheBoundRecountedWhenItWouldRefuse) {
    EXPECT_TRUE(may_store_name(true, 3, 2, 3)) << "a name it holds";
    EXPECT_TRUE(may_store_name(false, 1, 1, 3));
    EXPECT_FALSE(may_store_name(false, 2, 1, 3)) << "those under way count";
    EXPECT_FALSE(may_store_name(false, 3, 0, 3));
    // The arguments are whether a count exists, the count, the names under way, the bound and the
    // count's age in milliseconds. Counting reads the disk, so an old count serves while it lets
    // the name in, even at 5000 ms. One that would refuse is renewed from 1000 ms on, so files
    // removed meanwhile are noticed, yet repeated refusals don't each cause a count.
    EXPECT_TRUE(recount_names(false, 0, 0, 3, 0)) << "never counted";
    EXPECT_FALSE(recount_names(true, 1, 1, 3, 5000)) << "it would not refuse";
    EXPECT_FALSE(recount_names(true, 2, 1, 3, 999)) << "counted just now";
    EXPECT_TRUE(recount_names(true, 2, 1, 3, 1000));
}

}  // namespace
}  // namespace receiver
