// The two wire records as tests build, send and read them.
#ifndef TESTS_SUPPORT_RECORDS_H
#define TESTS_SUPPORT_RECORDS_H

#include <cstdint>
#include <string>

#include "protocol/messages.h"

namespace support {

// The image of a record as a string of bytes, and back.
std::string bytes_of(const AckMessage& m);
std::string bytes_of(const DataMessage& m);
// The DataMessage in a datagram; false when it is not exactly 4364 bytes.
bool parse_data(const std::string& bytes, DataMessage& out);

// Writes `name` into a zeroed name field, cut at NAME_SIZE bytes (so a name
// of NAME_SIZE bytes or more leaves no NUL in the field).
void set_name(char (&field)[NAME_SIZE], const std::string& name);
// The name in a field: up to its first NUL, or all of it when it has none.
std::string name_of(const char (&field)[NAME_SIZE]);

// A DataMessage naming `name` and `size`, at `offset`, carrying `data` (at
// most CHUNK_SIZE bytes; dataLen is data's length, so "" makes a request).
DataMessage data_message(const std::string& name, int32_t size, int32_t offset = 0,
                         const std::string& data = "");
// An ack that names what `m` names, with the given offset.
AckMessage ack_for(const DataMessage& m, int32_t offset);

}  // namespace support

#endif  // TESTS_SUPPORT_RECORDS_H
