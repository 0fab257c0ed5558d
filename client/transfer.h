// The data phase: the file goes out in chunks, stop-and-wait, each answered
// by the receiver before the next is read.
#ifndef CLIENT_TRANSFER_H
#define CLIENT_TRANSFER_H

#include "client/upload_state.h"
#include "protocol/messages.h"

// How a reply relates to the chunk that was just sent.
enum class ReplyVerdict {
    accepted,  // names the chunk's file and size and holds the bytes up to its end
    stale,     // a late or repeated answer to an earlier send: ignore, wait on
    rejected,  // anything else: the chunk is sent again
};

// Judges a reply of `replyLen` bytes (in `reply`) to the chunk in `sent`. A
// reply counts only when it is whole, names the same file and size, and its
// offset is the end of this chunk: a reply to another send never delivers
// this chunk.
ReplyVerdict classify_reply(const DataMessage& sent, const AckMessage& reply, int replyLen);

// How the chunk loop ended.
enum class LoopEnd {
    completed,   // a read found the end of the file at localSize: every byte is held
    cancelled,   // a chunk's sends were used up while the receiver answered, or
                 // the file ended elsewhere (it changed size, or the resume
                 // position lay beyond its end)
    unanswered,  // a chunk's sends were used up without a datagram from the receiver
    // A receive failed other than by time-out: the receiver's port refused
    // the chunk (nothing listens there any more), or anything else. Both are
    // reported where they happen (fatal_socket_error) and end the program
    // with everything left open.
    refused,
    failed,
};

// Runs the chunk loop from the file's current position (s.msgData.offset)
// until the file ends or a chunk cannot be delivered, and says how it
// ended. Prints the progress, and the reports of what went wrong on the
// way, but not the ending.
LoopEnd run_chunk_loop(UploadState& s);

// Whether `end` is a failed receive: reported where it happened, it ends
// the program with the file, the socket and the socket library left open.
inline bool ended_by_failure(LoopEnd end) {
    return end == LoopEnd::refused || end == LoopEnd::failed;
}

// After a chunk loop that ended otherwise: prints the completion line and
// the elapsed time, or the cancel line.
void report_end(const UploadState& s, LoopEnd end);

// Closes the file, the socket and the socket library, in that order.
void close_upload(UploadState& s);

// main's exit status for an upload whose chunk loop ended `end`, from
// `statuses`.
int exit_status(const ExitStatuses& statuses, LoopEnd end);

#endif  // CLIENT_TRANSFER_H
