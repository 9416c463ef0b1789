/*
 * Checks when screen_mirror passes output through and when it paints, who answers queries, and
 * what the first paint leaves in the scrollback. Most tests replay a transcript, take the first
 * paint, which is what can bring the mirror in sync, and then compare what show() returns. Where
 * the exact bytes of a paint do not matter, they are fed to a second screen_model standing for the
 * outer terminal, and its rows are compared.
 */
#include "screen_test_support.h"

namespace {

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
    // The whole row is painted again, not just the two new characters.
    EXPECT_NE(shown.find("prompt$ ls"), std::string::npos);
    // Once the session takes the window's size, output passes through again.
    mirror.restart({ 50, 8 }, terminal_modes {}, "");
    // The restart emptied the model, so the transcript has to be replayed before the repaint.
    mirror.replay("prompt$ ls");
    (void)mirror.repaint_after_restart();
    EXPECT_EQ(mirror.show("x"), "x");
}

// A session too large to model whole is modelled at the window's size: a
// new window restarts the model at that size, once.
TEST(Mirror, AModelClippedToTheWindowFollowsANewWindow)
{
    screen_mirror mirror({ 10000, 10000 }, { 100, 30 }, 10, false);
    mirror.replay("prompt$ ");
    (void)mirror.first_paint();
    ASSERT_TRUE(mirror.needs_restart({ 10000, 10000 }, { 120, 40 }));
    // The new window is passed along with the restart, since the model is clipped to the window
    // known at that moment.
    mirror.restart({ 10000, 10000 }, terminal_modes {}, "", qorvel::terminal_size { 120, 40 });
    mirror.replay("prompt$ ");
    (void)mirror.repaint_after_restart();
    EXPECT_FALSE(mirror.needs_restart({ 10000, 10000 }, { 120, 40 }));
    EXPECT_NE(mirror.size_note().find("this window 120x40"), std::string::npos)
        << mirror.size_note();
}

// The outer driver adds a carriage return to every line feed (onlcr); a reset
// in the transcript must not make the model forget that.
TEST(Mirror, LinesStartAtTheLeftAfterAResetWhereTheOuterDriverAddsReturns)
{
    screen_mirror mirror({ 20, 5 }, { 20, 5 }, 10, true);
    // The literal is split because a "c" right after \x1b would be read as another hex digit. ESC
    // c resets the terminal, so "one" is gone and "two" is on the first row.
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
    // Ends inside a colour sequence, so the first paint cannot put the mirror in sync. "1m"
    // completes it and is answered with a full paint; from then on "b" passes as it is.
    mirror.replay("a\x1b[3");
    (void)mirror.first_paint();
    EXPECT_NE(mirror.show("1m"), "1m");
    EXPECT_EQ(mirror.show("b"), "b");
}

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
    // The screen's five rows and the few scrollback lines fit easily; the megabytes before them
    // must not show up here.
    EXPECT_LT(paint.size(), 2000u);
    screen_model outer({ 30, 5 }, 10);
    outer.feed(paint);
    // The last line's line feed moved the cursor to the bottom row, where the prompt is, so the
    // line itself is one row above.
    EXPECT_EQ(row_text(outer, 3), "line " + std::to_string(number));
    EXPECT_EQ(row_text(outer, 4), "$");
    ASSERT_EQ(outer.scrolled_off().size() >= 3, true);
    EXPECT_NE(paint.find("\x1b[?2004h"), std::string::npos);
}

TEST(Mirror, PaintsTheMainScreenWhenAProgramAttachedToLeavesTheAlternateOne)
{
    screen_mirror mirror({ 30, 5 }, { 30, 5 }, 10, false);
    mirror.replay("$ vi\r\n\x1b[?1049h\x1b[Hfull screen");
    std::string shown = mirror.first_paint();
    // The first paint showed the alternate screen alone, so leaving it must bring a paint of the
    // main screen, over the outer terminal's own text.
    std::string left = mirror.show("\x1b[?1049l$ ");
    screen_model outer({ 30, 5 }, 10);
    outer.feed("outer text\r\n");
    outer.feed(shown);
    outer.feed(left);
    EXPECT_FALSE(outer.alternate());
    EXPECT_EQ(row_text(outer, 0), "$ vi");
    EXPECT_EQ(row_text(outer, 1), "$");
}

// A mirror in sync with its outer terminal (same sizes, first paint done).
screen_mirror in_sync()
{
    screen_mirror mirror({ 30, 5 }, { 30, 5 }, 10, false);
    mirror.replay("$ ");
    (void)mirror.first_paint();
    return mirror;
}

TEST(Queries, PassToTheOuterTerminalOfTheClientThatAnswers)
{
    screen_mirror mirror = in_sync();
    EXPECT_EQ(mirror.show("a\x1b[6nb", [] { return true; }), "a\x1b[6nb");
    EXPECT_TRUE(mirror.take_passed_queries());
    // Reading the flag clears it.
    EXPECT_FALSE(mirror.take_passed_queries());
}

