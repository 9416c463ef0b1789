#include "posix/text.h"

#include <gtest/gtest.h>

namespace {

TEST(Printable, ControlCharactersBecomeQuestionMarks)
{
    using namespace std::string_literals;
    EXPECT_EQ(posix::printable("plain name"), "plain name");
    EXPECT_EQ(posix::printable("a\nb\rc\x1b[31md\x7f"), "a?b?c?[31md?");
    EXPECT_EQ(posix::printable("nul\0in"s), "nul?in");
    // Bytes above 0x7f are left: UTF-8 names stay readable.
    EXPECT_EQ(posix::printable("caf\xc3\xa9 \xe6\xbc\xa2"), "caf\xc3\xa9 \xe6\xbc\xa2");
}

} // namespace
