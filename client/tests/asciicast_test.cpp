// The timing file's reader and the asciicast v2 export: values first, then
// against real sessions, checked with the distribution's asciicast player.

#include "fixture.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sstream>
#include <sys/stat.h>

namespace client_test {
namespace {

using namespace std::string_literals;

TEST(TimingFile, LinesAreDelaysAndLengthsSummedInMicroseconds)
{
    // The delays are 100000, 1 and 2500000 microseconds, so the third time is 2600001
    // microseconds. The offsets 0, 5 and 8 are the sums of the lengths before each line.
    std::vector<qorvel::timing_entry> entries
        = qorvel::parse_timing("0.100000 5\n0.000001 3\n2.5 10\n1.2");
    ASSERT_EQ(entries.size(), 3u) << "a last line without its newline is still being written";
    EXPECT_DOUBLE_EQ(entries[0].time, 0.1);
    EXPECT_DOUBLE_EQ(entries[1].time, 0.100001);
    EXPECT_DOUBLE_EQ(entries[2].time, 2.600001);
    EXPECT_DOUBLE_EQ(entries[2].delay, 2.5);
    EXPECT_EQ(entries[1].offset, 5u);
    EXPECT_EQ(entries[2].offset, 8u);
    EXPECT_EQ(entries[2].length, 10u);
    // A million lines of one microsecond come to one second exactly.
    std::string many;
    for (int i = 0; i < 1000000; ++i)
        many += "0.000001 1\n";
    // Compared without tolerance on purpose: 1000000 microseconds divided by 1e6 is exactly 1.0,
    // while adding 0.000001 as a double a million times would collect rounding errors.
    EXPECT_EQ(qorvel::parse_timing(many).back().time, 1.0);
}

TEST(TimingFile, AMalformedLineIsOneClearError)
{
    // In turn: a delay that is no number, no space, a signed length, a second space that ends up
    // in the length, and seven decimals. The first four follow a good line, so reading must fail
    // even after an entry was already taken.
    for (const char* text :
        { "0.1 5\nx 1\n", "0.1 5\n0.1\n", "0.1 5\n0.1 -1\n", "0.1 5\n0.1  1\n", "0.1234567 1\n" }) {
        // error_of() gives "" when nothing is thrown, so a line wrongly accepted fails both checks
        // below.
        std::string message = error_of([&] { qorvel::parse_timing(text, "s_time"); });
        EXPECT_EQ(message.rfind("s_time: line ", 0), 0u) << message;
        EXPECT_NE(message.find(" is not 'SECONDS LENGTH'"), std::string::npos) << message;
    }
    scratch_dir dir("qorvel-client");
    std::string message = error_of([&] { qorvel::read_timing(dir / "s_time"); });
    EXPECT_NE(message.find("no timing file"), std::string::npos) << message;
}

// decoded is one longer than pieces, since the last element is the text that finish() gives, often
// "".
struct decoding_case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> decoded; // per piece, then what finish() adds
};
// googletest finds this by argument lookup. PrintToStringParamName builds the test's name from it
// too, so each name must be unique and hold only letters, digits or underscores.
void PrintTo(const decoding_case& c, std::ostream* out)
{
    *out << c.name;
}

class Utf8Stream : public testing::TestWithParam<decoding_case> { };

// The expected texts are what Python's decode(errors="replace") gives for
// the same bytes.
TEST_P(Utf8Stream, DecodesPiecesAsOneStream)
{
    qorvel::utf8_stream_decoder decoder;
    std::vector<std::string> decoded;
    // One decoder takes all pieces, but each piece gets a string of its own, so the comparison
    // also shows at which piece a split character comes out: with its last byte, not its first.
    for (const std::string& piece : GetParam().pieces) {
        decoded.emplace_back();
        decoder.decode(piece, decoded.back());
    }
    decoded.emplace_back();
    decoder.finish(decoded.back());
    EXPECT_EQ(decoded, GetParam().decoded);
}

const std::string FFFD = "\xef\xbf\xbd";

// A cut-off but so far valid sequence becomes one mark: e2 82 before X gives one. Where the second
// byte is not allowed after the first, each byte gets its own: ed a0 80 gives three, f4 90 80 80
// four. Literals are broken before a "b" because a hex escape would take it as another digit.
INSTANTIATE_TEST_SUITE_P(Cases, Utf8Stream,
    testing::Values(decoding_case { "Ascii", { "plain\r\n" }, { "plain\r\n", "" } },
        decoding_case { "SplitEuro",
            { "a\xe2\x82",
                "\xac"
                "b" },
            { "a",
                "\xe2\x82\xac"
                "b",
                "" } },
        decoding_case { "SplitEmojiOverThree", { "\xf0", "\x9f\x98", "\x80" },
            { "", "", "\xf0\x9f\x98\x80", "" } },
        decoding_case { "InvalidByte",
            { "a\xff"
              "b" },
            { "a" + FFFD + "b", "" } },
        decoding_case { "LoneContinuation",
            { "a\x80"
              "b" },
            { "a" + FFFD + "b", "" } },
        decoding_case { "Interrupted", { "\xe2\x82X" }, { FFFD + "X", "" } },
        decoding_case { "InterruptedAcrossPieces", { "\xe2\x82", "X" }, { "", FFFD + "X", "" } },
        decoding_case { "Surrogate", { "\xed\xa0\x80" }, { FFFD + FFFD + FFFD, "" } },
        decoding_case { "Overlong", { "\xc0\xaf" }, { FFFD + FFFD, "" } },
        decoding_case { "OverlongThreeBytes", { "\xe0\x80\x80" }, { FFFD + FFFD + FFFD, "" } },
        decoding_case {
            "PastTheLastCodePoint", { "\xf4\x90\x80\x80" }, { FFFD + FFFD + FFFD + FFFD, "" } },
        decoding_case { "CutAtTheEnd", { "ok\xf0\x9f\x98" }, { "ok", FFFD } }),
    testing::PrintToStringParamName());

TEST(AsciicastWriter, WritesTheHeaderAndEventsInOrderOfTime)
{
    std::ostringstream out;
    // The 0 means that nothing was dropped at the front, and the header expected below then has no
    // field for it.
    qorvel::asciicast_writer writer(out, { 100, 30 }, 1700000000, 0, "a \"demo\"");
    writer.output(0.5, "hi\r\n\x1b[1m\"\\\x01");
    writer.resize(0.75, { 120, 40 });
    writer.output(0.25, "\xe2\x82"); // earlier than the resize; nothing whole yet
    // This completes the euro sign begun at 0.25. The character is written once, with the time of
    // its last byte, so the event at 0.75 is not followed by an earlier one.
    writer.output(1.0, "\xac");
    writer.finish();
    EXPECT_EQ(out.str(),
        "{\"version\": 2, \"width\": 100, \"height\": 30, \"timestamp\": 1700000000, "
        "\"title\": \"a \\\"demo\\\"\"}\n"
        "[0.500000, \"o\", \"hi\\r\\n\\u001b[1m\\\"\\\\\\u0001\"]\n"
        "[0.750000, \"r\", \"120x40\"]\n"
        "[1.000000, \"o\", \"\xe2\x82\xac\"]\n");
    // The header line is not counted, nor is the call at 0.25 that wrote nothing.
    EXPECT_EQ(writer.events(), 3u);
}

TEST(AsciicastWriter, NamesTheDroppedFrontAndMarksLaterSpans)
{
    std::ostringstream out;
    // Without a start time and a title the header leaves both keys out, and the dropped front of 3
    // MiB is named instead.
    qorvel::asciicast_writer writer(out, { 80, 24 }, std::nullopt, 3145728);
    writer.output(1.0, "a\xe2");
    // The bytes that would complete e2 lie in the gap, so the held byte must come out as a
    // replacement mark, ahead of the marker and with the same time. Were it kept, it would join
    // with bytes from after the gap.
    writer.skipped(1.5, 4194304, 5242880);
    writer.finish();
    EXPECT_EQ(out.str(),
        "{\"version\": 2, \"width\": 80, \"height\": 24, \""s + qorvel::ASCIICAST_SKIPPED_FIELD
            + "\": 3145728}\n"
              "[1.000000, \"o\", \"a\"]\n"
              "[1.500000, \"o\", \""
            + FFFD
            + "\"]\n"
              "[1.500000, \"m\", \"skipped 4194304-5242880\"]\n");
}

// A file that cannot be opened reads as empty, so a waiting loop may call this before the file
// exists.
std::string whole_file(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>() };
}

