// The client's built-in settings and bounds. The program reads no arguments,
// environment or file; a test build may compile a shorter receive time-out
// (UPLOADER_RECV_TIMEOUT_MS) so that runs of twenty time-outs take seconds.
#ifndef CLIENT_SETTINGS_H
#define CLIENT_SETTINGS_H

#ifndef UPLOADER_RECV_TIMEOUT_MS
#define UPLOADER_RECV_TIMEOUT_MS 1000
#endif

constexpr char DEFAULT_IP[] = "127.0.0.1";
constexpr int DEFAULT_PORT = 9000;
constexpr char DEFAULT_FILENAME[] = "test.avi";

// Sizes of the settings' buffers: an IPv4 address in dotted decimal, and a
// name that always leaves room for its NUL inside the wire's name field.
constexpr int IP_SIZE = 20;
constexpr int FILENAME_SIZE = 255;

// How long one receive waits for a reply. One second is many round trips on
// any link this tool targets, and short enough that twenty lost replies
// cancel an upload within half a minute.
constexpr int RECV_TIMEOUT_MS = UPLOADER_RECV_TIMEOUT_MS;

// Sends of one chunk before the upload is given up.
constexpr int MAX_ATTEMPTS = 20;

static_assert(RECV_TIMEOUT_MS > 0, "the receive time-out must be positive");

#endif  // CLIENT_SETTINGS_H
