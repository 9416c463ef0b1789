#include "session/session.h"

#include <gtest/gtest.h>

namespace {

struct help_case {
    const char* name;
    const char* first_arg;
    bool asks_for_help;
};
void PrintTo(const help_case& c, std::ostream* out)
{
    *out << c.name;
}

class HelpRequest : public ::testing::TestWithParam<help_case> { };

TEST_P(HelpRequest, IsRecognised)
{
    EXPECT_EQ(is_help_request(GetParam().first_arg), GetParam().asks_for_help)
        << GetParam().first_arg;
}

INSTANTIATE_TEST_SUITE_P(Arguments, HelpRequest,
    ::testing::Values(help_case { "Short", "-h", true }, help_case { "Long", "--help", true },
        help_case { "QuestionMark", "-?", true }, help_case { "AllThree", "--help-?-h", true },
        help_case { "AllThreeInside", "x--help-?-hy", true },
        help_case { "AnId", "sid7095", false }, help_case { "OneDashLong", "-help", false },
        help_case { "TwoOfThree", "--help-?", false }, help_case { "DoubledShort", "-hh", false },
        help_case { "Empty", "", false }, help_case { "LeadingSpace", " -h", false }),
    ::testing::PrintToStringParamName());

TEST(SessionNames, AreTheIdFollowedByTheSuffix)
{
    struct {
        const char* id;
        const char* pid;
        const char* buf;
        const char* out;
        const char* in;
        const char* ident;
    } cases[] = {
        { "sid7095", "sid7095_pid", "sid7095_buf", "sid7095_out", "sid7095_in", "qorvel[sid7095]" },
        { "", "_pid", "_buf", "_out", "_in", "qorvel[]" },
        { "dir/sub/s", "dir/sub/s_pid", "dir/sub/s_buf", "dir/sub/s_out", "dir/sub/s_in",
            "qorvel[dir/sub/s]" },
        { "a b\nc", "a b\nc_pid", "a b\nc_buf", "a b\nc_out", "a b\nc_in", "qorvel[a b\nc]" },
    };
    for (const auto& c : cases) {
        Session session(c.id);
        EXPECT_EQ(session.paths.pid, c.pid);
        EXPECT_EQ(session.paths.buf, c.buf);
        EXPECT_EQ(session.paths.out, c.out);
        EXPECT_EQ(session.paths.in, c.in);
        EXPECT_EQ(session.log_ident, c.ident);
    }
}

} // namespace
