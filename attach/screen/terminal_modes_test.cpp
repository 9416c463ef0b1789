/*
 * Feeds escape sequences to terminal_modes and checks the state they leave, the queries reported
 * and the positions counted. Two tables drive most of it: each row becomes a gtest case whose
 * bytes go to fresh objects in two pieces, once for each place the stream can be cut. A parser
 * that loses its state between two feed() calls fails at the cuts inside a sequence, and the
 * message names the cut.
 */
#include "screen_test_support.h"

namespace {

TEST(TerminalModes, FollowSequencesSplitAnywhere)
{
    // One private sequence sets two modes here: 1000 must land in mouse_tracking and 1006 in
    // mouse_encoding.
    const std::string bytes = "x\x1b[?1049h\x1b[?1000;1006h\x1b=\x1b[?2004h\x1b[3;20r\x1b]0;t\x07y";
    // Running up to and including size() also tries an empty first piece and an empty second one.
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

} // namespace

namespace {

// The modes a byte stream leaves, fed in two pieces cut at every place: a
// sequence may be split anywhere.
template <typename Check> void expect_at_every_cut(std::string_view bytes, Check check)
{
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
        terminal_modes modes;
        modes.feed(bytes.substr(0, cut));
        modes.feed(bytes.substr(cut));
        EXPECT_TRUE(check(modes)) << "cut at " << cut;
        EXPECT_TRUE(modes.at_rest()) << "cut at " << cut;
    }
}

// The first entry with the mode's number decides. A mode that was not recorded gives false for
// either state, so autorepeat_off passes only when the reset itself was stored.
bool other_mode(const terminal_modes& modes, int mode, bool on)
{
    for (const auto& [number, state] : modes.other_private_modes)
        if (number == mode)
            return state == on;
    return false;
}

// bytes becomes a string_view that ends at the first NUL, so a sequence here can't contain one.
// set is a plain function pointer, so its lambda can't capture.
struct mode_case {
    const char* name;
    const char* bytes;
    bool (*set)(const terminal_modes&);
};

void PrintTo(const mode_case& mode, std::ostream* out)
{
    *out << mode.name;
}

class ModeSequences : public testing::TestWithParam<mode_case> { };

TEST_P(ModeSequences, AreFollowed)
{
    expect_at_every_cut(GetParam().bytes, GetParam().set);
}

// The charset strings hold the earlier set before the latest: ESC ( 0 from the initial B gives B0,
// ESC ( A after that gives 0A, and a reset leaves B alone. In hard_reset the literal is split
// before the c, which would otherwise be read as another digit of the hex escape.
const mode_case mode_cases[] = {
    { "dec_graphics_in_g0", "x\x1b(0y", [](const terminal_modes& m) { return m.g0 == "B0"; } },
    { "unknown_set_after_graphics", "\x1b(0\x1b(A",
        [](const terminal_modes& m) { return m.g0 == "0A"; } },
    { "uk_in_g1_shifted_out", "\x1b)A\x0e",
        [](const terminal_modes& m) { return m.g1 == "BA" && m.shift_out; } },
    { "shifted_in_again", "\x1b)0\x0e\x0f", [](const terminal_modes& m) { return !m.shift_out; } },
    { "reverse_screen", "\x1b[?5h",
        [](const terminal_modes& m) { return other_mode(m, 5, true); } },
    { "blinking_cursor", "\x1b[?12h",
        [](const terminal_modes& m) { return other_mode(m, 12, true); } },
    { "autorepeat_off", "\x1b[?8l",
        [](const terminal_modes& m) { return other_mode(m, 8, false); } },
    { "cursor_shape", "\x1b[5 q", [](const terminal_modes& m) { return m.cursor_shape == 5; } },
    { "modify_other_keys", "\x1b[>4;2m",
        [](const terminal_modes& m) { return m.modify_other_keys == 2; } },
    { "modify_other_keys_reset", "\x1b[>4;2m\x1b[>4m",
        [](const terminal_modes& m) { return m.modify_other_keys == 0; } },
    { "keyboard_flags_pushed_and_popped", "\x1b[>1u\x1b[>3u\x1b[<u",
        [](const terminal_modes& m) { return m.keyboard_stack == std::vector<int> { 1 }; } },
    { "keyboard_flags_set", "\x1b[=5;1u",
        [](const terminal_modes& m) { return m.keyboard_base == 5; } },
    { "background_colour", "\x1b]11;#102030\x07",
        [](const terminal_modes& m) { return m.dynamic_colours[1] == "11;#102030"; } },
    { "palette", "\x1b]4;1;#ff0000\x1b\\",
        [](const terminal_modes& m) { return m.palette_changed; } },
    { "tabs_cleared", "\x1b[3g", [](const terminal_modes& m) { return m.tabs_changed; } },
    { "keyboard_locked", "\x1b[2h", [](const terminal_modes& m) { return m.keyboard_locked; } },
    { "soft_reset", "\x1b(0\x1b[?1h\x1b[!p",
        [](const terminal_modes& m) { return m.g0 == "B" && !m.application_cursor; } },
    { "hard_reset",
        "\x1b(0\x1b[?5h\x1b[>4;1m\x1b"
        "c",
        [](const terminal_modes& m) {
            return m.g0 == "B" && m.other_private_modes.empty() && m.modify_other_keys == 0;
        } },
    { "alternate_entered_where_it_was", "abc\x1b[?1049hxyz\x1b[?1049h",
        [](const terminal_modes& m) { return m.alternate && m.alternate_entered_at == 3; } },
};

INSTANTIATE_TEST_SUITE_P(Modes, ModeSequences, testing::ValuesIn(mode_cases),
    [](const testing::TestParamInfo<mode_case>& param) { return param.param.name; });

// The name chooses the expectation: with the prefix not_ no query may be found, otherwise exactly
// one.
struct query_case {
    const char* name;
    const char* query; // "" for a sequence that asks nothing
};

void PrintTo(const query_case& query, std::ostream* out)
{
    *out << query.name;
}

class Queries : public testing::TestWithParam<query_case> { };

// A query is found with its exact span, wherever the stream is cut; other
// sequences are none.
TEST_P(Queries, AreFoundWithTheirSpan)
{
    // Text and a complete ordinary sequence come first, 8 bytes in all, so a span counted from the
    // wrong place shows: ESC [ c must give begin 8 and end 11, one past its last byte.
    const std::string before = "text\x1b[1m";
    const std::string query = GetParam().query;
    const std::string bytes = before + query + "more";
    bool is_query = !std::string_view(GetParam().name).starts_with("not_");
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
        terminal_modes modes;
        std::vector<query_span> found;
        // Both calls append to one vector, and spans count from the start of the stream, not of
        // the piece: a query cut in the middle still begins in the first piece.
        modes.feed(std::string_view(bytes).substr(0, cut), &found);
        modes.feed(std::string_view(bytes).substr(cut), &found);
        if (!is_query) {
            EXPECT_TRUE(found.empty()) << "cut at " << cut;
            continue;
        }
        // An ASSERT, because found[0] below needs an element.
        ASSERT_EQ(found.size(), 1u) << "cut at " << cut;
        EXPECT_EQ(found[0].begin, before.size()) << "cut at " << cut;
        EXPECT_EQ(found[0].end, before.size() + query.size()) << "cut at " << cut;
    }
}

