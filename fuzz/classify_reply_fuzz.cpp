// Fuzzes the client's judgement of replies (classify_reply) against a model
// of a sound receiver, not against a second copy of the rule.
//
// The model holds the file's bytes contiguously from the resume position,
// as the real receiver does, and remembers every answer it gave. The client
// sends the chunk at its position; the input decides what happens to it and
// what comes back: the chunk arrives and is answered, or is lost; an
// earlier answer arrives late or twice; an answer about another upload; a
// receiver that claims bytes it was never sent; a cut datagram; any bytes.
// Every datagram is received into the one AckMessage the client reuses, so
// a short one leaves the tail of an earlier one behind it.
//
// What must hold, whatever the input:
//  - a chunk counts as delivered only when the model holds it;
//  - the answer to a delivered chunk is accepted;
//  - a late or repeated answer of the sound receiver never costs an attempt;
//  - an answer about another file or size, a claim of bytes beyond the
//    chunk's end or inside it, a refusal, or a datagram that is not a whole
//    record is rejected;
//  - the verdict depends only on the bytes received, never on leftovers.
// A failure prints the case and aborts.
//
// Input: name length and bytes, file size, resume position, a mode byte
// (odd: take the numbers as they are, then a chunk length, and check only
// what holds for any numbers), then operations of one byte each with their
// operands (see below) until the input ends.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "client/transfer.h"
#include "fuzz/input.h"
#include "protocol/messages.h"

