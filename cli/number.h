// The numbers of the programs' command lines: the receiver's options, the
// relay's and the load tools' of bench/, and the port of an "ADDR:PORT".
#ifndef CLI_NUMBER_H
#define CLI_NUMBER_H

#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

namespace cli {

// The decimal number `text` within [min, max] (an unsigned 64-bit range);
// nothing for anything else. Digits only: no sign, no blanks, no empty
// text, nothing after the digits; leading zeros are digits. A number past
// UINT64_MAX is refused, not wrapped.
std::optional<uint64_t> parse_digits(std::string_view text, uint64_t min, uint64_t max);

// The same for the integer type T, within [min, max]. A negative bound
// stands for 0, as digits alone never make a negative number.
template <typename T>
std::optional<T> parse_number(std::string_view text, T min, T max) {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>, "an integer type");
    if constexpr (std::is_signed_v<T>) {
        if (max < 0) return std::nullopt;
        if (min < 0) min = 0;
    }
    std::optional<uint64_t> v =
        parse_digits(text, static_cast<uint64_t>(min), static_cast<uint64_t>(max));
    if (!v) return std::nullopt;
    return static_cast<T>(*v);
}

}  // namespace cli

#endif  // CLI_NUMBER_H
