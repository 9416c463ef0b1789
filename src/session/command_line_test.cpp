/*
 * Runs is_help_request() over a table of first arguments, each with the answer expected.
 */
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

// The short forms must match whole, so "-hh" and " -h" are no requests, while the combined form
// counts anywhere in the argument, as in "x--help-?-hy". "--help-?" is neither an exact option nor
// the whole combined form.
INSTANTIATE_TEST_SUITE_P(Arguments, HelpRequest,
    ::testing::Values(help_case { "Short", "-h", true }, help_case { "Long", "--help", true },
        help_case { "QuestionMark", "-?", true }, help_case { "AllThree", "--help-?-h", true },
        help_case { "AllThreeInside", "x--help-?-hy", true },
        help_case { "AnId", "sid7095", false }, help_case { "OneDashLong", "-help", false },
        help_case { "TwoOfThree", "--help-?", false }, help_case { "DoubledShort", "-hh", false },
        help_case { "Empty", "", false }, help_case { "LeadingSpace", " -h", false }),
    ::testing::PrintToStringParamName());

} // namespace
