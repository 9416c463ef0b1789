#include "screen.h"

#include <gtest/gtest.h>

namespace {

// The text of a model row, trailing blanks cut.
std::string row_text(const screen_model& model, int row)
{
    std::string text;
    for (int column = 0; column < model.size().columns; ++column) {
        VTermScreenCell cell = model.cell(row, column);
        if (cell.chars[0] == static_cast<std::uint32_t>(-1))
            continue; // the right half of a wide character
        text += cell.chars[0] ? static_cast<char>(cell.chars[0] < 0x80 ? cell.chars[0] : '?') : ' ';
    }
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

// Replays painter output into a second model, as an outer terminal would
// show it.
void expect_same_screen(const screen_model& expected, const screen_model& shown)
{
    for (int row = 0; row < expected.size().rows; ++row)
        EXPECT_EQ(row_text(expected, row), row_text(shown, row)) << "row " << row;
    EXPECT_EQ(expected.cursor_row(), shown.cursor_row());
    EXPECT_EQ(expected.cursor_column(), shown.cursor_column());
}

struct transcript_case {
    const char* name;
    const char* bytes;
};

void PrintTo(const transcript_case& transcript, std::ostream* out)
{
    *out << transcript.name;
}

class PaintedScreen : public testing::TestWithParam<transcript_case> { };

TEST_P(PaintedScreen, ShowsWhatTheModelShows)
{
    screen_model model({ 40, 10 }, 100);
    model.feed(GetParam().bytes);
    terminal_modes modes;
    modes.feed(GetParam().bytes);
    std::string paint = paint_screen({ &model, &modes, { 40, 10 }, true, false, "" });

    screen_model outer({ 40, 10 }, 100);
    outer.feed(paint);
    expect_same_screen(model, outer);
    EXPECT_EQ(model.alternate(), outer.alternate());
    EXPECT_EQ(model.cursor_visible(), outer.cursor_visible());
    EXPECT_TRUE(pen_sequence(model.pen()) == pen_sequence(outer.pen()));
}

const transcript_case transcripts[] = {
    { "plain_lines", "one\r\ntwo\r\nthree" },
    { "colours_and_attributes", "\x1b[1;31mred bold\x1b[0m \x1b[4;44munder\x1b[38;5;200mx\x1b[7m" },
    { "cursor_moved_and_hidden", "a\x1b[5;7Hb\x1b[?25l" },
    { "alternate_screen", "main text\x1b[?1049h\x1b[Hfull screen\x1b[3;3Hhere" },
    { "scrolled_off", "1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\n8\r\n9\r\n10\r\n11\r\n12\r\n13" },
    { "wide_characters", "\xe4\xb8\xad\xe6\x96\x87 and \xf0\x9f\x98\x80!" },
    { "true_colour", "\x1b[38;2;1;2;3;48;2;4;5;6mrgb" },
};

INSTANTIATE_TEST_SUITE_P(Transcripts, PaintedScreen, testing::ValuesIn(transcripts),
    [](const testing::TestParamInfo<transcript_case>& param) { return param.param.name; });

TEST(PaintedScreen, HandsScrolledOffLinesToTheOuterScrollback)
{
    screen_model model({ 20, 3 }, 100);
    model.feed("1\r\n2\r\n3\r\n4\r\n5");
    terminal_modes modes;
    std::string paint = paint_screen({ &model, &modes, { 20, 3 }, true, false, "" });
    screen_model outer({ 20, 3 }, 100);
    outer.feed(paint);
    ASSERT_GE(outer.scrolled_off().size(), 2u);
    std::string last_two;
    for (std::size_t i = outer.scrolled_off().size() - 2; i < outer.scrolled_off().size(); ++i)
        last_two += static_cast<char>(outer.scrolled_off()[i][0].chars[0]);
    EXPECT_EQ(last_two, "12");
    expect_same_screen(model, outer);
}

TEST(PaintedScreen, ShowsTheCursorsPartOfATallerScreen)
{
    screen_model model({ 20, 10 }, 0);
    model.feed("top\x1b[10;1Hbottom");
    terminal_modes modes;
    std::string paint = paint_screen({ &model, &modes, { 20, 4 }, false, false, "" });
    screen_model outer({ 20, 4 }, 0);
    outer.feed(paint);
    EXPECT_EQ(row_text(outer, 3), "bottom");
    EXPECT_EQ(outer.cursor_row(), 3);
}

TEST(TerminalModes, FollowSequencesSplitAnywhere)
{
    const std::string bytes = "x\x1b[?1049h\x1b[?1000;1006h\x1b=\x1b[?2004h\x1b[3;20r\x1b]0;t\x07y";
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
        terminal_modes modes;
        modes.feed(std::string_view(bytes).substr(0, cut));
        modes.feed(std::string_view(bytes).substr(cut));
        EXPECT_TRUE(modes.alternate) << cut;
        EXPECT_EQ(modes.mouse_tracking, 1000) << cut;
        EXPECT_EQ(modes.mouse_encoding, 1006) << cut;
        EXPECT_TRUE(modes.application_keypad) << cut;
        EXPECT_TRUE(modes.bracketed_paste) << cut;
        EXPECT_EQ(modes.region_top, 3) << cut;
        EXPECT_TRUE(modes.at_rest()) << cut;
    }
}

TEST(Restore, LeavesEveryModeAndEndsAtColumnZero)
{
    terminal_modes modes;
    modes.feed("\x1b[?1049h\x1b[?1000h\x1b=\x1b[?2004h\x1b[?25l\x1b[1m");
    std::string restore = restore_sequence(modes, 5, 80);
    for (const char* part :
        { "\x1b[?1049l", "\x1b[?1000l", "\x1b>", "\x1b[?2004l", "\x1b[?25h", "\x1b[0m" })
        EXPECT_NE(restore.find(part), std::string::npos) << part + 1;
    EXPECT_EQ(restore.substr(restore.size() - 2), "\r\n");
}

TEST(Mirror, PassesOutputThroughOnceInSync)
{
    screen_mirror mirror({ 30, 5 }, { 30, 5 }, 10, false);
    mirror.replay("prompt$ ");
    (void)mirror.first_paint();
    EXPECT_EQ(mirror.show("ls\r\n"), "ls\r\n");
}

TEST(Mirror, PaintsInsteadWhileTheSizesDiffer)
{
    screen_mirror mirror({ 30, 5 }, { 50, 8 }, 10, false);
    mirror.replay("prompt$ ");
    std::string first = mirror.first_paint();
    EXPECT_NE(first.find("its terminal is 30x5, this window 50x8"), std::string::npos);
    std::string shown = mirror.show("ls");
    EXPECT_NE(shown, "ls");
    EXPECT_NE(shown.find("prompt$ ls"), std::string::npos);
    // Once the session takes the window's size, output passes through again.
    mirror.restart({ 50, 8 }, terminal_modes {}, "");
    mirror.replay("prompt$ ls");
    (void)mirror.repaint_after_restart();
    EXPECT_EQ(mirror.show("x"), "x");
}

// The outer driver adds a carriage return to every line feed (onlcr); a reset
// in the transcript must not make the model forget that.
TEST(Mirror, LinesStartAtTheLeftAfterAResetWhereTheOuterDriverAddsReturns)
{
    screen_mirror mirror({ 20, 5 }, { 20, 5 }, 10, true);
    mirror.replay("one\n\x1b"
                  "ctwo\nthree\n");
    screen_model outer({ 20, 5 }, 100, true);
    outer.feed(mirror.first_paint());
    EXPECT_EQ(row_text(outer, 0), "two");
    EXPECT_EQ(row_text(outer, 1), "three");
}

TEST(Mirror, WaitsForTheEndOfASequenceBeforePassingThrough)
{
    screen_mirror mirror({ 30, 5 }, { 30, 5 }, 10, false);
    mirror.replay("a\x1b[3");
    (void)mirror.first_paint();
    EXPECT_NE(mirror.show("1m"), "1m");
    EXPECT_EQ(mirror.show("b"), "b");
}

} // namespace

