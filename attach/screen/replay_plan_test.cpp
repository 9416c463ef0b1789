/*
 * Checks that a transcript replayed from a planned start leaves a terminal in the same state as
 * the whole transcript does. Transcripts are built in memory and fed to a scan, which reads them
 * back through a callback to make its plan. The plan is then replayed beside a model fed
 * everything, or its start and modes are checked directly. The last tests run the line count and
 * the pen search on short strings.
 */
#include "screen_test_support.h"

namespace {

// The callback keeps a reference, so the string must outlive it. Bytes are appended, so a caller
// reusing its buffer clears it first.
transcript_reader reader_of(const std::string& transcript)
{
    return [&transcript](std::uint64_t from, std::uint64_t to, std::string& into) {
        into.append(
            transcript, static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
    };
}

// A model fed the whole transcript, and one fed only what the plan says,
// started as the plan says: the screen, the cursor and the recent scrollback
// must be the same.
void expect_plan_shows_the_same(const std::string& transcript, qorvel::terminal_size size,
    std::size_t scrollback, std::uint64_t* start = nullptr)
{
    transcript_scan scan;
    scan.take(transcript);
    replay_plan plan = scan.plan(size, scrollback, reader_of(transcript));
    if (start)
        *start = plan.start;
    screen_model whole(size, scrollback);
    whole.feed(transcript);
    screen_model planned(size, scrollback);
    planned.feed(plan.modes_at_start.as_sequence());
    planned.feed(plan.pen_at_start);
    planned.feed(std::string_view(transcript).substr(static_cast<std::size_t>(plan.start)));
    expect_same_screen(whole, planned);
    EXPECT_EQ(pen_sequence(whole.pen()), pen_sequence(planned.pen()));
    EXPECT_EQ(whole.alternate(), planned.alternate());
    // Stops here when the planned model kept too few lines, since the subtraction of back below
    // would otherwise wrap around.
    ASSERT_GE(planned.scrolled_off().size(), std::min(scrollback, whole.scrolled_off().size()));
    for (std::size_t back = 1; back <= std::min(scrollback, whole.scrolled_off().size()); ++back) {
        const cell_row& a = whole.scrolled_off()[whole.scrolled_off().size() - back];
        const cell_row& b = planned.scrolled_off()[planned.scrolled_off().size() - back];
        EXPECT_EQ(a[0].chars[0], b[0].chars[0]) << back << " lines back";
    }
}

std::string numbered_lines(int from, int to, const char* prefix = "line ")
{
    std::string lines;
    for (int n = from; n <= to; ++n)
        lines += "\x1b[1;3" + std::to_string(n % 8) + "m" + prefix + std::to_string(n)
            + "\x1b[0m\r\n";
    return lines;
}

TEST(ReplayPlan, StartsAtTheLinesTheScreenAndTheScrollbackShow)
{
    std::string transcript = "\x1b[?2004h" + numbered_lines(1, 5000) + "\x1b[33m$ ";
    std::uint64_t start = 0;
    expect_plan_shows_the_same(transcript, { 30, 5 }, 3, &start);
    EXPECT_GT(start, transcript.size() - 200) << "replays more than it needs";
    transcript_scan scan;
    scan.take(transcript);
    EXPECT_TRUE(scan.plan({ 30, 5 }, 3, reader_of(transcript)).modes_at_start.bracketed_paste);
}

TEST(ReplayPlan, OnTheAlternateScreenStartsBeforeItWasEntered)
{
    std::string transcript = numbered_lines(1, 3000) + "\x1b[?1049h\x1b[H\x1b[2J";
    for (int frame = 0; frame < 2000; ++frame)
        transcript += "\x1b[H\x1b[7mframe " + std::to_string(frame) + "\x1b[0m\x1b[K";
    std::uint64_t start = 0;
    expect_plan_shows_the_same(transcript, { 30, 5 }, 3, &start);
    // The main screen's text comes before the switch, so a later start could not bring it back
    // when the program leaves.
    EXPECT_LT(start, transcript.find("\x1b[?1049h"));
    // And the main screen under it is the same once the program leaves.
    expect_plan_shows_the_same(transcript + "\x1b[?1049l", { 30, 5 }, 3);
}

TEST(ReplayPlan, ReplaysAtMostALimitOfLongLines)
{
    std::string transcript = "\x1b[?1h" + std::string(transcript_scan::REPLAY_MAX + 100000, 'x')
        + "\r\n" + std::string(5000, 'y') + "\r\nend";
    transcript_scan scan;
    scan.take(transcript);
    // 24 + 1000 + 1 line feeds are wanted but there are two, so the byte limit ends the search.
    replay_plan plan = scan.plan({ 80, 24 }, 1000, reader_of(transcript));
    EXPECT_GE(plan.start, transcript.size() - transcript_scan::REPLAY_MAX);
    EXPECT_TRUE(plan.modes_at_start.application_cursor) << "the mode set before the start";
}

TEST(ReplayPlan, TakesTheTranscriptInAnyPiecesWithCheckpoints)
{
    std::string transcript = "\x1b[?1000h" + numbered_lines(1, 100000) + "\x1b(0q";
    transcript_scan whole;
    whole.take(transcript);
    transcript_scan pieces(0);
    // Lines with five-digit numbers are 23 bytes long, so cuts every 777 bytes drift through them
    // and also split escape sequences, which the scan must carry over to the next piece.
    for (std::size_t at = 0; at < transcript.size(); at += 777)
        pieces.take(std::string_view(transcript).substr(at, 777));
    EXPECT_EQ(pieces.end(), transcript.size());
    EXPECT_EQ(pieces.modes().mouse_tracking, 1000);
    EXPECT_EQ(pieces.modes().g0, "B0");
    replay_plan a = whole.plan({ 40, 10 }, 100, reader_of(transcript));
    replay_plan b = pieces.plan({ 40, 10 }, 100, reader_of(transcript));
    EXPECT_EQ(a.start, b.start);
    EXPECT_EQ(b.modes_at_start.mouse_tracking, 1000);
}

TEST(ReplayPlan, BeginsWhereTheTranscriptIsKept)
{
    // A bounded transcript: its front is gone, the first kept byte is at 5000.
    std::string transcript = std::string(5000, '\0') + numbered_lines(1, 20);
    transcript_scan scan(5000);
    scan.take(std::string_view(transcript).substr(5000));
    // Twenty line feeds fall short of the 1006 wanted, so the search ends at the first kept byte.
    replay_plan plan = scan.plan({ 30, 5 }, 1000, reader_of(transcript));
    EXPECT_EQ(plan.start, 5000u);
}

TEST(LineWindow, StartsAfterTheLineFeedCountedBack)
{
    // The final line feed counts too: it sits at 5, so the window starts at 6, the end of the
    // text.
    EXPECT_EQ(line_window_start("a\nb\nc\n", 1), 6u);
    EXPECT_EQ(line_window_start("a\nb\nc\n", 2), 4u);
    EXPECT_EQ(line_window_start("a\nb\nc", 2), 2u);
    EXPECT_EQ(line_window_start("a\nb\nc", 5), 0u);
}

struct pen_case {
    const char* name;
    const char* before;
    const char* prime;
};

void PrintTo(const pen_case& pen, std::ostream* out)
{
    *out << pen.name;
}

class PenPrime : public testing::TestWithParam<pen_case> { };

TEST_P(PenPrime, SetsThePenAsTheBytesBeforeLeaveIt)
{
    EXPECT_EQ(pen_prime(GetParam().before), GetParam().prime);
    // And it does: a model fed either has the same pen.
    screen_model a({ 10, 2 }, 0);
    a.feed(GetParam().before);
    screen_model b({ 10, 2 }, 0);
    b.feed(GetParam().prime);
    EXPECT_EQ(pen_sequence(a.pen()), pen_sequence(b.pen()));
}

// The search runs backwards to the nearest reset: from_the_last_reset takes ESC[4m, then ESC[0m,
// and never reaches ESC[1m. The hard reset's literal is split because c and b are hex digits and
// would extend the escape.
const pen_case pen_cases[] = {
    { "added_up", "x\x1b[1mbold\x1b[31mred", "\x1b[1m\x1b[31m" },
    { "from_the_last_reset", "\x1b[1ma\x1b[0mb\x1b[4mc", "\x1b[0m\x1b[4m" },
    { "reset_by_an_empty_one", "\x1b[1ma\x1b[mb", "\x1b[m" },
    { "reset_first_in_a_list", "\x1b[4ma\x1b[0;1;32mb", "\x1b[0;1;32m" },
    { "after_a_hard_reset",
        "\x1b[1ma\x1b"
        "cb",
        "" },
    { "other_sequences_between", "\x1b[38;5;200mz\x1b[?25l\x1b[3;4H", "\x1b[38;5;200m" },
    { "nothing", "plain text", "" },
};

// GoogleTest accepts only letters, digits and underscores in these names, and no duplicates.
INSTANTIATE_TEST_SUITE_P(Bytes, PenPrime, testing::ValuesIn(pen_cases),
    [](const testing::TestParamInfo<pen_case>& param) { return param.param.name; });

} // namespace
