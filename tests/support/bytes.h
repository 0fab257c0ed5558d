// Test data and its comparison.
#ifndef TESTS_SUPPORT_BYTES_H
#define TESTS_SUPPORT_BYTES_H

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace support {

// `size` deterministic pseudo-random bytes for the given seed.
std::string pattern_bytes(size_t size, unsigned seed = 1);

// Compares what a test got with what it wanted, reporting the sizes and the
// first difference rather than dumping the bytes.
::testing::AssertionResult same_bytes(const std::string& got, const std::string& want);

}  // namespace support

#endif  // TESTS_SUPPORT_BYTES_H
