/*
 * Makes repeatable pseudo-random test data and compares byte strings.
 */
#include "tests/support/bytes.h"

#include <cstdint>

namespace support {

std::string pattern_bytes(size_t size, unsigned seed) {
    std::string s(size, '\0');
    // Unsigned arithmetic wraps, so a seed gives the same bytes in each run.
    uint32_t x = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

::testing::AssertionResult same_bytes(const std::string& got, const std::string& want) {
    if (got == want) return ::testing::AssertionSuccess();
    // If one string is a prefix of the other, this stops at the shorter length: abc against abcd
    // reports byte 3.
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                         << "; first difference at byte " << i;
}

}  // namespace support