// parse_timing() leaves out an unfinished last line, so this may be called while the session is
// still writing; the sum then lags behind.
std::uint64_t sum_of_lengths(const std::string& timing_path)
{
    std::uint64_t sum = 0;
    for (const qorvel::timing_entry& entry : qorvel::parse_timing(whole_file(timing_path)))
        sum += entry.length;
    return sum;
}

// What the distribution's player prints of a cast: `asciinema cat` needs a
// terminal, which script(1) lends it; its standard output goes to a file,
// byte for byte.
std::string played_by_asciinema(const std::string& cast, const std::string& dir)
{
    // The paths stand in single quotes inside script's double-quoted command, so they must hold no
    // quotes of either kind.
    std::string out = dir + "/played";
    std::string command = "script -q -c \"asciinema cat '" + cast + "' > '" + out
        + "'\" /dev/null < /dev/null > /dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return whole_file(out);
}

// GTEST_SKIP() returns from the function it stands in, so this works only in the test's own body,
// before any session is started.
#define REQUIRE_ASCIINEMA()                                                                        \
    if (std::system("command -v asciinema >/dev/null && command -v script >/dev/null") != 0)       \
    GTEST_SKIP() << "asciinema or script(1) is not installed"

// A timed session whose output splits a character across two blocks and
// holds escape sequences: the player's text of the export is the transcript.
TEST(AsciicastExport, TheDistributionsPlayerGivesTheTranscriptsBytes)
{
    REQUIRE_ASCIINEMA();
    scratch_dir dir("qorvel-client");
    qorvel::start_options options;
    // Nothing fetches from this session, so it must not depend on fetches to stay alive.
    options.idle_limit_seconds = 0;
    options.timing = true;
    options.size = qorvel::terminal_size { 100, 30 };
    // The euro sign's bytes are \342\202 and \254; the sleep between them puts them in different
    // blocks with different times.
    started_session session(dir / "s",
        { "sh", "-c",
            "printf 'h\\303\\251llo \\342\\202'; sleep 0.3; printf '\\254 "
            "\\033[1mbold\\033[0m\\r\\n'; "
            "seq 1 3000; exec sleep 60" },
        options);
    const qorvel::session_paths& paths = session.paths();
    // Both conditions are needed: the last line of seq shows that the output is complete, and the
    // equal sum that the timing file has caught up with it. An export made earlier could lack the
    // last blocks.
    ASSERT_TRUE(wait_until(
        [&] {
            std::string buf = whole_file(paths.buf);
            return buf.find("\n3000\n") != std::string::npos
                && sum_of_lengths(paths.time) == buf.size();
        },
        10s));
    std::string transcript = whole_file(paths.buf);

    std::string cast = dir / "s.cast";
    std::ofstream out(cast, std::ios::binary);
    qorvel::asciicast_options export_options;
    export_options.size = { 100, 30 };
    export_options.resizes = { { 0.1, { 120, 40 } } };
    std::size_t events = qorvel::export_session_asciicast(paths, out, export_options);
    // Closed before the cast is read, or its end could still be in the stream's buffer.
    out.close();
    std::string text = whole_file(cast);
    EXPECT_EQ(text.rfind("{\"version\": 2, \"width\": 100, \"height\": 30, \"timestamp\": ", 0), 0u)
        << text.substr(0, 200);
    EXPECT_NE(text.find("\"r\", \"120x40\"]"), std::string::npos);
    // At least one output event on each side of the sleep, and the resize.
    EXPECT_GE(events, 3u);
    EXPECT_TRUE(played_by_asciinema(cast, dir.path()) == transcript);
}

