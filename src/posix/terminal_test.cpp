/*
 * Checks the setting on a pseudo-terminal pair, both in the flags and in the bytes that arrive at
 * the master, and the refusal on /dev/null.
 */
#include "posix/terminal.h"
#include "posix/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>

namespace {

TEST(DisableOutputProcessing, ALineFeedReachesTheMasterUnchanged)
{
    int master_fd = -1, slave_fd = -1;
    ASSERT_EQ(::openpty(&master_fd, &slave_fd, nullptr, nullptr, nullptr), 0);
    qorvel::posix::unique_fd master(master_fd), slave(slave_fd);
    ASSERT_TRUE(qorvel::posix::disable_output_processing(slave.get()));
    termios settings {};
    ASSERT_EQ(::tcgetattr(slave.get(), &settings), 0);
    EXPECT_EQ(settings.c_oflag & (OPOST | ONLCR), 0u);

    ASSERT_EQ(::write(slave.get(), "a\nb", 3), 3);
    // Zero-filled, so a terminator follows the three bytes read. With output processing left on,
    // ONLCR would deliver four: "a\r\nb".
    char got[8] = {};
    ASSERT_EQ(::read(master.get(), got, sizeof got), 3);
    EXPECT_STREQ(got, "a\nb");
}

TEST(DisableOutputProcessing, RefusesWhatIsNoTerminal)
{
    qorvel::posix::unique_fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    EXPECT_FALSE(qorvel::posix::disable_output_processing(null.get()));
}

} // namespace
