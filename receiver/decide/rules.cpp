#include "receiver/decide/rules.h"

#include "net/ipv4.h"

namespace receiver {

const char TOO_MANY[] = "too many uploads at once";
const char ALL_COMPLETING[] = "this machine's uploads are all being stored";

namespace {

// Inodes an upload without a partial may make: the partial, its size
// folder and its machine's partial folder, and the machine's folder of
// completed files.
constexpr int64_t NEW_UPLOAD_INODES = 4;

constexpr char CLOSED_FOR_MACHINE[] =
    "too many uploads from this machine at once, closed its least recently active";
constexpr char ANOTHER_WRITES[] = "another upload writes this file";
constexpr char REPLACED[] = "its partial was replaced by another file";
constexpr char CLOSED_FOR_TABLE[] = "too many uploads at once, closed the least recently active";

UnopenedStep step(UnopenedStep::Do what, const char* why = nullptr) {
    UnopenedStep s;
    s.what = what;
    s.why = why;
    return s;
}

UnopenedStep check_room(int64_t bytes, int64_t inodes) {
    UnopenedStep s = step(UnopenedStep::check_room);
    s.bytes = bytes;
    s.inodes = inodes;
    return s;
}

UnopenedStep plan_unopened_request(const DataMessage& m, const Unopened& u) {
    // An empty file is whole at its request. It never replaces a stored
    // file of that name, whatever its size: that would take a file with one
    // datagram that carries nothing.
    if (m.fileSize == 0 ? u.stored_size >= 0 : u.stored_size == m.fileSize) {
        UnopenedStep s = step(UnopenedStep::answer_stored);
        s.log = true;
        return s;
    }
    if (u.may_store == Known::unasked) return step(UnopenedStep::check_names);
    if (u.may_store == Known::no) return step(UnopenedStep::refuse);
    // Only looked at: a request alone makes no file.
    if (u.partial == Known::unasked) return step(UnopenedStep::look_up_partial);
    const bool has_partial = u.partial == Known::yes;
    if (u.room == Known::unasked)
        return check_room(static_cast<int64_t>(m.fileSize) - (has_partial ? u.partial_held : 0),
                          has_partial ? 0 : NEW_UPLOAD_INODES);
    if (u.room == Known::no) return step(UnopenedStep::refuse);
    // One file, one session, one receiver.
    if (has_partial && (u.partial_taken || u.partial_elsewhere))
        return step(UnopenedStep::refuse, ANOTHER_WRITES);
    UnopenedStep s = step(UnopenedStep::begin);
    s.how = Begin::request;
    s.complete = m.fileSize == 0;
    s.asking = m.fileSize > 0;
    s.first_held = verified_resume(has_partial ? u.partial_held : 0);
    return s;
}

UnopenedStep plan_unopened_chunk(const DataMessage& m, const Unopened& u) {
    // A retransmitted last chunk whose completing reply was lost; its bytes
    // are held too, and compared like any others.
    if (u.stored_size == m.fileSize) {
        if (u.stored_holds == Known::unasked) return step(UnopenedStep::compare_stored);
        if (u.stored_holds == Known::yes) return step(UnopenedStep::answer_stored);
        return step(UnopenedStep::refuse, "chunk differs from the stored file");
    }
    // Its machine's uploads are all being put in place, which takes a
    // flush: a refusal would spend its client's sends at once, where the
    // send after a wait finds room.
    if (u.machine_all_completing)
        return step(UnopenedStep::drop, "chunk while its machine's uploads are all being stored");
    if (u.partial == Known::unasked) return step(UnopenedStep::look_up_partial);
    LoneChunk lone = plan_lone_chunk(m, u.partial == Known::yes);
    if (lone == LoneChunk::refuse)
        return step(UnopenedStep::refuse, "no upload of this file under way");
    if (u.may_store == Known::unasked) return step(UnopenedStep::check_names);
    if (u.may_store == Known::no) return step(UnopenedStep::refuse);
    // Beginning, it needs the room its request would have.
    if (lone == LoneChunk::begin) {
        if (u.room == Known::unasked) return check_room(m.fileSize, NEW_UPLOAD_INODES);
        if (u.room == Known::no) return step(UnopenedStep::refuse);
    }
    if (lone == LoneChunk::pick_up && (u.partial_taken || u.partial_elsewhere))
        return step(UnopenedStep::refuse, ANOTHER_WRITES);
    UnopenedStep s = step(UnopenedStep::begin);
    s.how = lone == LoneChunk::begin ? Begin::first_chunk : Begin::from_disk;
    s.first_held = lone == LoneChunk::begin ? 0 : u.partial_held;
    return s;
}

SlotStep slot_step(SlotStep::Do what, const char* why = nullptr) {
    SlotStep s;
    s.what = what;
    s.why = why;
    return s;
}

}  // namespace

int32_t verified_resume(int32_t held) { return held > CHUNK_SIZE ? held - CHUNK_SIZE : 0; }

RequestPlan plan_request(const Session& s, const sockaddr_in& peer) {
    RequestPlan p;
    p.wait_for_completion = s.completing;
    // A client run again after an interruption comes from a new port; it
    // must not be locked out by its own earlier run.
    p.take_over = !net::same_peer(s.owner, peer);
    p.resume = verified_resume(s.held);
    return p;
}

LoneChunk plan_lone_chunk(const DataMessage& m, bool has_partial) {
    if (has_partial) return LoneChunk::pick_up;
    // An upload closed before its first bytes (a machine's bound, or the
    // receiver's, made room for newer ones) left nothing on disk; its
    // client never asks again within a run, and would send that chunk until
    // it gives up. A chunk from the start needs nothing held: it begins the
    // upload under the checks its request met. A later one would leave a
    // hole.
    return m.offset == 0 ? LoneChunk::begin : LoneChunk::refuse;
}

ChunkPlan plan_chunk(const Session& s, const DataMessage& m, const sockaddr_in& peer) {
    ChunkPlan p;
    if (s.completing) {
        p.step = ChunkPlan::drop;
        return p;
    }
    if (!net::same_peer(s.owner, peer)) {
        p.step = ChunkPlan::taken_over;
        return p;
    }
    // Bytes the client believes acknowledged are missing: a power loss took
    // the unflushed tail of the partial, or it was cut short on disk.
    // Answering with the held count would look like a late reply to the
    // client, which would wait out all its attempts; a refusal makes it
    // cancel, and its next run resumes from the disk.
    if (m.offset > s.held) {
        p.step = ChunkPlan::beyond;
        p.log = !s.told_beyond;
        return p;
    }
    int32_t end = m.offset + m.dataLen;  // checked: no overflow, within fileSize
    p.compare_to = end < s.held ? end : s.held;
    if (end > s.held) {
        // Only the bytes not yet held are written.
        p.write_from = s.held - m.offset;
        p.write_count = static_cast<size_t>(end - s.held);
    }
    // A chunk held wholly already (a duplicate, or the resent chunk of a
    // resume) writes nothing; one after which the whole file is held
    // completes the upload, the file now vouched for by the chunk.
    p.held_after = end > s.held ? end : s.held;
    p.complete = p.held_after == s.size;
    return p;
}

UnopenedStep plan_unopened(const DataMessage& m, const Unopened& u) {
    return m.dataLen == 0 ? plan_unopened_request(m, u) : plan_unopened_chunk(m, u);
}

bool may_store_name(bool holds_name, int stored, int coming, int most) {
    // A name the machine holds may always come again: it replaces a file.
    return holds_name || stored + coming < most;
}

bool recount_names(bool counted, int count, int coming, int most, int64_t age_ms) {
    // Counted from the folder once, then kept by the completions; a count
    // that would refuse is taken afresh now and then (files removed
    // meanwhile by hand let it store again).
    constexpr int64_t RECOUNT_MS = 1000;
    return !counted || (count + coming >= most && age_ms >= RECOUNT_MS);
}

const char* open_refusal(const Session& s, const Partial& opened, bool taken) {
    if (s.on_disk && opened.id != s.id) return REPLACED;
    if (taken || opened.elsewhere) return ANOTHER_WRITES;
    if (s.on_disk) return nullptr;
    // Made by someone else since the request: its bytes are unknown.
    if (opened.held != s.held) return "its partial changed on disk";
    return nullptr;
}

PartialChange partial_change(const Session& s, const PartialOnDisk& d) {
    if (!s.on_disk) return d.linked ? PartialChange::made : PartialChange::none;
    if (!d.linked) return PartialChange::gone;
    if (d.id != s.id) return PartialChange::replaced;
    // Linked, but not under the partial's name: moved into place.
    if (!d.named) return PartialChange::gone;
    if (d.length != s.held) return PartialChange::resized;
    return PartialChange::none;
}

const char* change_text(PartialChange c, bool stored_whole) {
    switch (c) {
    case PartialChange::none: return nullptr;
    case PartialChange::made: return "a partial of it was made elsewhere";
    case PartialChange::gone:
        return stored_whole ? "completed elsewhere" : "its partial was removed";
    case PartialChange::replaced: return REPLACED;
    case PartialChange::resized: return "its partial changed length on disk";
    }
    return nullptr;
}

const char* idle_text(PartialChange c, bool stored_whole) {
    if (c != PartialChange::gone) return "idle";
    return stored_whole ? "idle, completed elsewhere" : "idle, its partial was removed";
}

bool relies_on_memory(const ChunkPlan& p, const DataMessage& m) {
    return p.step == ChunkPlan::taken_over || p.step == ChunkPlan::beyond ||
           (p.step == ChunkPlan::go_on && p.compare_to > m.offset);
}

SlotStep FreeSlot::next(const SlotFacts& f) {
    switch (stage_) {
    case Stage::machine:
        stage_ = Stage::table;
        // The bound per machine holds exactly with several loops: all of
        // one machine's datagrams reach one loop.
        if (f.machine_full) {
            // The machine has its fill: its own least recently active
            // upload makes room (it stays resumable), never another
            // machine's.
            if (!f.machine_can_give) return slot_step(SlotStep::refuse, ALL_COMPLETING);
            return slot_step(SlotStep::close_machine_oldest, CLOSED_FOR_MACHINE);
        }
        return next(f);
    case Stage::table:
        if (!f.table_full) {
            stage_ = Stage::take;
            return next(f);
        }
        stage_ = Stage::table_idle_closed;
        return slot_step(SlotStep::close_idle);
    case Stage::table_idle_closed:
        stage_ = Stage::take;
        if (f.table_full) {
            // Still full. A request costs nothing to send, so refusing here
            // would let a flood of them lock every client out until they
            // idle away. A closed upload stays resumable from its partial,
            // and its client, if still sending, is picked up from the disk
            // on its next chunk.
            if (!f.table_can_give) return slot_step(SlotStep::refuse, ALL_COMPLETING);
            return slot_step(SlotStep::close_least_recent, CLOSED_FOR_TABLE);
        }
        return next(f);
    // The bound of sessions at once is the receiver's, over all loops (each
    // table alone holds that many): past it, a session that has only asked,
    // of any loop, gives its slot way (see UploadCount). With every slot
    // held by one that has written, this loop closes its own least
    // recently active such session, as from a full table; with none, it
    // refuses. Alone, the table's bound comes first and this never fails.
    case Stage::take: stage_ = Stage::taken; return slot_step(SlotStep::take_receivers);
    case Stage::taken:
        if (f.took) return slot_step(SlotStep::done);
        stage_ = Stage::take_again;
        return slot_step(SlotStep::close_idle);
    case Stage::take_again: stage_ = Stage::taken_again; return slot_step(SlotStep::take_receivers);
    case Stage::taken_again:
        if (f.took) return slot_step(SlotStep::done);
        stage_ = Stage::take;
        if (!f.can_give_sending) return slot_step(SlotStep::refuse, TOO_MANY);
        return slot_step(SlotStep::close_least_recent_sending, CLOSED_FOR_TABLE);
    }
    return slot_step(SlotStep::refuse, TOO_MANY);
}

SlotStep keep_slot_step(bool kept, bool can_give_sending) {
    if (kept) return slot_step(SlotStep::done);
    // A newer session took its slot, and every other is held by one that
    // has written: this loop's least recently active of those makes room,
    // as for a new session.
    if (!can_give_sending) return slot_step(SlotStep::refuse, TOO_MANY);
    return slot_step(SlotStep::close_least_recent_sending, CLOSED_FOR_TABLE);
}

}  // namespace receiver
