// Reads a fuzzer's input from the front, field by field. Past the end every
// read yields zeros, so any input, however short, is a whole test case; and
// the layout is plain enough that seed inputs can be written by hand.
#ifndef FUZZ_INPUT_H
#define FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace fuzz {

class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return pos_ >= size_; }

    // Copies up to n bytes to out, zero-filling what the input lacks;
    // returns how many came from the input.
    size_t bytes(void* out, size_t n) {
        size_t have = size_ - pos_ < n ? size_ - pos_ : n;
        if (have > 0) std::memcpy(out, data_ + pos_, have);
        std::memset(static_cast<uint8_t*>(out) + have, 0, n - have);
        pos_ += have;
        return have;
    }

    uint8_t u8() {
        uint8_t v;
        bytes(&v, 1);
        return v;
    }
    uint16_t u16() {
        uint8_t b[2];
        bytes(b, 2);
        return static_cast<uint16_t>(b[0] | b[1] << 8);
    }
    // Little-endian, as the records hold integers.
    int32_t i32() {
        uint8_t b[4];
        bytes(b, 4);
        uint32_t u = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                     static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
        int32_t v;
        std::memcpy(&v, &u, sizeof v);
        return v;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

}  // namespace fuzz

#endif  // FUZZ_INPUT_H
