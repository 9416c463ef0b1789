"""The application of the paired capture benchmark: runs a program as its
child and tells, through a FIFO, when it starts it and then how long it ran
from fork to exit and the CPU it used. Python's own start-up comes before,
so on either side the time is the program's alone.

    python3 stopwatch.py FIFO PROGRAM [ARGUMENTS...]

It writes "started PID" (its own pid), then "NANOSECONDS CPU_NANOSECONDS"
(CLOCK_MONOTONIC; the child's user and system time), one line each. Then it
keeps the terminal open, so that its reader is still there to be measured,
until the benchmark kills it, or for a minute at most.
"""

import os
import sys
import time

HOLD_S = 60


def main():
    fifo, argv = sys.argv[1], sys.argv[2:]
    with open(fifo, "w") as report:  # waits for the benchmark to listen
        report.write(f"started {os.getpid()}\n")
        report.flush()
        started = time.monotonic_ns()
        child = os.fork()
        if child == 0:
            try:
                os.execvp(argv[0], argv)
            finally:
                os._exit(127)
        _, status, usage = os.wait4(child, 0)
        ran = time.monotonic_ns() - started
        cpu = round((usage.ru_utime + usage.ru_stime) * 1e9)
        report.write(f"{ran} {cpu}\n")
    time.sleep(HOLD_S)
    return os.waitstatus_to_exitcode(status)


if __name__ == "__main__":
    sys.exit(main())
