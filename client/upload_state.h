// The state of one upload. main owns it from start to end and hands it to
// the chunk loop and the reports; nothing else holds any of it. Value-
// initialised (UploadState s{}), every field starts at zero or empty.
#ifndef CLIENT_UPLOAD_STATE_H
#define CLIENT_UPLOAD_STATE_H

#include <cstdint>
#include <cstdio>

#include "client/exit_statuses.h"
#include "client/rto.h"
#include "platform/platform.h"
#include "protocol/messages.h"

struct UploadState {
    platform::Socket sock;
    FILE* fp;
    int32_t localSize;     // bytes the receiver must hold at the end
    DataMessage msgData;   // the request, then every chunk
    AckMessage msgAck;     // every reply
    int32_t resumeOffset;  // where the upload resumed
    int32_t totalAcked;    // bytes counted as held by the receiver
    int32_t percent;
    int32_t lastPercent;
    bool resumed;               // continues a partial upload
    platform::TimeStamp start;  // beginning of the data phase
    Rto rto;                    // how long to wait for each chunk's reply
    int32_t requestWaitMs;      // the socket's receive time-out (the request's wait)
    ExitStatuses statuses;      // how each ending is told to the caller
    // The chunk after the one in flight, read while its reply is awaited
    // (the read then lies off the round trip): its bytes, their count (as
    // read_chunk returns it) and whether they are there to take.
    char ahead[CHUNK_SIZE];
    int32_t aheadCount;
    bool hasAhead;
};

#endif  // CLIENT_UPLOAD_STATE_H
