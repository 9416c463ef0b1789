#include "named_case.h"
#include "posix/text.h"

#include <gtest/gtest.h>

namespace {

TEST(Printable, ControlCharactersBecomeQuestionMarks)
{
    using namespace std::string_literals;
    EXPECT_EQ(posix::printable("plain name"), "plain name");
    EXPECT_EQ(posix::printable("a\nb\rc\x1b[31md\x7f"), "a?b?c?[31md?");
    EXPECT_EQ(posix::printable("nul\0in"s), "nul?in");
    // Bytes above 0x7f are left: UTF-8 names stay readable.
    EXPECT_EQ(posix::printable("caf\xc3\xa9 \xe6\xbc\xa2"), "caf\xc3\xa9 \xe6\xbc\xa2");
}

struct decimal_case {
    const char* name;
    const char* text;
    unsigned long max;
    std::optional<unsigned long> value;
};
void PrintTo(const decimal_case& c, std::ostream* out)
{
    *out << c.name;
}

class ParseDecimal : public testing::TestWithParam<decimal_case> { };

TEST_P(ParseDecimal, TakesDigitsUpToTheMaximum)
{
    EXPECT_EQ(posix::parse_decimal(GetParam().text, GetParam().max), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseDecimal,
    testing::Values(decimal_case { "Zero", "0", 10000, 0 },
        decimal_case { "Maximum", "10000", 10000, 10000 },
        decimal_case { "LeadingZeros", "00080", 10000, 80 },
        decimal_case { "LongerThanTheMaximum", "000080", 10000, std::nullopt },
        decimal_case { "AboveTheMaximum", "10001", 10000, std::nullopt },
        decimal_case { "Empty", "", 10000, std::nullopt },
        decimal_case { "Sign", "+80", 10000, std::nullopt },
        decimal_case { "Space", "80 ", 10000, std::nullopt },
        decimal_case { "NotDigits", "8x", 10000, std::nullopt }),
    named_case::by_name);

} // namespace