TEST(Queries, AreLeftOutForAClientThatDoesNotAnswer)
{
    screen_mirror mirror = in_sync();
    auto other = [] { return false; };
    // ESC [6n asks for the cursor position and ESC ]11;? for the background colour: both are cut
    // out, while the bold sequence ESC [1m stays.
    EXPECT_EQ(mirror.show("a\x1b[6nb\x1b]11;?\x07"
                          "c\x1b[1md",
                  other),
        "abc\x1b[1md");
    // Cut anywhere: the part of a sequence waits for its rest.
    EXPECT_EQ(mirror.show("x\x1b[", other), "x");
    // "c" turns the held ESC [ into a query, which is dropped whole; below, "2J" turns it into an
    // erase, which is released with its beginning.
    EXPECT_EQ(mirror.show("c", other), "");
    EXPECT_EQ(mirror.show("y\x1b[", other), "y");
    EXPECT_EQ(mirror.show("2Jz", other), "\x1b[2Jz");
    EXPECT_FALSE(mirror.take_passed_queries());
    // Nor does the model answer: the other client does.
    EXPECT_EQ(mirror.take_answers(), "");
}

TEST(Queries, AreAnsweredByTheModelWhileThePaintStandsForTheOutput)
{
    screen_mirror mirror({ 30, 5 }, { 50, 8 }, 10, false); // sizes differ: painting
    mirror.replay("$ ");
    (void)mirror.first_paint();
    std::string shown = mirror.show("ab\x1b[6n", [] { return true; });
    EXPECT_EQ(shown.find("\x1b[6n"), std::string::npos);
    // "$ ab" fills four cells of the first row, so the cursor is at row 1, column 5.
    EXPECT_EQ(mirror.take_answers(), "\x1b[1;5R");
    (void)mirror.show("\x1b[6n", [] { return false; });
    EXPECT_EQ(mirror.take_answers(), "") << "another client answers";
}

TEST(Queries, OfTheReplayAreAnsweredOnlyFromWhereNobodyAnswered)
{
    screen_mirror mirror({ 30, 5 }, { 30, 5 }, 10, false);
    mirror.replay("old\x1b[6n\x1b[c");
    mirror.replay_answering("new\x1b[5n");
    (void)mirror.first_paint();
    // The two queries in the plain replay bring no answer; the status query after them does.
    EXPECT_EQ(mirror.take_answers(), "\x1b[0n");
}

TEST(FirstPaint, PutsNoBlankLinesIntoTheOuterScrollback)
{
    screen_mirror mirror({ 20, 4 }, { 20, 4 }, 10, false);
    // Six lines on four rows: s1 and s2 scroll off, and s3 to the prompt stay on the screen.
    mirror.replay("s1\r\ns2\r\ns3\r\ns4\r\ns5\r\n$ ");
    screen_model outer({ 20, 4 }, 100);
    outer.feed("pane$ one\r\npane$ attach\r\n"); // the cursor below, the rest blank
    outer.feed(mirror.first_paint());
    std::vector<std::string> history;
    for (const cell_row& line : outer.scrolled_off()) {
        std::string text;
        for (const VTermScreenCell& cell : line)
            text += cell.chars[0] ? static_cast<char>(cell.chars[0]) : ' ';
        // For a blank line find_last_not_of gives npos, and npos + 1 is 0: the line becomes an
        // empty string, so a blank one in the scrollback would fail the comparison.
        history.push_back(text.substr(0, text.find_last_not_of(' ') + 1));
    }
    EXPECT_EQ(history, (std::vector<std::string> { "pane$ one", "pane$ attach", "s1", "s2" }));
    EXPECT_EQ(row_text(outer, 0), "s3");
    EXPECT_EQ(row_text(outer, 3), "$");
}

TEST(FirstPaint, OfAFreshSessionPushesOnlyTheLinesAboveTheCursor)
{
    screen_mirror mirror({ 20, 4 }, { 20, 4 }, 10, false);
    screen_model outer({ 20, 4 }, 100);
    outer.feed("pane$ attach\r\n");
    outer.feed(mirror.first_paint());
    // The one line is the outer terminal's own; the empty rows below its cursor are not pushed.
    ASSERT_EQ(outer.scrolled_off().size(), 1u);
    EXPECT_EQ(row_text(outer, 0), "");
    EXPECT_EQ(outer.cursor_row(), 0);
}

TEST(Restart, ReplaysAtTheNewSizeAsATerminalRewraps)
{
    screen_mirror mirror({ 10, 4 }, { 10, 4 }, 10, false);
    // Sixteen characters take two rows at ten columns, and one row at twenty.
    mirror.replay("0123456789abcdef\r\n$ ");
    (void)mirror.first_paint();
    mirror.restart({ 20, 4 }, terminal_modes {}, "");
    mirror.replay("0123456789abcdef\r\n$ ");
    (void)mirror.window_resized({ 20, 4 });
    screen_model outer({ 20, 4 }, 0);
    // The outer model gets just this last paint, not the one from window_resized(), so it must be
    // complete by itself.
    outer.feed(mirror.repaint_after_restart());
    EXPECT_EQ(row_text(outer, 0), "0123456789abcdef");
    EXPECT_EQ(row_text(outer, 1), "$");
    EXPECT_EQ(mirror.show("x"), "x") << "in sync again";
}

} // namespace
