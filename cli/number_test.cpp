/*
 * Feeds texts and bounds to parse_number and checks the optional it returns: a table of numbers to
 * accept, a table of texts to refuse, then the edges of the integer types. A refusal is an empty
 * optional.
 */
#include "cli/number.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(ParseNumber, TakesDigitsWithinTheRange) {
    struct Case {
        const char* text;
        int64_t min, max;
        int64_t want;
    } cases[] = {
        {"0", 0, 10, 0},
        {"10", 0, 10, 10},
        {"1", 1, 1, 1},
        {"007", 0, 10, 7},  // leading zeros are digits
        {"9223372036854775807", 0, INT64_MAX, INT64_MAX},
        {"5", -3, 9, 5},  // a negative bound stands for 0
    };
    for (const auto& c : cases) {
        std::optional<int64_t> v = cli::parse_number<int64_t>(c.text, c.min, c.max);
        // Ends the test on an empty result, before the next line dereferences it.
        ASSERT_TRUE(v.has_value()) << c.text;
        EXPECT_EQ(*v, c.want) << c.text;
    }
}

TEST(ParseNumber, RefusesAllButDigitsAndWhatIsOutOfRange) {
    struct Case {
        const char* text;
        const char* why;
    } cases[] = {
        {"", "empty"},           {"+5", "sign"},
        {"-5", "sign"},          {"-0", "sign"},
        {" 5", "leading blank"}, {"5 ", "trailing blank"},
        {"\t5", "leading tab"},  {"5\n", "trailing newline"},
        {"5x", "trailing junk"}, {"0x10", "hexadecimal"},
        {"1e3", "exponent"},     {"1.5", "fraction"},
        {"1,000", "grouping"},   {"0", "below min"},
        {"101", "above max"},
    };
    // 5 lies within 1 to 100, so "+5" or "5 " can fail only for its extra character.
    for (const auto& c : cases)
        EXPECT_FALSE(cli::parse_number<int64_t>(c.text, 1, 100).has_value()) << c.why;
}

// The edges of the 64-bit ranges: what fits is taken, one past it refused
// rather than wrapped.
TEST(ParseNumber, RefusesWhatOverflowsInsteadOfWrapping) {
    EXPECT_EQ(cli::parse_number<uint64_t>("18446744073709551615", 0, UINT64_MAX), UINT64_MAX);
    // At the last digit v is 1844674407370955161, one above (UINT64_MAX - 6) / 10, so it is
    // refused before the multiplication; a final 5 just passes.
    EXPECT_FALSE(cli::parse_number<uint64_t>("18446744073709551616", 0, UINT64_MAX));
    EXPECT_FALSE(cli::parse_number<uint64_t>("99999999999999999999999", 0, UINT64_MAX));
    // Fits in the unsigned 64 bits, so the comparison with max refuses it.
    EXPECT_FALSE(cli::parse_number<int64_t>("9223372036854775808", 0, INT64_MAX));
    EXPECT_FALSE(cli::parse_number<int>("2147483648", 0, INT32_MAX));
    EXPECT_EQ(cli::parse_number<int>("2147483647", 0, INT32_MAX), INT32_MAX);
    // Refused before the casts, which would turn -1 into UINT64_MAX and let 1 through.
    EXPECT_FALSE(cli::parse_number<int>("1", -5, -1));  // an empty range
}

}  // namespace
