#include "client/transfer.h"

#include <cstdio>
#include <cstring>

#include "client/progress.h"
#include "client/socket_errors.h"
#include "client/settings.h"
#include "platform/platform.h"

namespace {

const char REJECTED_TEXT[] = "[오류] 잘못된 Ack를 받았습니다.\n";
const char CANCEL_TEXT[] = "[오류] 전송을 취소합니다.\n";

// refused and failed: a receive failed other than by time-out, and was
// reported as fatal (LoopEnd has the same two).
enum class Wait { accepted, timed_out, rejected, refused, failed };

// Waits until `deadline` for the answer to the chunk in msgData. Stale
// replies are skipped without costing an attempt, yet the whole wait keeps
// to the one deadline, so a flood of them cannot stall the upload. Sets
// `heard` when any datagram came.
Wait await_reply(UploadState& s, platform::TimeStamp deadline, bool& heard) {
    // Polling pays only while replies come within the poll window; on a
    // slower link the receive sleeps until the reply wakes it.
    bool poll = s.rto.srtt_us() < platform::POLL_US;
    for (;;) {
        int got =
            platform::receive_datagram_until(s.sock, &s.msgAck, sizeof s.msgAck, deadline, poll);
        if (got == platform::SOCK_FAILED) {
            int code = platform::last_socket_error();
            if (!platform::is_timeout(code)) {
                fatal_socket_error("recv()");
                return platform::is_refused(code) ? Wait::refused : Wait::failed;
            }
            print_socket_error("recv()");
            return Wait::timed_out;
        }
        heard = true;
        ReplyVerdict v = classify_reply(s.msgData, s.msgAck, got);
        if (v == ReplyVerdict::accepted) return Wait::accepted;
        if (v == ReplyVerdict::rejected) return Wait::rejected;
    }
}

// Marks a read that went past the size the receiver was told: the file grew
// during the upload, and such bytes could never be accepted.
constexpr int32_t GREW = -1;

// Reads the chunk at the file's current position into msgData; returns its
// length, 0 at the end of the file or on a read error, or GREW. The chunk
// read ahead is taken instead when there is one: it was read from the same
// position, the next after the chunk sent before.
int32_t read_chunk(UploadState& s) {
    int32_t count;
    if (s.hasAhead) {
        s.hasAhead = false;
        count = s.aheadCount;
        std::memcpy(s.msgData.data, s.ahead, static_cast<size_t>(count));
    } else {
        count = static_cast<int32_t>(std::fread(s.msgData.data, 1, CHUNK_SIZE, s.fp));
    }
    if (static_cast<int64_t>(s.msgData.offset) + count > s.localSize) return GREW;
    return count;
}

// Reads the chunk that follows the one in msgData while its reply is on the
// way; read_chunk takes it once the reply accepts the chunk.
void read_ahead(UploadState& s) {
    s.aheadCount = static_cast<int32_t>(std::fread(s.ahead, 1, CHUNK_SIZE, s.fp));
    s.hasAhead = true;
}

enum class Outcome {
    accepted,
    exhausted,   // the sends used up, the receiver heard from
    unanswered,  // the sends used up without a datagram from the receiver
    vanished,    // the chunk's bytes are no longer in the file
    refused,     // as Wait::refused
    failed,      // as Wait::failed
};

// How long to wait for the reply to the chunk in msgData. The receiver makes
// the file durable before it answers the chunk that completes it, so that
// reply waits for a disk flush, which takes longer than any round trip:
// tens of milliseconds for the last few MiB.
int32_t reply_wait_ms(const UploadState& s) {
    int32_t wait = s.rto.rto_ms();
    bool completes = static_cast<int64_t>(s.msgData.offset) + s.msgData.dataLen == s.localSize;
    return completes && wait < s.requestWaitMs ? s.requestWaitMs : wait;
}

// Sends the chunk in msgData until a reply accepts it, at most MAX_ATTEMPTS
// times, each time waiting as long as s.rto says. After a rejected reply the
// chunk is read again from its own position, so that what is sent always
// matches the offset it names.
Outcome send_chunk(UploadState& s) {
    int32_t sends = 0;
    bool heard = false;
    for (int32_t attempt = 0; attempt < MAX_ATTEMPTS; ++attempt) {
        // One reading: the round trip in microseconds, the deadline from it.
        int64_t sent_us = platform::now_us();
        platform::TimeStamp sent_at = platform::stamp_at_us(sent_us);
        if (platform::send_datagram(s.sock, &s.msgData, sizeof s.msgData) ==
            platform::SOCK_FAILED) {
            // A chunk that did not leave uses up its attempt and goes again.
            print_socket_error("send()");
            continue;
        }
        // Once per chunk, the first time it leaves: the file's position is
        // then just past it.
        if (++sends == 1) read_ahead(s);
        Wait w = await_reply(s, platform::after_ms(sent_at, reply_wait_ms(s)), heard);
        if (w == Wait::accepted) {
            s.rto.answered_us(platform::now_us() - sent_us, sends);
            return Outcome::accepted;
        }
        if (w == Wait::timed_out) {
            s.rto.back_off();
            continue;
        }
        if (w == Wait::refused) return Outcome::refused;
        if (w == Wait::failed) return Outcome::failed;
        platform::print(stdout, "%s", REJECTED_TEXT);
        // The chunk read ahead is read again after this one.
        s.hasAhead = false;
        std::fseek(s.fp, s.msgData.offset, SEEK_SET);
        int32_t count = read_chunk(s);
        if (count <= 0) return Outcome::vanished;
        s.msgData.dataLen = count;
    }
    return heard ? Outcome::exhausted : Outcome::unanswered;
}

// How the chunk loop ends after `outcome`, which did not accept the chunk.
LoopEnd end_of(Outcome outcome) {
    switch (outcome) {
    case Outcome::unanswered: return LoopEnd::unanswered;
    case Outcome::refused: return LoopEnd::refused;
    case Outcome::failed: return LoopEnd::failed;
    default:  // exhausted, vanished
        return LoopEnd::cancelled;
    }
}

}  // namespace

