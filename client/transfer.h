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

// Runs the chunk loop from the file's current position (s.msgData.offset),
// prints the end of the upload, closes the file, the socket and the socket
// library, and returns main's exit status from s.statuses. A receive that
// fails other than by time-out ends the process: with
// s.statuses.chunkRefused when the receiver's port refused the chunk, else
// with -1.
int run_chunk_loop(UploadState& s);

#endif  // CLIENT_TRANSFER_H
