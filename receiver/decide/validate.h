// Checks on everything a datagram brings in from the network.
//
// Nothing of a DataMessage is trusted before these checks pass: the name
// becomes a file name inside the storage folder, and sizes and offsets become
// file positions.
#ifndef RECEIVER_DECIDE_VALIDATE_H
#define RECEIVER_DECIDE_VALIDATE_H

#include <cstdint>

#include "protocol/messages.h"

namespace receiver {

// Why a datagram is refused; None when it may be served.
enum class Refusal {
    None,
    NameUnterminated,  // no NUL inside the 256-byte field
    NameEmpty,
    NameDots,       // "." or ".."
    NameSeparator,  // '/' or '\'
    NameControl,    // a byte below 0x20, or 0x7f
    NameReserved,   // the folder that holds partial uploads
    NegativeSize,
    TooLarge,  // above --max-size
    NegativeOffset,
    RequestOffset,  // a request (dataLen 0) whose offset is not 0
    BadLength,      // dataLen outside 0..CHUNK_SIZE
    PastEnd,        // offset + dataLen beyond fileSize
};

// A short English phrase for logs ("name has a path separator").
const char* refusal_text(Refusal r);

// Checks that `name` holds a plain file name: NUL-terminated inside the
// field, not empty, not "." or "..", no path separator, no control byte and
// not the partial folder's name. Bytes from 0x80 up are allowed: the client
// sends names in its ANSI code page, unconverted.
Refusal check_name(const char (&name)[NAME_SIZE]);

// Whether `m` asks only whether a receiver answers, as a health checker
// does every few seconds: a request for the empty name of size 0, which no
// upload can have. It is answered with 0, the size of the file it names,
// and neither stored, counted nor logged.
bool is_probe(const DataMessage& m);

// Checks a whole DataMessage: its name, then its numbers. `max_size` is the
// largest fileSize served. A request is the message with dataLen 0.
Refusal check_message(const DataMessage& m, int64_t max_size);

}  // namespace receiver

#endif  // RECEIVER_DECIDE_VALIDATE_H
