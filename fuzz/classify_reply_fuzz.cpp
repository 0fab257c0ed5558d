// Fuzzes the client's judgement of replies (classify_reply) across the
// state of an upload: the chunk in flight moves on with every reply it
// accepts, and every reply is received into the one AckMessage that the
// client reuses, so a short datagram leaves the tail of an earlier one
// behind it, as the real receive does.
//
// Each verdict is checked against the rule the receiver relies on, worked
// out from the datagram alone: accepted only for a whole reply that names
// the chunk's file and size and holds the bytes up to the chunk's end;
// stale for a whole reply of the same file that holds no more than the
// chunk's start; rejected otherwise. A verdict drawn from bytes an earlier
// reply left behind, or a chunk counted as delivered by a reply to another
// send, aborts.
//
// Input: name length and bytes, file size, offset, chunk length, a mode
// byte (odd: take the numbers as they are, even: make them a state the
// client can be in), then operations of one byte each with their operands
// (see below) until the input ends.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/transfer.h"
#include "fuzz/input.h"
#include "protocol/messages.h"

namespace {

// Operations an input may hold; bounded so one input stays quick.
constexpr int MAX_OPERATIONS = 2000;

const char* verdict_name(ReplyVerdict v) {
    switch (v) {
    case ReplyVerdict::accepted: return "accepted";
    case ReplyVerdict::stale: return "stale";
    case ReplyVerdict::rejected: return "rejected";
    }
    return "?";
}

// The rule, from the received datagram alone.
ReplyVerdict expected(const DataMessage& sent, const unsigned char* dgram, int len) {
    if (len != ACK_MESSAGE_SIZE) return ReplyVerdict::rejected;
    AckMessage r;
    std::memcpy(&r, dgram, sizeof r);
    if (std::strncmp(r.fileName, sent.fileName, NAME_SIZE) != 0 || r.fileSize != sent.fileSize)
        return ReplyVerdict::rejected;
    int64_t end = static_cast<int64_t>(sent.offset) + sent.dataLen;
    if (r.offset == end) return ReplyVerdict::accepted;
    if (r.offset >= 0 && r.offset <= sent.offset) return ReplyVerdict::stale;
    return ReplyVerdict::rejected;
}

[[noreturn]] void fail(const DataMessage& sent, const AckMessage& reply, int len, ReplyVerdict got,
                       ReplyVerdict want) {
    std::fprintf(stderr,
                 "classify_reply: %s, want %s: chunk size %d offset %d dataLen %d; reply of %d bytes,"
                 " size %d offset %d\n",
                 verdict_name(got), verdict_name(want), sent.fileSize, sent.offset, sent.dataLen, len,
                 reply.fileSize, reply.offset);
    std::abort();
}

int32_t chunk_length(int32_t size, int32_t offset) {
    int64_t left = static_cast<int64_t>(size) - offset;
    return static_cast<int32_t>(left < CHUNK_SIZE ? left : CHUNK_SIZE);
}

// Makes the numbers a state the client can be in: a file of 1 byte or
// more, a chunk of 1 to 4096 bytes that lies inside it.
void make_reachable(DataMessage& m) {
    int64_t size = m.fileSize;
    if (size < 0) size = -(size + 1);
    if (size == 0) size = 1;
    m.fileSize = static_cast<int32_t>(size);
    m.offset = static_cast<int32_t>((static_cast<int64_t>(m.offset) & INT32_MAX) % size);
    int32_t most = chunk_length(m.fileSize, m.offset);
    m.dataLen = 1 + static_cast<int32_t>((static_cast<int64_t>(m.dataLen) & INT32_MAX) % most);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    DataMessage sent;
    std::memset(&sent, 0, sizeof sent);
    // The client's name always ends with a NUL inside the field.
    size_t name_len = in.u8() % NAME_SIZE;
    in.bytes(sent.fileName, name_len);
    sent.fileSize = in.i32();
    sent.offset = in.i32();
    sent.dataLen = in.i32();
    bool raw_numbers = in.u8() & 1;
    if (!raw_numbers) make_reachable(sent);

    // The client's record is not cleared before the first reply.
    AckMessage ack;
    std::memset(&ack, 0xa5, sizeof ack);

    for (int op = 0; op < MAX_OPERATIONS && !in.empty(); ++op) {
        uint8_t code = in.u8();
        unsigned char dgram[ACK_MESSAGE_SIZE];
        int len;
        if ((code & 1) == 0) {
            // Any bytes at all.
            len = in.u16() % (ACK_MESSAGE_SIZE + 1);
            len = static_cast<int>(in.bytes(dgram, static_cast<size_t>(len)));
        } else {
            // A reply shaped after the chunk, nearly right or right.
            AckMessage r;
            std::memset(&r, 0, sizeof r);
            std::memcpy(r.fileName, sent.fileName, NAME_SIZE);
            r.fileSize = sent.fileSize;
            int64_t end = static_cast<int64_t>(sent.offset) + sent.dataLen;
            int64_t offsets[8] = {end, end - 1, end + 1, sent.offset, static_cast<int64_t>(sent.offset) - in.u16(),
                                  0, -1, in.i32()};
            r.offset = static_cast<int32_t>(offsets[(code >> 1) & 7]);
            switch ((code >> 4) & 3) {
            case 1: r.fileName[in.u8()] ^= static_cast<char>(1 + in.u8() % 255); break;
            case 2: r.fileSize ^= static_cast<int32_t>(1u << (in.u8() % 32)); break;
            default: break;
            }
            std::memcpy(dgram, &r, sizeof r);
            len = (code & 0x40) ? in.u16() % ACK_MESSAGE_SIZE : ACK_MESSAGE_SIZE;
        }
        // The receive fills only the front of the record.
        std::memcpy(&ack, dgram, static_cast<size_t>(len));

        ReplyVerdict got = classify_reply(sent, ack, len);
        ReplyVerdict want = expected(sent, dgram, len);
        if (got != want) fail(sent, ack, len, got, want);

        if (got == ReplyVerdict::accepted) {
            // The upload moves on to the next chunk, as the client's loop does.
            if (raw_numbers) break;
            sent.offset += sent.dataLen;
            if (sent.offset >= sent.fileSize) break;
            sent.dataLen = chunk_length(sent.fileSize, sent.offset);
        }
    }
    return 0;
}
