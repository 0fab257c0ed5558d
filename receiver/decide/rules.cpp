#include "receiver/decide/rules.h"

#include "net/ipv4.h"

namespace receiver {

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

}  // namespace receiver