// A bounded transcript long past its limit: the export holds what is kept,
// from the timing line that holds the first byte kept, and names where that is.
TEST(AsciicastExport, OfABoundedTranscriptHoldsWhatIsKept)
{
    REQUIRE_ASCIINEMA();
    constexpr std::uint64_t MiB = 1 << 20;
    scratch_dir dir("qorvel-client");
    qorvel::start_options options;
    options.idle_limit_seconds = 0;
    options.timing = true;
    options.buf_limit = 1 * MiB;
    // Lines of nine bytes: "a\303\261b\342\202\254c\n"; 2 MiB falls on a line feed.
    const std::string line = "a\xc3\xb1"
                             "b\xe2\x82\xac"
                             "c\n";
    // 3500001 bytes, a whole number of lines. With 2097152 dropped, 1402849 are left, more than
    // the limit of 1 MiB.
    const std::uint64_t written = 9 * 388889;
    started_session session(dir / "s",
        { "sh", "-c",
            "sleep 0.2; yes \"$(printf 'a\\303\\261b\\342\\202\\254c')\" | head -c "
                + std::to_string(written) + "; exec sleep 60" },
        options);
    const qorvel::session_paths& paths = session.paths();
    ASSERT_TRUE(wait_until([&] { return sum_of_lengths(paths.time) == written; }, 20s));
    const std::uint64_t dropped = qorvel::dropped_prefix(written, 1 * MiB);
    // 2097152 is 233016 lines of nine bytes and 8 more, so the kept part begins at a line feed and
    // no character is cut. The bytes can therefore be compared without replacement marks.
    ASSERT_EQ(dropped, 2 * MiB);

    std::string cast = dir / "s.cast";
    std::ofstream out(cast, std::ios::binary);
    qorvel::export_session_asciicast(paths, out, { { 80, 24 }, {}, 1700000000, "" });
    out.close();
    std::string text = whole_file(cast);
    std::string header = text.substr(0, text.find('\n'));
    // The closing brace belongs to the text looked for: with an empty title no field may follow.
    EXPECT_NE(
        header.find("\""s + qorvel::ASCIICAST_SKIPPED_FIELD + "\": 2097152}"), std::string::npos)
        << header;
    std::string all;
    // Ends at exactly the written size, as that is a multiple of nine.
    while (all.size() < written)
        all += line;
    std::string played = played_by_asciinema(cast, dir.path());
    EXPECT_EQ(played.size(), written - dropped);
    EXPECT_TRUE(played == all.substr(dropped, written - dropped)) << "the kept bytes differ";

    // Its first event is at the time of the timing line that holds byte 2 MiB.
    std::vector<qorvel::timing_entry> entries = qorvel::read_timing(paths.time);
    // The entries follow each other without gaps, so the first one that ends past the dropped part
    // holds the first kept byte, even if it begins before it.
    auto holding = std::find_if(entries.begin(), entries.end(),
        [&](const qorvel::timing_entry& e) { return e.offset + e.length > dropped; });
    ASSERT_NE(holding, entries.end());
    // The + 1 steps over the header's line feed; the comparison needs only the opening bracket,
    // the time and its comma.
    std::string first_event = text.substr(header.size() + 1, 20);
    char when[32];
    std::snprintf(when, sizeof when, "[%.6f,", holding->time);
    EXPECT_EQ(first_event.rfind(when, 0), 0u) << first_event << " vs " << when;
}

} // namespace
} // namespace client_test
