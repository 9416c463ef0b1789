#include "attach.h"

#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>

namespace {

// A terminal nobody reads: it takes a few kilobytes, then no more.
struct unread_terminal {
    unique_fd master { ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC) };
    unique_fd slave;

    unread_terminal()
    {
        EXPECT_TRUE(master);
        EXPECT_EQ(::grantpt(master.get()), 0);
        EXPECT_EQ(::unlockpt(master.get()), 0);
        slave = unique_fd(::open(::ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
        EXPECT_TRUE(slave);
    }
};

// A block the terminal took only part of may have left it inside a sequence:
// dropping the rest must say so, once, whether the first write or a later
// flush made the part.
TEST(OuterOutput, DroppingAPartlyWrittenBlockSaysSoOnce)
{
    const std::string block(1 << 20, 'x');
    for (bool discard : { false, true }) {
        unread_terminal terminal;
        outer_output out(terminal.slave.get());
        out.write(block);
        ASSERT_GT(out.pending(), 0u);
        ASSERT_LT(out.pending(), block.size());
        if (discard)
            out.discard_unread();
        EXPECT_TRUE(out.losing());
        EXPECT_TRUE(out.drop_pending()) << "discard " << discard;
        EXPECT_FALSE(out.losing()) << "discard " << discard;
        EXPECT_FALSE(out.drop_pending()) << "discard " << discard;
    }
}

} // namespace
