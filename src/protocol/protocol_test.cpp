#include "qorvel/protocol.h"

#include <gtest/gtest.h>

namespace {

using qorvel::terminal_size;

struct size_case {
    const char* name;
    const char* text;
    std::optional<terminal_size> size;
};
void PrintTo(const size_case& c, std::ostream* out)
{
    *out << c.name;
}

class TerminalSize : public ::testing::TestWithParam<size_case> { };

TEST_P(TerminalSize, IsReadAsColumnsByRows)
{
    EXPECT_EQ(qorvel::parse_size(GetParam().text), GetParam().size);
}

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
    EXPECT_EQ(here.out, "./demo_out");
    EXPECT_EQ(here.in, "./demo_in");
    EXPECT_EQ(here.ctl, "./demo_ctl");
    EXPECT_EQ(here.dir, ".");
    EXPECT_EQ(qorvel::session_paths("/tmp/s/demo").dir, "/tmp/s");
    EXPECT_EQ(qorvel::session_paths("/demo").dir, "/");
}

TEST(SessionPaths, AFrontEndsIdMustNameFiles)
{
    EXPECT_THROW(qorvel::session_paths(""), qorvel::client_error);
    EXPECT_THROW(qorvel::session_paths("dir/"), qorvel::client_error);
    // The session program takes any id as it is.
    EXPECT_EQ(qorvel::session_paths::verbatim("").pid, "_pid");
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
    EXPECT_EQ(made,
        (std::vector<std::string> {
            "sub/s_pid", "sub/s_buf", "sub/s_out", "sub/s_ctl", "sub/s_in" }));
    EXPECT_EQ(removed,
        (std::vector<std::string> {
            "sub/s_buf", "sub/s_in", "sub/s_ctl", "sub/s_out", "sub/s_pid" }));
}

} // namespace
