/*
 * Follows a descriptor through scope exit, moves, release and reset, asking the kernel whether its
 * number is still open as well as checking what the owner reports.
 */
#include "posix/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <utility>

namespace {

using qorvel::posix::unique_fd;

bool is_open(int fd)
{
    // F_GETFD changes nothing and fails on a number that is not open.
    return fcntl(fd, F_GETFD) != -1;
}

int open_null()
{
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

TEST(UniqueFd, ClosesWhenItGoesOutOfScope)
{
    int raw = open_null();
    {
        unique_fd owner(raw);
        EXPECT_TRUE(owner);
        EXPECT_EQ(owner.get(), raw);
    }
    EXPECT_FALSE(is_open(raw));
}

TEST(UniqueFd, MoveTransfersOwnershipOnce)
{
    int raw = open_null();
    unique_fd first(raw);
    unique_fd second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(second.get(), raw);

    unique_fd third;
    third = std::move(second);
    EXPECT_FALSE(second);
    EXPECT_TRUE(is_open(raw));
    // first and second hold -1 by now, so this is the one close the descriptor gets.
    third.reset();
    EXPECT_FALSE(is_open(raw));
}

TEST(UniqueFd, ReleaseGivesUpWithoutClosing)
{
    int raw = open_null();
    {
        unique_fd owner(raw);
        EXPECT_EQ(owner.release(), raw);
        EXPECT_FALSE(owner);
    }
    // owner's destructor has run with -1 and closed nothing, which leaves the close to the test.
    EXPECT_TRUE(is_open(raw));
    ::close(raw);
}

TEST(UniqueFd, ResetToTheSameDescriptorKeepsItOpen)
{
    int raw = open_null();
    unique_fd owner(raw);
    // reset skips the close when the number is the one already held; otherwise owner would keep a
    // closed descriptor.
    owner.reset(raw);
    EXPECT_TRUE(is_open(raw));
}

} // namespace
