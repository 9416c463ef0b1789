/*
 * Checks that what the painter and the restore write has the right effect on a terminal. The
 * screen tests feed application output to a model, paint it, and feed the paint to a second model
 * standing for the outer terminal, then compare the two. The restore tests do the same with
 * terminal_modes as the receiving side: the modes left set go in, and the restore must cancel
 * them. Other tests match exact sequences in the painted text, or check the model's own answers,
 * wrap state and size limits.
 */
#include "screen_test_support.h"

namespace {

struct transcript_case {
    // Also becomes the generated test's name, so it must be unique within its table and hold only
    // letters, digits and underscores.
    const char* name;
    // Converted to a string_view on feeding, which stops at the first NUL, so no case can contain
    // one.
    const char* bytes;
};

// googletest finds this by its name and prints the case's name in failures instead of raw escape
// bytes.
void PrintTo(const transcript_case& transcript, std::ostream* out)
{
    *out << transcript.name;
}

class PaintedScreen : public testing::TestWithParam<transcript_case> { };

TEST_P(PaintedScreen, ShowsWhatTheModelShows)
{
    screen_model model({ 40, 10 }, 100);
    model.feed(GetParam().bytes);
    // The scanner must read the same bytes as the model: the paint is built from both, and the
    // scanner follows modes libvterm does not report.
    terminal_modes modes;
    modes.feed(GetParam().bytes);
    std::string paint = paint_screen({ &model, &modes, { 40, 10 }, true, false, "" });

    screen_model outer({ 40, 10 }, 100);
    outer.feed(paint);
    expect_same_screen(model, outer);
    EXPECT_EQ(model.alternate(), outer.alternate());
    EXPECT_EQ(model.cursor_visible(), outer.cursor_visible());
    // Equal rows are not enough: text written after the paint takes the current pen, so that has
    // to match as well.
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
    // Five lines on three rows: 1 and 2 scroll off, while 3, 4 and 5 stay visible.
    model.feed("1\r\n2\r\n3\r\n4\r\n5");
    terminal_modes modes;
    std::string paint = paint_screen({ &model, &modes, { 20, 3 }, true, false, "" });
    screen_model outer({ 20, 3 }, 100);
    outer.feed(paint);
    // Must stop the test on failure, because size() - 2 below would wrap around with fewer than
    // two lines.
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
    // The cursor ends in row 9, counted from 0. A four-row window that keeps it in view shows rows
    // 6 to 9, so "bottom" lands in outer row 3 and "top" is not shown.
    model.feed("top\x1b[10;1Hbottom");
    terminal_modes modes;
    std::string paint = paint_screen({ &model, &modes, { 20, 4 }, false, false, "" });
    screen_model outer({ 20, 4 }, 0);
    outer.feed(paint);
    EXPECT_EQ(row_text(outer, 3), "bottom");
    EXPECT_EQ(outer.cursor_row(), 3);
}

TEST(Restore, LeavesEveryModeAndEndsAtColumnZero)
{
    terminal_modes modes;
    // The scanner skips SGR, so the modes hold nothing about the final bold; the restore has to
    // send its \x1b[0m regardless.
    modes.feed("\x1b[?1049h\x1b[?1000h\x1b=\x1b[?2004h\x1b[?25l\x1b[1m");
    std::string restore = restore_sequence(modes, 5, 80);
    // Printing part + 1 leaves the ESC out of the failure message.
    for (const char* part :
        { "\x1b[?1049l", "\x1b[?1000l", "\x1b>", "\x1b[?2004l", "\x1b[?25h", "\x1b[0m" })
        EXPECT_NE(restore.find(part), std::string::npos) << part + 1;
    EXPECT_EQ(restore.substr(restore.size() - 2), "\r\n");
}

// Everything the modes say, as one text: equal texts, equal modes.
std::string all_modes(const terminal_modes& modes)
{
    // A followed private mode is written only when it differs from its default, so one that was
    // put back compares equal to one never touched. Changed tab stops appear in none of these
    // sequences and have their own test below.
    return modes.as_sequence() + "|" + modes.input_modes_sequence() + "|"
        + modes.display_modes_sequence() + "|" + modes.charset_sequence();
}

class LeftSet : public testing::TestWithParam<transcript_case> { };

// An application leaves a mode set; the restore, read by a terminal that
// took the application's output, brings it back to a fresh terminal's modes.
TEST_P(LeftSet, TheRestoreBringsBackAFreshTerminalsModes)
{
    terminal_modes outer;
    outer.feed(GetParam().bytes);
    // Without this, a case whose bytes the scanner ignores would pass the final check trivially.
    EXPECT_NE(all_modes(outer), all_modes(terminal_modes {})) << "sets nothing";
    outer.feed(restore_sequence(outer, 0, 80));
    EXPECT_EQ(all_modes(outer), all_modes(terminal_modes {}));
}

// Several cases need an exact counterpart. Mouse modes are cleared only by their own number, so
// resetting 1000 would leave 1002 set. Autorepeat is on by default and must be set again, not
// reset. The keyboard case sets base flags 1 and then pushes 3 and 1; both pushes have to be
// popped before the base can be cleared, since "=" changes the top of a non-empty stack.
const transcript_case left_set[] = {
    { "alternate_screen", "\x1b[?1049h" },
    { "mouse", "\x1b[?1002h\x1b[?1006h" },
    { "keypad_and_cursor_keys", "\x1b=\x1b[?1h" },
    { "paste_and_focus", "\x1b[?2004h\x1b[?1004h" },
    { "hidden_cursor", "\x1b[?25l" },
    { "insert_and_no_wrap", "\x1b[4h\x1b[?7l" },
    { "origin_and_region", "\x1b[3;10r\x1b[?6h" },
    { "graphics_in_g0", "\x1b(0" },
    { "graphics_in_g1_shifted_out", "\x1b)0\x0e" },
    { "reverse_screen", "\x1b[?5h" },
    { "blinking_cursor", "\x1b[?12h" },
    { "reverse_wrap", "\x1b[?45h" },
    { "autorepeat_off", "\x1b[?8l" },
    { "cursor_shape", "\x1b[6 q" },
    { "modify_other_keys", "\x1b[>4;1m" },
    { "keyboard_flags", "\x1b[=1;1u\x1b[>3u\x1b[>1u" },
    { "colours", "\x1b]10;#111111\x07\x1b]11;#222222\x07\x1b]12;#333333\x07" },
    { "keyboard_locked_and_local_echo", "\x1b[2h\x1b[12l" },
};

INSTANTIATE_TEST_SUITE_P(Modes, LeftSet, testing::ValuesIn(left_set),
    [](const testing::TestParamInfo<transcript_case>& param) { return param.param.name; });

TEST(Restore, LeavesUntouchedWhatTheApplicationNeverChanged)
{
    std::string restore = restore_sequence(terminal_modes {}, 0, 80);
    // The short parts cover whole families: "\x1b]1" begins OSC 10 to 12, 104 and 110 to 112, and
    // "u" ends each keyboard flag sequence, be it set, push or pop.
    for (const char* part : { " q", "\x1b]1", "\x1b[>4", "u", "\x1b)B", "\x1b[3g", "\x1bH" })
        EXPECT_EQ(restore.find(part), std::string::npos) << part;
}

TEST(Restore, PutsBackTabStopsTheApplicationChanged)
{
    terminal_modes modes;
    modes.feed("\x1b[3g");
    screen_model outer({ 40, 3 }, 0);
    // The outer model loses its stops too, so the columns below can only come from the restore:
    // stops every 8 columns put b at 8 and c at 16.
    outer.feed("\x1b[3g");
    outer.feed(restore_sequence(modes, 0, 40));
    outer.feed("a\tb\tc");
    EXPECT_EQ(row_text(outer, 0), "a       b       c");
}

TEST(PendingWrap, IsPaintedAndKeepsTheLastCellFromAnErase)
{
    screen_model model({ 10, 3 }, 0);
    // Ten characters fill the ten columns, leaving the cursor on the last one with the wrap still
    // pending. The erase starts at the cursor, yet must not take the 9 there.
    model.feed("\x1b[7m0123456789\x1b[0m\x1b[K");
    EXPECT_TRUE(model.pending_wrap());
    EXPECT_EQ(model.cell(0, 9).chars[0], static_cast<std::uint32_t>('9'));
    EXPECT_TRUE(model.cell(0, 9).attrs.reverse) << "the erase took the last cell";
    terminal_modes modes;
    screen_model outer({ 10, 3 }, 0);
    outer.feed(paint_screen({ &model, &modes, { 10, 3 }, false, false, "" }));
    EXPECT_TRUE(outer.pending_wrap());
    EXPECT_TRUE(outer.cell(0, 9).attrs.reverse);
    // One more character shows that the pending state works: in both models x has to wrap to the
    // second row.
    outer.feed("x");
    model.feed("x");
    expect_same_screen(model, outer);
    EXPECT_FALSE(model.pending_wrap());
}

TEST(PendingWrap, EndsWithAMoveOfTheCursor)
{
    screen_model model({ 10, 3 }, 0);
    model.feed("0123456789\r");
    EXPECT_FALSE(model.pending_wrap());
    // The carriage return went back to column 0, so these ten letters fill the same row and make
    // the wrap pending again before the cursor move ends it.
    model.feed("abcdefghij\x1b[2;1H");
    EXPECT_FALSE(model.pending_wrap());
}

// The cells of a model's top row, as the painter takes them.
std::vector<VTermScreenCell> top_row(const screen_model& model)
{
    std::vector<VTermScreenCell> row;
    for (int column = 0; column < model.size().columns; ++column)
        row.push_back(model.cell(0, column));
    return row;
}

TEST(ErasedCells, ArePaintedAsErasedInTheBackgroundOnly)
{
    screen_model model({ 20, 2 }, 0);
    // "ab" takes columns 0 and 1, ECH erases 2 to 4, "cd" takes 5 and 6, and EL erases from 7 to
    // the end.
    model.feed("\x1b[1;31;44mab\x1b[3X\x1b[6Gcd\x1b[K");
    std::vector<VTermScreenCell> row = top_row(model);
    std::string painted = paint_cells(row.data(), 20, 20);
    // ECH does not move the cursor, so a move of 3 must follow it. The pen carries the blue
    // background alone, without the bold and red.
    EXPECT_NE(painted.find("\x1b[44m\x1b[3X\x1b[3C"), std::string::npos) << painted;
    EXPECT_NE(painted.find("\x1b[44m\x1b[K"), std::string::npos) << painted;
    EXPECT_EQ(painted.find("   "), std::string::npos) << "erased cells written as blanks";
}

// The blanks after a coloured erase keep the default background on the
// outer terminal too (a panel drawn with ECH on a coloured ground).
TEST(ErasedCells, KeepTheirColourOnlyWhereTheModelHasIt)
{
    screen_model model({ 20, 2 }, 0);
    // Columns 3 to 7 are erased in blue and 8 to 19 stay default; a paint that ran the colour on
    // to the end of the row would fail from column 8.
    model.feed("abc\x1b[44m\x1b[5X\x1b[0m");
    std::vector<VTermScreenCell> row = top_row(model);
    screen_model outer({ 20, 2 }, 0);
    outer.feed(paint_cells(row.data(), 20, 20));
    for (int column = 0; column < 20; ++column)
        EXPECT_EQ(pen_sequence(model.cell(0, column)), pen_sequence(outer.cell(0, column)))
            << "column " << column;
}

TEST(CharacterSets, CellsKeepTheirSetAndArePaintedInIt)
{
    screen_model model({ 20, 2 }, 0);
    // Cells 0 and 1 are drawn in set 0 and cell 2 in B. Cell 3 comes from G1 through a shift out,
    // and cell 4 from G0 after two designations, 0 and then A.
    model.feed("\x1b(0qx\x1b(Bq\x1b)A\x0e#\x0f\x1b(0\x1b(A#");
    std::optional<charset_glyph> line = charset_glyph_of(model.cell(0, 0).chars[0]);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->designation, "0");
    EXPECT_EQ(line->byte, 'q');
    EXPECT_FALSE(charset_glyph_of(model.cell(0, 2).chars[0]));
    EXPECT_EQ(charset_glyph_of(model.cell(0, 3).chars[0])->designation, "A");
    // Both designations are kept, since a terminal that does not know A stays with 0.
    EXPECT_EQ(charset_glyph_of(model.cell(0, 4).chars[0])->designation, "0A");
    std::vector<VTermScreenCell> row = top_row(model);
    std::string painted = paint_cells(row.data(), 20, 20);
    // The G1 cell is painted through G0, so no shift is needed, and the closing B leaves later
    // text in the plain set.
    EXPECT_NE(painted.find("\x1b(0qx\x1b(Bq\x1b(A#\x1b(0\x1b(A#\x1b(B"), std::string::npos)
        << painted;
}

