/*
 * Turns time spans into steady-clock deadlines and back into the millisecond and timespec forms
 * that system calls take, keeping no state between calls.
 */
#include "posix/deadline.h"

#include <climits>

namespace qorvel::posix {

using std::chrono::nanoseconds;

steady::time_point deadline_after(nanoseconds limit)
{
    return steady::now() + limit;
}

bool has_passed(steady::time_point deadline)
{
    return steady::now() >= deadline;
}

int ms_until(steady::time_point deadline)
{
    nanoseconds left = deadline - steady::now();
    if (left <= nanoseconds::zero())
        return 0;
    // 1.5 ms left becomes 2, and NEVER, centuries away, is capped.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

timespec to_timespec(nanoseconds span)
{
    if (span <= nanoseconds::zero())
        return timespec {};
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(span);
    timespec parts {};
    parts.tv_sec = static_cast<time_t>(seconds.count());
    // 2500 ms gives 2 s and 500000000 ns; the remainder stays under a second.
    parts.tv_nsec = static_cast<long>((span - seconds).count());
    return parts;
}

} // namespace qorvel::posix