// Several not_ rows sit close to real queries: OSC 11 asks with a ? but sets with a colour, and a
// ? within a title asks nothing. The span of a string sequence includes its terminator, one byte
// for BEL and two for ESC backslash.
const query_case query_cases[] = {
    { "device_attributes", "\x1b[c" },
    { "device_attributes_zero", "\x1b[0c" },
    { "secondary_attributes", "\x1b[>c" },
    { "tertiary_attributes", "\x1b[=c" },
    { "status", "\x1b[5n" },
    { "cursor_position", "\x1b[6n" },
    { "private_cursor_position", "\x1b[?6n" },
    { "private_mode", "\x1b[?2004$p" },
    { "ansi_mode", "\x1b[4$p" },
    { "version", "\x1b[>q" },
    { "keyboard_flags", "\x1b[?u" },
    { "key_modifiers", "\x1b[?4m" },
    { "window_size", "\x1b[18t" },
    { "background_colour_bel", "\x1b]11;?\x07" },
    { "clipboard_st", "\x1b]52;c;?\x1b\\" },
    { "setting", "\x1bP$qm\x1b\\" },
    { "capability", "\x1bP+q544e\x1b\\" },
    { "not_colours", "\x1b[1;31m" },
    { "not_a_mode", "\x1b[?1049h" },
    { "not_a_title", "\x1b]2;a ? title\x07" },
    { "not_a_colour_set", "\x1b]11;#000000\x07" },
    { "not_key_settings", "\x1b[>4;1m" },
    { "not_an_answer", "\x1b[?1;2c" },
    { "not_a_resize", "\x1b[8;24;80t" },
};

INSTANTIATE_TEST_SUITE_P(Sequences, Queries, testing::ValuesIn(query_cases),
    [](const testing::TestParamInfo<query_case>& param) { return param.param.name; });

TEST(TerminalModes, PositionsCountEveryByteFed)
{
    terminal_modes modes;
    modes.feed("abc\x1b[");
    // Three letters plus ESC [ make 5, and the unfinished sequence starts at its ESC, offset 3.
    EXPECT_EQ(modes.position(), 5u);
    EXPECT_FALSE(modes.at_rest());
    EXPECT_EQ(modes.unfinished_since(), 3u);
    modes.feed("1m");
    EXPECT_TRUE(modes.at_rest());
}

} // namespace
