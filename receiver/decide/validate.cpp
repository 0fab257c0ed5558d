/*
 * Decides whether a datagram's fields may be served and reports the first rule they break, so the
 * order of the tests fixes which reason is given. The functions keep no state and only read their
 * arguments. A message passes through the name check before its numbers are compared, and the
 * resulting code can be turned into a phrase for logs.
 */
#include "receiver/decide/validate.h"

#include <cstring>

#include "receiver/disk/storage.h"

namespace receiver {

const char* refusal_text(Refusal r) {
    switch (r) {
    case Refusal::None: return "accepted";
    case Refusal::NameUnterminated: return "name does not end inside its field";
    case Refusal::NameEmpty: return "empty name";
    case Refusal::NameDots: return "name is a dot entry";
    case Refusal::NameSeparator: return "name has a path separator";
    case Refusal::NameControl: return "name has a control byte";
    case Refusal::NameReserved: return "name is reserved";
    case Refusal::NegativeSize: return "negative file size";
    case Refusal::TooLarge: return "file larger than --max-size";
    case Refusal::NegativeOffset: return "negative offset";
    case Refusal::RequestOffset: return "request with a non-zero offset";
    case Refusal::BadLength: return "data length outside 0..4096";
    case Refusal::PastEnd: return "chunk ends past the file size";
    }
    return "refused";
}

Refusal check_name(const char (&name)[NAME_SIZE]) {
    // The search stops at the field's end; only once a NUL is found there may strcmp below read
    // the name.
    const void* nul = std::memchr(name, '\0', NAME_SIZE);
    if (nul == nullptr) return Refusal::NameUnterminated;
    size_t len = static_cast<size_t>(static_cast<const char*>(nul) - name);
    if (len == 0) return Refusal::NameEmpty;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return Refusal::NameDots;
    for (size_t i = 0; i < len; ++i) {
        // Unsigned, so that bytes from 0x80 up do not turn negative where char is signed and fall
        // below 0x20.
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c == '/' || c == '\\') return Refusal::NameSeparator;
        if (c < 0x20 || c == 0x7f) return Refusal::NameControl;
    }
    if (std::strcmp(name, PARTIAL_DIR) == 0) return Refusal::NameReserved;
    return Refusal::None;
}

// A probe must be recognised before check_message, which would refuse it as NameEmpty.
bool is_probe(const DataMessage& m) {
    return m.fileName[0] == '\0' && m.fileSize == 0 && m.offset == 0 && m.dataLen == 0;
}

Refusal check_message(const DataMessage& m, int64_t max_size) {
    Refusal r = check_name(m.fileName);
    if (r != Refusal::None) return r;
    if (m.fileSize < 0) return Refusal::NegativeSize;
    if (m.fileSize > max_size) return Refusal::TooLarge;
    if (m.offset < 0) return Refusal::NegativeOffset;
    if (m.dataLen < 0 || m.dataLen > CHUNK_SIZE) return Refusal::BadLength;
    // An empty file's request (size, offset and length all 0) passes this and the end check.
    if (m.dataLen == 0 && m.offset != 0) return Refusal::RequestOffset;
    // 64-bit sum: offset and dataLen near INT32_MAX must not wrap.
    if (static_cast<int64_t>(m.offset) + m.dataLen > m.fileSize) return Refusal::PastEnd;
    return Refusal::None;
}

}  // namespace receiver
