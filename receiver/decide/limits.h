// The bounds of what the receiver serves at once, set by its options and
// fixed for its run.
#ifndef RECEIVER_DECIDE_LIMITS_H
#define RECEIVER_DECIDE_LIMITS_H

#include <climits>
#include <cstdint>

namespace receiver {

struct Limits {
    int64_t max_size = INT32_MAX;  // largest fileSize served
    // Sessions at once. A session without recent datagrams holds no
    // descriptor, so a room of machines fits.
    int max_uploads = 4096;
    // Sessions at once from one machine: its further requests close its own
    // least recently active upload, never another machine's.
    int max_uploads_per_host = 4;
    // Partial files kept for one machine; past it its least recently
    // written partial is removed.
    int max_partials_per_host = 16;
    int64_t idle_ms = 60000;  // a session silent this long is closed
    // Bytes the storage file system keeps free: a new upload that would eat
    // into them is refused at its request.
    int64_t min_free = 64 << 20;
    // Inodes it keeps free, so that one machine's names cannot use up the
    // files of a disk that still has bytes: a new upload (which makes a
    // partial and perhaps its folders) that would eat into them is refused.
    int64_t min_free_inodes = 1024;
    // Names one machine may hold stored: a request for a new name past it
    // is refused; a name it holds may always be uploaded again.
    int max_stored_per_host = 64;
    // Descriptors of partials kept open at once; 0: one per session. Past
    // it, the least recently active session gives its descriptor back and
    // opens its partial again when its next chunk comes.
    int max_open_files = 0;
};

}  // namespace receiver

#endif  // RECEIVER_DECIDE_LIMITS_H