ReplyVerdict classify_reply(const DataMessage& sent, const AckMessage& reply, int replyLen) {
    // A short reply fills only the front of the record; whatever lies behind
    // it is left from an earlier reply and proves nothing.
    if (replyLen != ACK_MESSAGE_SIZE) return ReplyVerdict::rejected;
    if (!names_equal(reply.fileName, sent.fileName) || reply.fileSize != sent.fileSize)
        return ReplyVerdict::rejected;
    int64_t end = static_cast<int64_t>(sent.offset) + sent.dataLen;
    if (reply.offset == end) return ReplyVerdict::accepted;
    // The receiver holds no more than it held before this chunk: an answer
    // to an earlier send that arrived late or twice.
    if (reply.offset >= 0 && reply.offset <= sent.offset) return ReplyVerdict::stale;
    return ReplyVerdict::rejected;
}

LoopEnd run_chunk_loop(UploadState& s) {
    for (;;) {
        int32_t count = read_chunk(s);
        if (count == 0) break;
        Outcome outcome = Outcome::vanished;
        if (count != GREW) {
            s.msgData.dataLen = count;
            outcome = send_chunk(s);
        }
        if (outcome != Outcome::accepted) return end_of(outcome);
        // A re-read may have changed the chunk's length; what was accepted is
        // what dataLen says.
        s.totalAcked += s.msgData.dataLen;
        s.msgData.offset += s.msgData.dataLen;
        report_progress(s);
    }
    return s.msgData.offset == s.localSize ? LoopEnd::completed : LoopEnd::cancelled;
}

void report_end(const UploadState& s, LoopEnd end) {
    if (end == LoopEnd::completed) {
        platform::print(stdout, "-> 파일 전송 완료: %d 바이트\n", s.localSize);
        report_elapsed(s);
        return;
    }
    platform::print(stdout, "%s", CANCEL_TEXT);
}

void close_upload(UploadState& s) {
    std::fclose(s.fp);
    platform::close_socket(s.sock);
    platform::socket_library_stop();
}

int exit_status(const ExitStatuses& statuses, LoopEnd end) {
    switch (end) {
    case LoopEnd::completed: return statuses.stored;
    case LoopEnd::cancelled: return statuses.cancelled;
    case LoopEnd::unanswered: return statuses.chunkUnanswered;
    case LoopEnd::refused: return statuses.chunkRefused;
    case LoopEnd::failed: break;
    }
    return FATAL_STATUS;
}
