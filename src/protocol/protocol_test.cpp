/*
 * Checks the text grammars, the session file names, the dropped-prefix arithmetic and the
 * transcript reader. The size, idle limit and buffer limit parsers are driven by tables, where
 * nullopt marks text that must be refused. The transcript tests work on a real temporary file that
 * the fixture fills with a known pattern and can punch a hole into, so they compare what was read
 * with the bytes once written there.
 */
#include "qorvel/protocol.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using qorvel::terminal_size;

struct size_case {
    const char* name;
    const char* text;
    std::optional<terminal_size> size;
};
// GoogleTest finds this overload by the argument's type, and PrintToStringParamName() makes the
// test's name from its output. Case names must therefore be unique and hold only letters, digits
// and underscores.
void PrintTo(const size_case& c, std::ostream* out)
{
    *out << c.name;
}

class TerminalSize : public ::testing::TestWithParam<size_case> { };

TEST_P(TerminalSize, IsReadAsColumnsByRows)
{
    EXPECT_EQ(qorvel::parse_size(GetParam().text), GetParam().size);
}

// Both ends of the range are covered: 1 and 10000 pass, 0 and 10001 do not. Leading zeros are
// accepted, but signs, spaces and an upper-case separator are not.
INSTANTIATE_TEST_SUITE_P(Texts, TerminalSize,
    ::testing::Values(size_case { "Usual", "80x24", terminal_size { 80, 24 } },
        size_case { "Smallest", "1x1", terminal_size { 1, 1 } },
        size_case { "Largest", "10000x10000", terminal_size { 10000, 10000 } },
        size_case { "LeadingZeros", "080x024", terminal_size { 80, 24 } },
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
    ::testing::PrintToStringParamName());

// A plain TEST can share the name TerminalSize because the table's suite is registered with its
// prefix, as Texts/TerminalSize.
TEST(TerminalSize, IsWrittenAsTheGrammarReadsIt)
{
    for (terminal_size size : { terminal_size {}, terminal_size { 1, 1 },
             terminal_size { qorvel::SIZE_SIDE_MAX, qorvel::SIZE_SIDE_MAX } })
        EXPECT_EQ(qorvel::parse_size(qorvel::format_size(size)), size);
    EXPECT_EQ(qorvel::size_line({ 120, 40 }), "size 120x40\n");
}

struct idle_case {
    const char* name;
    const char* text;
    // An expected 0 is an accepted value, unlike nullopt, which means the text is refused.
    std::optional<int> seconds;
};
void PrintTo(const idle_case& c, std::ostream* out)
{
    *out << c.name;
}

class IdleLimit : public ::testing::TestWithParam<idle_case> { };

TEST_P(IdleLimit, IsWholeSeconds)
{
    EXPECT_EQ(qorvel::parse_idle_limit(GetParam().text), GetParam().seconds);
}

// The largest value, 2000000 seconds, is 2000000000 milliseconds, which still fits the 32-bit int
// that session_settings uses for the limit.
INSTANTIATE_TEST_SUITE_P(Texts, IdleLimit,
    ::testing::Values(idle_case { "Never", "0", 0 }, idle_case { "Default", "10", 10 },
        idle_case { "Largest", "2000000", 2000000 },
        idle_case { "TooLarge", "2000001", std::nullopt },
        idle_case { "Negative", "-1", std::nullopt }, idle_case { "Fraction", "1.5", std::nullopt },
        idle_case { "Empty", "", std::nullopt }, idle_case { "Unit", "10s", std::nullopt },
        idle_case { "Huge", "99999999999999999999", std::nullopt }),
    ::testing::PrintToStringParamName());

TEST(SessionPaths, NamesFollowTheIdAndItsDirectory)
{
    qorvel::session_paths here("./demo");
    EXPECT_EQ(here.pid, "./demo_pid");
    EXPECT_EQ(here.buf, "./demo_buf");
    EXPECT_EQ(here.time, "./demo_time");
    EXPECT_EQ(here.out, "./demo_out");
    EXPECT_EQ(here.in, "./demo_in");
    EXPECT_EQ(here.ctl, "./demo_ctl");
    // The directory comes from the text before the last slash, so "./demo" gives "." without any
    // lookup in the file system.
    EXPECT_EQ(here.dir, ".");
    EXPECT_EQ(qorvel::session_paths("/tmp/s/demo").dir, "/tmp/s");
    EXPECT_EQ(qorvel::session_paths("/demo").dir, "/");
}

struct buf_limit_case {
    const char* name;
    const char* text;
    std::optional<std::uint64_t> bytes;
};
void PrintTo(const buf_limit_case& c, std::ostream* out)
{
    *out << c.name;
}

class BufLimit : public ::testing::TestWithParam<buf_limit_case> { };

TEST_P(BufLimit, IsBytesWithABinarySuffix)
{
    EXPECT_EQ(qorvel::parse_buf_limit(GetParam().text), GetParam().bytes);
}

// The 64-bit type matters for the largest case: 1024 * 1024 * MiB is 2 to the power of 40, too
// large for a 32-bit int.
constexpr std::uint64_t MiB = 1 << 20;

// The least limit is 1 MiB, so 1048576 and "1024K" pass while 1048575 and "1023K" do not. Zero is
// accepted below that least value, and "64MB" fails because B is no suffix and stays among the
// digits.
INSTANTIATE_TEST_SUITE_P(Texts, BufLimit,
    ::testing::Values(buf_limit_case { "None", "0", 0 },
        buf_limit_case { "NoneWithASuffix", "0M", 0 },
        buf_limit_case { "SmallestInBytes", "1048576", MiB },
        buf_limit_case { "SmallestInKiB", "1024K", MiB },
        buf_limit_case { "Mebibytes", "64M", 64 * MiB },
        buf_limit_case { "LargestInGiB", "1024G", 1024 * 1024 * MiB },
        buf_limit_case { "LeadingZeros", "008M", 8 * MiB },
        buf_limit_case { "BelowTheLeast", "1048575", std::nullopt },
        buf_limit_case { "BelowTheLeastInKiB", "1023K", std::nullopt },
        buf_limit_case { "AboveTheMost", "1025G", std::nullopt },
        buf_limit_case { "Overflowing", "99999999999999999999G", std::nullopt },
        buf_limit_case { "LowerCaseSuffix", "64m", std::nullopt },
        buf_limit_case { "DecimalSuffix", "64MB", std::nullopt },
        buf_limit_case { "TwoSuffixes", "1GM", std::nullopt },
        buf_limit_case { "SuffixAlone", "M", std::nullopt },
        buf_limit_case { "Empty", "", std::nullopt },
        buf_limit_case { "Negative", "-1M", std::nullopt },
        buf_limit_case { "Fraction", "1.5G", std::nullopt },
        buf_limit_case { "Spaces", "64 M", std::nullopt }),
    ::testing::PrintToStringParamName());

// The prefix grows only in whole chunks: a file 5 chunks and 7 bytes over the limit loses 5
// chunks, and the 7 bytes stay on top of the limit.
TEST(DroppedPrefix, IsWholeChunksThatLeaveTheLimitKept)
{
    using qorvel::BUF_CHUNK;
    using qorvel::dropped_prefix;
    const std::uint64_t limit = 8 * MiB;
    EXPECT_EQ(dropped_prefix(100 * MiB, 0), 0u) << "no limit drops nothing";
    EXPECT_EQ(dropped_prefix(limit, limit), 0u);
    EXPECT_EQ(dropped_prefix(limit + BUF_CHUNK - 1, limit), 0u);
    EXPECT_EQ(dropped_prefix(limit + BUF_CHUNK, limit), BUF_CHUNK);
    EXPECT_EQ(dropped_prefix(limit + 5 * BUF_CHUNK + 7, limit), 5 * BUF_CHUNK);
    for (std::uint64_t end = 0; end < 40 * MiB; end += 333333) {
        std::uint64_t dropped = dropped_prefix(end, limit);
        EXPECT_EQ(dropped % BUF_CHUNK, 0u);
        // While end is below the limit, min() gives end itself, so this demands that nothing at
        // all is dropped.
        EXPECT_GE(end - dropped, std::min(end, limit)) << "fewer bytes kept than the limit";
        EXPECT_LT(end - dropped, limit + BUF_CHUNK) << "more kept than the limit and a chunk";
        // A dropped byte cannot come back, so the prefix must not shrink as the file grows.
        EXPECT_LE(dropped, dropped_prefix(end + 1, limit)) << "the prefix shrank";
    }
}

// A transcript file whose front the test drops, as a bounded session does.
class TranscriptRead : public ::testing::Test {
protected:
    std::string path;
    int fd = -1;
    // What SetUp() wrote, kept in memory as the reference, since a punched hole reads back as
    // zeros.
    std::string bytes;

    void SetUp() override
    {
        // mkstemp() writes the chosen name into this array, so it must be writable and path is
        // copied only afterwards.
        char name[] = "/tmp/qorvel-transcript-XXXXXX";
        fd = ::mkstemp(name);
        ASSERT_GE(fd, 0);
        path = name;
        // Dropping two chunks leaves one whole chunk and a partial one to read.
        bytes.resize(3 * qorvel::BUF_CHUNK + 500);
        // The pattern has no zero byte, so zeros read from a hole cannot pass for written data.
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>('a' + i % 26);
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // GoogleTest runs this even when SetUp() failed. If mkstemp() failed, fd is -1 and path is
    // empty, and both calls just return an error.
    void TearDown() override
    {
        ::close(fd);
        ::unlink(path.c_str());
    }
    // Keeping the size leaves the offsets of the remaining bytes unchanged. Pass whole chunks: a
    // file system block covered only in part is zeroed but still counts as data, so the hole would
    // end early.
    bool drop_front(std::uint64_t upto)
    {
        return ::fallocate(
                   fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(upto))
            == 0;
    }
};

TEST_F(TranscriptRead, TakesAllOfAFileWithoutHoles)
{
    std::uint64_t offset = 10;
    char into[100];
    qorvel::transcript_read got = qorvel::read_transcript(fd, offset, into, sizeof into);
    EXPECT_EQ(got.kept, sizeof into);
    EXPECT_EQ(got.skipped_to, 0u);
    EXPECT_EQ(offset, 110u);
    EXPECT_EQ(std::string(into, got.kept), bytes.substr(10, 100));
}

TEST_F(TranscriptRead, SkipsTheDroppedFrontAndKeepsWhatFollows)
{
    if (!drop_front(2 * qorvel::BUF_CHUNK))
        GTEST_SKIP() << "the temporary directory's file system punches no holes";
    // The first two reads lie wholly inside the hole and need a second pass. The last starts 50
    // bytes before its end and takes in both sides.
    for (std::uint64_t start :
        { std::uint64_t(0), qorvel::BUF_CHUNK + 7, 2 * qorvel::BUF_CHUNK - 50 }) {
        std::uint64_t offset = start;
        std::string into(100, '\0');
        qorvel::transcript_read got = qorvel::read_transcript(fd, offset, into.data(), into.size());
        EXPECT_EQ(got.skipped_from, start);
        EXPECT_EQ(got.skipped_to, 2 * qorvel::BUF_CHUNK);
        // From 50 bytes before the boundary, a read of 100 keeps 50. The other starts read again
        // at the boundary and fill all 100.
        std::size_t kept = start + 100 > 2 * qorvel::BUF_CHUNK && start < 2 * qorvel::BUF_CHUNK
            ? static_cast<std::size_t>(start + 100 - 2 * qorvel::BUF_CHUNK)
            : 100;
        EXPECT_EQ(got.kept, kept) << "from " << start;
        EXPECT_EQ(into.substr(0, got.kept), bytes.substr(2 * qorvel::BUF_CHUNK, got.kept));
        EXPECT_EQ(offset, std::max(start + 100, 2 * qorvel::BUF_CHUNK + got.kept));
    }
}

// The read returns 0 bytes here, so the reader stops before it looks for a hole and leaves offset
// alone.
TEST_F(TranscriptRead, FindsNothingAtTheEnd)
{
    std::uint64_t offset = bytes.size();
    char into[100];
    qorvel::transcript_read got = qorvel::read_transcript(fd, offset, into, sizeof into);
    EXPECT_EQ(got.kept, 0u);
    EXPECT_EQ(got.skipped_to, 0u);
    EXPECT_EQ(offset, bytes.size());
}

TEST(TimingSetting, IsZeroOrOne)
{
    EXPECT_EQ(qorvel::parse_timing_setting("1"), true);
    EXPECT_EQ(qorvel::parse_timing_setting("0"), false);
    // The match is on the exact text, so "01" and " 1" are refused although they spell the number
    // 1.
    for (const char* other : { "", "yes", "on", "2", "01", " 1", "true" })
        EXPECT_EQ(qorvel::parse_timing_setting(other), std::nullopt) << other;
}

TEST(SessionPaths, AFrontEndsIdMustNameFiles)
{
    EXPECT_THROW(qorvel::session_paths(""), qorvel::client_error);
    EXPECT_THROW(qorvel::session_paths("dir/"), qorvel::client_error);
    // The session program takes any id as it is.
    EXPECT_EQ(qorvel::session_paths::verbatim("").pid, "_pid");
    // The suffix is simply appended, so an id ending in a slash yields a file inside that
    // directory.
    EXPECT_EQ(qorvel::session_paths::verbatim("dir/").in, "dir/_in");
}

TEST(SessionPaths, NameEveryFileInEitherOrder)
{
    qorvel::session_paths paths("sub/s");
    std::vector<std::string> made, removed;
    for (qorvel::session_file file : qorvel::CREATION_ORDER)
        made.push_back(paths.of(file));
    for (qorvel::session_file file : qorvel::REMOVAL_ORDER)
        removed.push_back(paths.of(file));
    // The pid file is made first and removed last, so the lock on it covers the life of the
    // others.
    EXPECT_EQ(made,
        (std::vector<std::string> {
            "sub/s_pid", "sub/s_buf", "sub/s_time", "sub/s_out", "sub/s_ctl", "sub/s_in" }));
    EXPECT_EQ(removed,
        (std::vector<std::string> {
            "sub/s_buf", "sub/s_time", "sub/s_in", "sub/s_ctl", "sub/s_out", "sub/s_pid" }));
}

} // namespace
