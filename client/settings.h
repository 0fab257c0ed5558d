// The client's built-in settings and bounds. The program reads no arguments,
// environment or file. The receiver's address and port and the file's name
// (DEFAULT_IP, DEFAULT_PORT, DEFAULT_FILENAME) are chosen when the build is
// configured and come from the generated client_site.h, which only main
// includes: each program of the build may be made for its own receiver. How long it waits is fixed
// per build: the program links one of the timings_*.cpp files, so that a test build with shorter
// waits links the same client library.
#ifndef CLIENT_SETTINGS_H
#define CLIENT_SETTINGS_H

#include <cstdint>

#include "client/rto.h"
#include "protocol/messages.h"

// Sizes of the settings' buffers: an IPv4 address in dotted decimal, and a
// name that always leaves room for its NUL inside the wire's name field.
constexpr int IP_SIZE = 20;
constexpr int FILENAME_SIZE = 255;
static_assert(FILENAME_SIZE <= NAME_SIZE, "the name setting must fit the wire's name field");

// Sends of one chunk before the upload is given up.
constexpr int MAX_ATTEMPTS = 20;

// How long the client waits for replies.
struct Timings {
    // For the reply to the request, which is sent once: the socket's receive
    // time-out.
    int32_t requestWaitMs;
    // For the reply to each chunk: the bounds of the time-out that follows
    // the link's round trips (client/rto.h).
    RtoLimits rto;
};

// This build's timings (client/timings_*.cpp).
extern const Timings TIMINGS;

#endif  // CLIENT_SETTINGS_H
