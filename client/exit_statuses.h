// The exit status of each way an upload can end. A site chooses one of two
// schemes when it configures its build (UPLOAD_DISTINCT_STATUSES): the
// usual one, which callers have always relied on, where a cancelled upload
// ends as a stored one and an unanswered request as a file the receiver
// already holds; or one in which a script can tell every outcome apart.
// main takes its build's scheme and hands it to the chunk loop with the
// rest of the upload's state.
#ifndef CLIENT_EXIT_STATUSES_H
#define CLIENT_EXIT_STATUSES_H

struct ExitStatuses {
    int stored;       // every byte is held by the receiver
    int alreadyHeld;  // the receiver held the whole file before the upload
    // A chunk's sends were used up while the receiver answered, or the file
    // changed size (or the resume position lay beyond its end).
    int cancelled;
    // A chunk's sends were used up without a single datagram from the
    // receiver.
    int chunkUnanswered;
    // The request could not be sent, or its reply did not come (time-out,
    // or the receiver's port refused it).
    int requestUnanswered;
    // The receiver's port refused a chunk: nothing listens there any more.
    int chunkRefused;
    // The reply to the request refuses the upload (a negative position) or
    // is not a reply (shorter or longer than one).
    int uploadRefused;
};
// Everything else ends with FATAL_STATUS under both schemes (the system
// keeps eight bits of it: 255): the socket library, the socket, the local
// file, a file too large for the wire, any other socket failure.
constexpr int FATAL_STATUS = -1;

constexpr ExitStatuses USUAL_EXIT_STATUSES = {0, 1, 0, 0, 1, -1, 1};
constexpr ExitStatuses DISTINCT_EXIT_STATUSES = {0, 1, 2, 3, 3, 3, 4};

#endif  // CLIENT_EXIT_STATUSES_H
