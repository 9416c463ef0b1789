#include "session/session.h"

#include <gtest/gtest.h>

namespace {

TEST(ControlParser, TakesSizeLinesAndDropsEverythingElse)
{
    control_parser parser;
    EXPECT_EQ(parser.feed("size 100x30\n"), (qorvel::terminal_size { 100, 30 }));
    for (const char* ignored :
        { "size 0x30\n", "size 100x30 \n", "SIZE 100x30\n", "resize 9x9\n", "size\n", "size 100\n",
            "size 10001x30\n", "\n", "size 100x30\r\n", "size 100x30x2\n", "\x01\xff size 5x5\n" })
        EXPECT_EQ(parser.feed(ignored), std::nullopt) << ignored;
    // A NUL is a byte like any other, not the end of the line.
    EXPECT_EQ(parser.feed(std::string("size 5x5\0\n", 10)), std::nullopt);
    EXPECT_EQ(parser.feed(std::string("\0size 5x5\n", 10)), std::nullopt);
    // After all that, a good line still works.
    EXPECT_EQ(parser.feed("size 7x3\n"), (qorvel::terminal_size { 7, 3 }));
}

TEST(ControlParser, JoinsLinesSplitAcrossWritesAndKeepsTheLastOfSeveral)
{
    control_parser parser;
    EXPECT_EQ(parser.feed("si"), std::nullopt);
    EXPECT_EQ(parser.feed("ze 12"), std::nullopt);
    EXPECT_EQ(parser.feed("0x40\nsize 1x1\nsize 2"), (qorvel::terminal_size { 1, 1 }));
    EXPECT_EQ(parser.feed("x2\n"), (qorvel::terminal_size { 2, 2 }));
}

TEST(ControlParser, DropsALongLineWholeUpToItsNewline)
{
    control_parser parser;
    // The tail of an overlong line must not be read as a command of its own.
    std::string padding(qorvel::CONTROL_LINE_MAX * 3, 'z');
    EXPECT_EQ(parser.feed(padding + "size 9x9"), std::nullopt);
    EXPECT_EQ(parser.feed("\n"), std::nullopt);
    EXPECT_EQ(
        parser.feed(std::string(qorvel::CONTROL_LINE_MAX - 12, ' ') + "size 9x9\n"), std::nullopt);
    EXPECT_EQ(parser.feed("size 9x9\n"), (qorvel::terminal_size { 9, 9 }));
    // The longest line a size can make is taken.
    const qorvel::terminal_size largest { qorvel::SIZE_SIDE_MAX, qorvel::SIZE_SIDE_MAX };
    EXPECT_EQ(parser.feed(qorvel::size_line(largest)), largest);
}

} // namespace