TEST(Answers, AreKeptOnlyWhileTheModelAnswers)
{
    screen_model model({ 20, 5 }, 0);
    model.feed("ab\x1b[6n");
    EXPECT_EQ(model.take_answers(), "");
    model.set_answering(true);
    model.feed("\x1b[6n\x1b[c");
    // Only the second cursor query is answered, in column 3 after "ab": the one sent before
    // answering was turned on is dropped, not queued.
    EXPECT_EQ(model.take_answers(), "\x1b[1;3R\x1b[?1;2c");
}

TEST(ModelSize, IsWhatTheWindowShowsOfAHugeSession)
{
    EXPECT_EQ(
        model_size_for({ 10000, 10000 }, { 100, 30 }, 1000), (qorvel::terminal_size { 100, 30 }));
    EXPECT_EQ(model_size_for({ 10000, 40 }, { 100, 30 }, 1000), (qorvel::terminal_size { 100, 30 }))
        << "its scrollback alone would be 400 MB";
    // Being larger than the window is no reason to shrink: a session of moderate size keeps its
    // own dimensions.
    EXPECT_EQ(model_size_for({ 200, 60 }, { 100, 30 }, 1000), (qorvel::terminal_size { 200, 60 }));
    screen_mirror mirror({ 10000, 10000 }, { 100, 30 }, 1000, true);
    mirror.replay("\x1b[9999;9999Hfar\x1b[Hnear");
    std::string paint = mirror.first_paint();
    EXPECT_NE(paint.find("near"), std::string::npos);
    EXPECT_EQ(mirror.size_note(), "its terminal is 10000x10000, this window 100x30");
    // 30 rows and 1000 scrollback lines of 100 columns make 103,000 cells, so 8 MiB allows about
    // 81 bytes for each.
    EXPECT_LT(screen_model::memory_needed({ 100, 30 }, 1000), std::size_t(8) << 20);
}

} // namespace
