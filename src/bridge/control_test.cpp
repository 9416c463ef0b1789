/*
 * Pins down which texts count as a window size, an idle limit or a control command. The first two
 * are tables of text and expected value, where nullopt means refused. The parser cases feed one
 * control_parser several times in a row, because what matters is the state it carries from one
 * call to the next.
 */
#include "bridge/bridge.h"
#include "session/session.h"

#include "named_case.h"

#include <gtest/gtest.h>

namespace {

struct size_case {
    const char* name;
    const char* text;
    std::optional<window_size> size;
};
// GoogleTest finds this overload by argument type and prints the case's name instead of the
// struct's raw bytes.
void PrintTo(const size_case& c, std::ostream* out)
{
    *out << c.name;
}

class WindowSize : public ::testing::TestWithParam<size_case> { };

TEST_P(WindowSize, IsReadAsColumnsByRows)
{
    EXPECT_EQ(parse_window_size(GetParam().text), GetParam().size);
}

// Both numbers run from 1 to 10000 and are decimal: 080 is 80, and 0x24 is zero columns, not a
// hexadecimal number.
INSTANTIATE_TEST_SUITE_P(Texts, WindowSize,
    ::testing::Values(size_case { "Usual", "80x24", window_size { 80, 24 } },
        size_case { "Smallest", "1x1", window_size { 1, 1 } },
        size_case { "Largest", "10000x10000", window_size { 10000, 10000 } },
        size_case { "LeadingZeros", "080x024", window_size { 80, 24 } },
        size_case { "OneNumber", "80", std::nullopt },
        size_case { "ZeroColumns", "0x24", std::nullopt },
        size_case { "ZeroRows", "80x0", std::nullopt },
        size_case { "ThreeNumbers", "80x24x1", std::nullopt },
        size_case { "Letters", "abc", std::nullopt },
        size_case { "TooWide", "100000x24", std::nullopt },
        size_case { "JustOverTheLimit", "10001x24", std::nullopt },
        size_case { "Empty", "", std::nullopt }, size_case { "NoRows", "80x", std::nullopt },
        size_case { "Signed", "+80x24", std::nullopt },
        size_case { "Spaces", " 80x24", std::nullopt },
        size_case { "UpperCaseX", "80X24", std::nullopt }),
    named_case::by_name);

struct idle_case {
    const char* name;
    const char* text;
    std::optional<int> seconds;
};
void PrintTo(const idle_case& c, std::ostream* out)
{
    *out << c.name;
}

class IdleLimit : public ::testing::TestWithParam<idle_case> { };

TEST_P(IdleLimit, IsWholeSeconds)
{
    EXPECT_EQ(parse_idle_limit(GetParam().text), GetParam().seconds);
}

// Zero is a valid value, distinct from nullopt. The largest limit, 2000000 seconds, is 2000000000
// ms, which still fits the 32-bit int that spawn_relay() takes.
INSTANTIATE_TEST_SUITE_P(Texts, IdleLimit,
    ::testing::Values(idle_case { "Never", "0", 0 }, idle_case { "Default", "10", 10 },
        idle_case { "Largest", "2000000", 2000000 },
        idle_case { "TooLarge", "2000001", std::nullopt },
        idle_case { "Negative", "-1", std::nullopt }, idle_case { "Fraction", "1.5", std::nullopt },
        idle_case { "Empty", "", std::nullopt }, idle_case { "Unit", "10s", std::nullopt },
        idle_case { "Huge", "99999999999999999999", std::nullopt }),
    named_case::by_name);

TEST(ControlParser, TakesSizeLinesAndDropsEverythingElse)
{
    control_parser parser;
    EXPECT_EQ(parser.feed("size 100x30\n"), (window_size { 100, 30 }));
    // One parser takes all of these, so anything left over from a refused line would spoil the
    // good one at the end. The carriage return stays part of the text and makes the size
    // unreadable.
    for (const char* ignored : { "size 0x30\n", "size 100x30 \n", "SIZE 100x30\n", "resize 9x9\n",
             "size\n", "\n", "size 100x30\r\n", "size 100x30x2\n", "\x01\xff size 5x5\n" })
        EXPECT_EQ(parser.feed(ignored), std::nullopt) << ignored;
    // After all that, a good line still works.
    EXPECT_EQ(parser.feed("size 7x3\n"), (window_size { 7, 3 }));
}

TEST(ControlParser, JoinsLinesSplitAcrossWritesAndKeepsTheLastOfSeveral)
{
    control_parser parser;
    EXPECT_EQ(parser.feed("si"), std::nullopt);
    EXPECT_EQ(parser.feed("ze 12"), std::nullopt);
    // Completes the held "size 12" to 120x40, which 1x1 then replaces as the later line; "size 2"
    // stays held for the next call.
    EXPECT_EQ(parser.feed("0x40\nsize 1x1\nsize 2"), (window_size { 1, 1 }));
    EXPECT_EQ(parser.feed("x2\n"), (window_size { 2, 2 }));
}

TEST(ControlParser, DropsALongLineWholeUpToItsNewline)
{
    control_parser parser;
    // The tail of an overlong line must not be read as a command of its own.
    std::string padding(CONTROL_LINE_MAX * 3, 'z');
    EXPECT_EQ(parser.feed(padding + "size 9x9"), std::nullopt);
    EXPECT_EQ(parser.feed("\n"), std::nullopt);
    // These CONTROL_LINE_MAX - 4 characters fit the limit, so the line is refused for its leading
    // spaces, not for its length.
    EXPECT_EQ(parser.feed(std::string(CONTROL_LINE_MAX - 12, ' ') + "size 9x9\n"), std::nullopt);
    EXPECT_EQ(parser.feed("size 9x9\n"), (window_size { 9, 9 }));
}

} // namespace
