/*
 * Records become bytes and return by copying their memory as it stands, so integers keep the
 * host's byte order and nothing is checked but the length.
 */
#include "tests/support/records.h"

#include <algorithm>
#include <cstring>

namespace support {

std::string bytes_of(const AckMessage& m) {
    return std::string(reinterpret_cast<const char*>(&m), sizeof m);
}

std::string bytes_of(const DataMessage& m) {
    return std::string(reinterpret_cast<const char*>(&m), sizeof m);
}

// On a wrong length `out` is left untouched.
bool parse_data(const std::string& bytes, DataMessage& out) {
    if (bytes.size() != sizeof(DataMessage)) return false;
    std::memcpy(&out, bytes.data(), sizeof out);
    return true;
}

void set_name(char (&field)[NAME_SIZE], const std::string& name) {
    std::memset(field, 0, NAME_SIZE);
    std::memcpy(field, name.data(), std::min<size_t>(name.size(), NAME_SIZE));
}

std::string name_of(const char (&field)[NAME_SIZE]) {
    // The search is bounded by the field, since a name that fills it has no NUL to stop at.
    const void* nul = std::memchr(field, 0, NAME_SIZE);
    return std::string(
        field, nul ? static_cast<size_t>(static_cast<const char*>(nul) - field) : NAME_SIZE);
}

DataMessage data_message(const std::string& name, int32_t size, int32_t offset,
                         const std::string& data) {
    DataMessage m;
    // Clears the unused tail of `data` too, as bytes_of copies the whole record.
    std::memset(&m, 0, sizeof m);
    set_name(m.fileName, name);
    m.fileSize = size;
    m.offset = offset;
    std::memcpy(m.data, data.data(), std::min(data.size(), sizeof m.data));
    m.dataLen = static_cast<int32_t>(data.size());
    return m;
}

AckMessage ack_for(const DataMessage& m, int32_t offset) {
    AckMessage a{};
    // Copies the whole field, so a name without a NUL comes back unchanged.
    std::memcpy(a.fileName, m.fileName, sizeof a.fileName);
    a.fileSize = m.fileSize;
    a.offset = offset;
    return a;
}

}  // namespace support
