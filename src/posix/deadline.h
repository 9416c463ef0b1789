#pragma once

// Time arithmetic for bounded waits: a wait is given a deadline on the
// monotonic clock once, and every retry asks how much of it is left. All of
// it is async-signal-safe (the clock is read with clock_gettime).

#include <chrono>
#include <ctime>

namespace qorvel::posix {

using steady = std::chrono::steady_clock;

// A deadline that never comes: poll_until() then waits without limit.
inline constexpr steady::time_point NEVER = steady::time_point::max();

// The point in time limit from now.
steady::time_point deadline_after(std::chrono::nanoseconds limit);

// True once deadline has come.
bool has_passed(steady::time_point deadline);

// The time left until deadline as a poll(2) time-out in milliseconds: rounded
// up, so a wait never ends just before the deadline; 0 once it has passed; at
// most INT_MAX (also for NEVER).
int ms_until(steady::time_point deadline);

// span as a timespec (negative spans as zero), for nanosleep, ppoll and
// sigtimedwait.
timespec to_timespec(std::chrono::nanoseconds span);

} // namespace qorvel::posix
