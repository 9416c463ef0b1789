/*
 * Checks the deadline arithmetic against the running clock, so results that depend on elapsed time
 * are held to ranges while the timespec split is compared exactly.
 */
#include "posix/deadline.h"

#include <climits>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using qorvel::posix::steady;

TEST(MsUntil, RoundsUpAndStopsAtZero)
{
    auto now = steady::now();
    EXPECT_EQ(qorvel::posix::ms_until(now - 1s), 0);
    // A deadline a little ahead is never reported as 0, which would spin a poll.
    int soon = qorvel::posix::ms_until(steady::now() + 1500us);
    // 1500 us rounds up to 2; 1 is accepted because over 500 us may go by before the clock is read
    // again.
    EXPECT_GE(soon, 1);
    EXPECT_LE(soon, 2);
    int later = qorvel::posix::ms_until(steady::now() + 10s);
    EXPECT_GT(later, 9000);
    EXPECT_LE(later, 10000);
    // A year is about 31.5 billion ms, far above INT_MAX.
    EXPECT_EQ(qorvel::posix::ms_until(steady::now() + std::chrono::hours(24 * 365)), INT_MAX);
}

TEST(Deadline, PassesWhenItsTimeHasCome)
{
    auto deadline = qorvel::posix::deadline_after(20ms);
    EXPECT_FALSE(qorvel::posix::has_passed(deadline));
    EXPECT_TRUE(qorvel::posix::has_passed(steady::now() - 1ns));
}

TEST(ToTimespec, SplitsSecondsAndNanosecondsAndClampsNegative)
{
    timespec got = qorvel::posix::to_timespec(2500ms);
    EXPECT_EQ(got.tv_sec, 2);
    EXPECT_EQ(got.tv_nsec, 500000000L);
    got = qorvel::posix::to_timespec(-3s);
    EXPECT_EQ(got.tv_sec, 0);
    EXPECT_EQ(got.tv_nsec, 0);
}

} // namespace
