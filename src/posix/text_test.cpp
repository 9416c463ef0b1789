/*
 * Pins down which bytes printable replaces and which it leaves, then runs parse_bounded over a
 * table of texts, bounds and expected results, with nullopt standing for a refusal.
 */
#include "posix/text.h"

#include <gtest/gtest.h>

namespace {

TEST(Printable, ControlCharactersBecomeQuestionMarks)
{
    using namespace std::string_literals;
    EXPECT_EQ(qorvel::posix::printable("plain name"), "plain name");
    // Just the escape byte goes; the "[31m" after it is ordinary text and stays.
    EXPECT_EQ(qorvel::posix::printable("a\nb\rc\x1b[31md\x7f"), "a?b?c?[31md?");
    // The s suffix keeps the embedded NUL and what follows it; a plain literal would end there
    // when converted to a string_view.
    EXPECT_EQ(qorvel::posix::printable("nul\0in"s), "nul?in");
    // Bytes above 0x7f are left: UTF-8 names stay readable.
    EXPECT_EQ(qorvel::posix::printable("caf\xc3\xa9 \xe6\xbc\xa2"), "caf\xc3\xa9 \xe6\xbc\xa2");
}

struct bounded_case {
    const char* name;
    const char* text;
    unsigned low, high;
    std::optional<unsigned> value;
};
void PrintTo(const bounded_case& c, std::ostream* out)
{
    *out << c.name;
}

class ParseBounded : public testing::TestWithParam<bounded_case> { };

TEST_P(ParseBounded, TakesDigitsFromLowToHigh)
{
    const bounded_case& c = GetParam();
    EXPECT_EQ(qorvel::posix::parse_bounded(c.text, c.low, c.high), c.value);
}

// FarTooLarge has more digits than unsigned long long can hold, but the loop stops at the seventh,
// where 9999999 passes 2000000. Leading zeros keep the value at 0, so they cost nothing against
// the bound.
INSTANTIATE_TEST_SUITE_P(Cases, ParseBounded,
    testing::Values(bounded_case { "Zero", "0", 0, 10000, 0u },
        bounded_case { "Maximum", "10000", 1, 10000, 10000u },
        bounded_case { "LeadingZeros", "000000080", 1, 10000, 80u },
        bounded_case { "BelowTheMinimum", "0", 1, 10000, std::nullopt },
        bounded_case { "AboveTheMaximum", "10001", 1, 10000, std::nullopt },
        bounded_case { "FarTooLarge", "99999999999999999999999", 0, 2000000, std::nullopt },
        bounded_case { "Empty", "", 0, 10000, std::nullopt },
        bounded_case { "Sign", "+80", 0, 10000, std::nullopt },
        bounded_case { "Space", "80 ", 0, 10000, std::nullopt },
        bounded_case { "NotDigits", "8x", 0, 10000, std::nullopt }),
    ::testing::PrintToStringParamName());

} // namespace
