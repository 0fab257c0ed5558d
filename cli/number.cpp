#include "cli/number.h"

namespace cli {

std::optional<uint64_t> parse_digits(std::string_view text, uint64_t min, uint64_t max) {
    // Not strtoull: it takes leading blanks and a sign, and turns "-1" into
    // UINT64_MAX.
    if (text.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<uint64_t>(c - '0');
        if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
        v = v * 10 + digit;
    }
    if (v < min || v > max) return std::nullopt;
    return v;
}

}  // namespace cli