namespace {

// Operations an input may hold; bounded so one input stays quick.
constexpr int MAX_OPERATIONS = 2000;
// Answers the model remembers for replaying; older ones are forgotten.
constexpr size_t MAX_HISTORY = 64;

const char* verdict_name(ReplyVerdict v) {
    switch (v) {
    case ReplyVerdict::accepted: return "accepted";
    case ReplyVerdict::stale: return "stale";
    case ReplyVerdict::rejected: return "rejected";
    }
    return "?";
}

[[noreturn]] void fail(const char* what, const DataMessage& sent, const unsigned char* dgram,
                       int len, ReplyVerdict got) {
    AckMessage r;
    std::memset(&r, 0, sizeof r);
    std::memcpy(&r, dgram, static_cast<size_t>(len));
    std::fprintf(
        stderr,
        "classify_reply: %s (verdict %s): chunk size %d offset %d dataLen %d; reply of %d bytes,"
        " size %d offset %d\n",
        what, verdict_name(got), sent.fileSize, sent.offset, sent.dataLen, len, r.fileSize,
        r.offset);
    std::abort();
}

int32_t chunk_length(int32_t size, int32_t offset) {
    int64_t left = static_cast<int64_t>(size) - offset;
    return static_cast<int32_t>(left < CHUNK_SIZE ? left : CHUNK_SIZE);
}

// A whole answer of a receiver about the upload `sent` names.
AckMessage answer(const DataMessage& sent, int32_t offset) {
    AckMessage r;
    std::memset(&r, 0, sizeof r);
    std::memcpy(r.fileName, sent.fileName, NAME_SIZE);
    r.fileSize = sent.fileSize;
    r.offset = offset;
    return r;
}

// Receives `len` bytes of `dgram` into the client's record and judges them;
// judges them again over a record whose leftovers differ in every byte,
// which must not change the verdict.
ReplyVerdict receive(const DataMessage& sent, AckMessage& ack, const unsigned char* dgram,
                     int len) {
    std::memcpy(&ack, dgram, static_cast<size_t>(len));
    ReplyVerdict v = classify_reply(sent, ack, len);
    AckMessage other;
    unsigned char* o = reinterpret_cast<unsigned char*>(&other);
    const unsigned char* a = reinterpret_cast<const unsigned char*>(&ack);
    for (size_t i = 0; i < sizeof other; ++i) o[i] = static_cast<unsigned char>(~a[i]);
    std::memcpy(&other, dgram, static_cast<size_t>(len));
    if (classify_reply(sent, other, len) != v)
        fail("verdict depends on leftovers", sent, dgram, len, v);
    return v;
}

void expect(bool ok, const char* what, const DataMessage& sent, const unsigned char* dgram, int len,
            ReplyVerdict got) {
    if (!ok) fail(what, sent, dgram, len, got);
}

// What holds for any numbers in the chunk, however unreachable.
void check_any(const DataMessage& sent, AckMessage& ack, fuzz::Input& in) {
    for (int op = 0; op < MAX_OPERATIONS && !in.empty(); ++op) {
        const uint8_t code = in.u8();
        unsigned char dgram[ACK_MESSAGE_SIZE];
        int len;
        AckMessage r;
        if (code & 1) {
            // An answer shaped after the chunk, whole or cut.
            const int64_t end = static_cast<int64_t>(sent.offset) + sent.dataLen;
            const int64_t offsets[4] = {end, sent.offset, in.i32(), end + 1};
            r = answer(sent, static_cast<int32_t>(static_cast<uint32_t>(offsets[(code >> 1) & 3])));
            std::memcpy(dgram, &r, sizeof r);
            len = (code & 8) ? in.u16() % (ACK_MESSAGE_SIZE + 1) : ACK_MESSAGE_SIZE;
        } else {
            // Any bytes at all.
            len = static_cast<int>(in.bytes(dgram, in.u16() % (ACK_MESSAGE_SIZE + 1)));
            std::memset(&r, 0, sizeof r);
            std::memcpy(&r, dgram, static_cast<size_t>(len));
        }
        ReplyVerdict v = receive(sent, ack, dgram, len);
        if (v == ReplyVerdict::rejected) continue;
        expect(len == ACK_MESSAGE_SIZE, "a cut datagram counts", sent, dgram, len, v);
        expect(names_equal(r.fileName, sent.fileName) && r.fileSize == sent.fileSize,
               "an answer about another upload counts", sent, dgram, len, v);
        const int64_t end = static_cast<int64_t>(sent.offset) + sent.dataLen;
        // Only a chunk that itself ends below 0 can be matched by a negative
        // position; for any other a negative one is a refusal.
        if (end >= 0) expect(r.offset >= 0, "a refusal counts", sent, dgram, len, v);
        if (v == ReplyVerdict::accepted)
            expect(r.offset == end, "accepted short of the chunk's end", sent, dgram, len, v);
        else
            expect(r.offset <= sent.offset, "stale though it claims more than the chunk's start",
                   sent, dgram, len, v);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    DataMessage sent;
    std::memset(&sent, 0, sizeof sent);
    // The client's name always ends with a NUL inside the field.
    size_t name_len = in.bytes(sent.fileName, in.u8() % NAME_SIZE);
    name_len = strnlen(sent.fileName, name_len);
    int32_t file_size = in.i32();
    int32_t resume = in.i32();
    bool raw_numbers = in.u8() & 1;

    // The client's record is not cleared before the first reply.
    AckMessage ack;
    std::memset(&ack, 0xa5, sizeof ack);

    if (raw_numbers) {
        sent.fileSize = file_size;
        sent.offset = resume;
        sent.dataLen = in.i32();
        check_any(sent, ack, in);
        return 0;
    }

    // A state the client can be in: a file of 1 byte or more, resumed
    // somewhere inside it.
    int64_t fsize = file_size;
    if (fsize < 0) fsize = -(fsize + 1);
    if (fsize == 0) fsize = 1;
    sent.fileSize = static_cast<int32_t>(fsize);
    sent.offset = static_cast<int32_t>((static_cast<int64_t>(resume) & INT32_MAX) % fsize);
    sent.dataLen = chunk_length(sent.fileSize, sent.offset);

    int64_t held = sent.offset;    // what the model holds, from the start
    std::vector<int32_t> history;  // the model's answers, oldest first
    auto remember = [&](int32_t offset) {
        if (history.size() == MAX_HISTORY) history.erase(history.begin());
        history.push_back(offset);
    };

    for (int op = 0; op < MAX_OPERATIONS && !in.empty(); ++op) {
        const uint8_t code = in.u8();
        const int64_t end = static_cast<int64_t>(sent.offset) + sent.dataLen;
        unsigned char dgram[ACK_MESSAGE_SIZE];
        int len = ACK_MESSAGE_SIZE;
        AckMessage r;
        ReplyVerdict v;
        // What the verdict on an answer built below must be.
        enum class Must { accept, keep_attempt, reject } must = Must::reject;
        const char* what = "";
        switch (code % 7) {
        case 0: {
            // The chunk arrives; the model takes it and answers.
            if (sent.offset <= held && end > held) held = end;
            r = answer(sent, static_cast<int32_t>(held));
            remember(r.offset);
            must = Must::accept;
            what = "the answer to a delivered chunk is not accepted";
            break;
        }
        case 1:
            // The chunk is lost: no answer; the client will send it again.
            continue;
        case 2: {
            // An earlier answer, late or repeated.
            if (history.empty()) continue;
            r = answer(sent, history[in.u8() % history.size()]);
            must = Must::keep_attempt;
            what = "a late answer of a sound receiver costs an attempt";
            break;
        }
        case 3: {
            // An answer about another upload: another name or another size.
            r = answer(sent, static_cast<int32_t>(held));
            uint8_t how = in.u8();
            if (how & 1) {
                size_t at = in.u8() % (name_len + 1);
                r.fileName[at] = static_cast<char>(r.fileName[at] == 'x' ? 'y' : 'x');
            } else {
                r.fileSize ^= static_cast<int32_t>(1u << (how >> 1) % 32);
            }
            what = "an answer about another upload is not rejected";
            break;
        }
        case 4: {
            // A receiver that claims what it cannot hold: past the chunk's
            // end, inside the chunk, or a refusal.
            int64_t claim;
            uint8_t how = in.u8();
            uint32_t by = static_cast<uint32_t>(in.i32());
            if (how % 3 == 0) {
                claim = end + 1 + by % (static_cast<int64_t>(INT32_MAX) - end + 1);
                if (claim > INT32_MAX) continue;
            } else if (how % 3 == 1) {
                if (sent.dataLen < 2) continue;
                claim = sent.offset + 1 + by % (sent.dataLen - 1);
            } else {
                claim = -1 - static_cast<int64_t>(by % (static_cast<uint64_t>(INT32_MAX) + 1));
            }
            r = answer(sent, static_cast<int32_t>(claim));
            what = "a claim no sound receiver makes is not rejected";
            break;
        }
        case 5: {
            // A cut datagram: the front of an answer that would be accepted.
            r = answer(sent, static_cast<int32_t>(end));
            len = in.u16() % ACK_MESSAGE_SIZE;
            what = "a cut datagram is not rejected";
            break;
        }
        default: {
            // Any bytes at all: whatever the verdict, it is one the bytes
            // themselves support.
            len = static_cast<int>(in.bytes(dgram, in.u16() % (ACK_MESSAGE_SIZE + 1)));
            std::memset(&r, 0, sizeof r);
            std::memcpy(&r, dgram, static_cast<size_t>(len));
            v = receive(sent, ack, dgram, len);
            if (v != ReplyVerdict::rejected) {
                expect(len == ACK_MESSAGE_SIZE && names_equal(r.fileName, sent.fileName) &&
                           r.fileSize == sent.fileSize && r.offset >= 0,
                       "bytes that are no answer about this upload count", sent, dgram, len, v);
                expect(v == ReplyVerdict::stale ? r.offset <= sent.offset : r.offset == end,
                       "a verdict the reply's position does not support", sent, dgram, len, v);
            }
            // Forged bytes can name the chunk's end like a true answer; the
            // model is only checked against what it answered itself, so the
            // case ends here.
            if (v == ReplyVerdict::accepted) return 0;
            continue;
        }
        }

        std::memcpy(dgram, &r, sizeof r);
        v = receive(sent, ack, dgram, len);
        bool ok = must == Must::accept         ? v == ReplyVerdict::accepted
                  : must == Must::keep_attempt ? v != ReplyVerdict::rejected
                                               : v == ReplyVerdict::rejected;
        expect(ok, what, sent, dgram, len, v);
        if (v == ReplyVerdict::accepted) {
            expect(held >= end, "a chunk counted that the receiver does not hold", sent, dgram, len,
                   v);
            // The upload moves on to the next chunk, as the client's loop does.
            sent.offset = static_cast<int32_t>(end);
            if (sent.offset >= sent.fileSize) break;
            sent.dataLen = chunk_length(sent.fileSize, sent.offset);
        }
    }
    return 0;
}
