#pragma once

// For the POSIX layer's tests: what a process does to itself (its signals,
// how it ends) is tried in a forked child, so the test process stays as it was.

#include <sys/wait.h>
#include <unistd.h>

namespace posix_test {

// Runs body in a forked child, which then exits 0; returns its wait status.
template <typename Body> int in_child(Body body)
{
    pid_t pid = ::fork();
    if (pid == 0) {
        body();
        _exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

} // namespace posix_test