namespace {

TEST(Mirror, ALongTranscriptKeepsOnlyWhatCanStillShow)
{
    screen_mirror mirror({ 30, 5 }, { 30, 5 }, 3, false);
    std::string block;
    int number = 0;
    for (int round = 0; round < 20; ++round) { // about 14 MB: many trims of the backlog
        block.clear();
        while (block.size() < 700000)
            block += "\x1b[1mline\x1b[0m " + std::to_string(++number) + "\r\n";
        mirror.replay(block);
    }
    mirror.replay("\x1b[?2004h$ ");
    std::string paint = mirror.first_paint();
    EXPECT_LT(paint.size(), 2000u);
    screen_model outer({ 30, 5 }, 10);
    outer.feed(paint);
    EXPECT_EQ(row_text(outer, 3), "line " + std::to_string(number));
    EXPECT_EQ(row_text(outer, 4), "$");
    ASSERT_EQ(outer.scrolled_off().size() >= 3, true);
    EXPECT_NE(paint.find("\x1b[?2004h"), std::string::npos);
}

} // namespace

namespace {

TEST(Mirror, PaintsTheMainScreenWhenAProgramAttachedToLeavesTheAlternateOne)
{
    screen_mirror mirror({ 30, 5 }, { 30, 5 }, 10, false);
    mirror.replay("$ vi\r\n\x1b[?1049h\x1b[Hfull screen");
    std::string shown = mirror.first_paint();
    std::string left = mirror.show("\x1b[?1049l$ ");
    screen_model outer({ 30, 5 }, 10);
    outer.feed("outer text\r\n");
    outer.feed(shown);
    outer.feed(left);
    EXPECT_FALSE(outer.alternate());
    EXPECT_EQ(row_text(outer, 0), "$ vi");
    EXPECT_EQ(row_text(outer, 1), "$");
}

} // namespace
