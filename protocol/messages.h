// The two datagram records of the upload protocol.
//
// Both records travel as their exact byte images: fields follow one another
// with no padding, and every integer is a 32-bit two's complement value in
// little-endian order (as an x86 machine holds it), never network order. The
// static_asserts below make a layout that differs from the wire impossible to
// build, so code may send and receive these structs directly.
#ifndef PROTOCOL_MESSAGES_H
#define PROTOCOL_MESSAGES_H

#include <cstddef>
#include <cstdint>

// Bytes of the name field; a valid name always ends with a NUL inside it.
constexpr int NAME_SIZE = 256;
// Bytes of payload one chunk carries at most.
constexpr int CHUNK_SIZE = 4096;

// Client to receiver: the opening request (dataLen 0, the only such message)
// or one chunk of the file.
struct DataMessage {
    char fileName[NAME_SIZE];  // NUL-terminated, zero-filled after the NUL
    int32_t fileSize;          // size of the whole file
    int32_t offset;            // file position of data[0]; 0 in the request
    char data[CHUNK_SIZE];     // only the first dataLen bytes are meaningful
    int32_t dataLen;           // 0 in the request, 1..CHUNK_SIZE in a chunk
};

// Receiver to client: answers exactly one DataMessage. Its layout is the
// first 264 bytes of a DataMessage.
struct AckMessage {
    char fileName[NAME_SIZE];
    int32_t fileSize;
    int32_t offset;  // request: bytes already held; chunk: bytes now held
};

constexpr int DATA_MESSAGE_SIZE = 4364;
constexpr int ACK_MESSAGE_SIZE = 264;

static_assert(sizeof(DataMessage) == DATA_MESSAGE_SIZE, "DataMessage must be 4364 bytes");
static_assert(offsetof(DataMessage, fileName) == 0, "wire offset of fileName");
static_assert(offsetof(DataMessage, fileSize) == 256, "wire offset of fileSize");
static_assert(offsetof(DataMessage, offset) == 260, "wire offset of offset");
static_assert(offsetof(DataMessage, data) == 264, "wire offset of data");
static_assert(offsetof(DataMessage, dataLen) == 4360, "wire offset of dataLen");

static_assert(sizeof(AckMessage) == ACK_MESSAGE_SIZE, "AckMessage must be 264 bytes");
static_assert(offsetof(AckMessage, fileName) == 0, "wire offset of fileName");
static_assert(offsetof(AckMessage, fileSize) == 256, "wire offset of fileSize");
static_assert(offsetof(AckMessage, offset) == 260, "wire offset of offset");

// The records hold integers in host order, so the host must be little-endian.
#if defined(__BYTE_ORDER__) && defined(__ORDER_LITTLE_ENDIAN__)
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the wire records are little-endian images of host integers");
#elif !defined(_WIN32)
#error "cannot tell the byte order of this host"
#endif

// True when two name fields hold the same text: equal up to and including
// the first NUL, looking at no more than NAME_SIZE bytes of either. Bytes
// after the NUL do not matter.
inline bool names_equal(const char (&a)[NAME_SIZE], const char (&b)[NAME_SIZE]) {
    for (int i = 0; i < NAME_SIZE; ++i) {
        if (a[i] != b[i]) return false;
        if (a[i] == '\0') return true;
    }
    return true;
}

#endif  // PROTOCOL_MESSAGES_H
