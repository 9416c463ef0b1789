/*
 * Turns a wait status into words or a signal number, testing its kind first because WEXITSTATUS,
 * WTERMSIG and WSTOPSIG have meaning just for their own kind.
 */
#include "posix/status.h"

#include <cstring>
#include <sys/wait.h>

namespace qorvel::posix {

namespace {

std::string signal_words(int sig)
{
    std::string words = "signal " + std::to_string(sig);
    // Null for a number without an abbreviation, which leaves plain "signal N"; 15 gives "TERM",
    // hence the added SIG.
    if (const char* name = ::sigabbrev_np(sig))
        words += std::string(" (SIG") + name + ")";
    return words;
}

} // namespace

std::string describe_status(int status)
{
    if (WIFEXITED(status))
        return "exited " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "killed by " + signal_words(WTERMSIG(status));
    if (WIFSTOPPED(status))
        return "stopped by " + signal_words(WSTOPSIG(status));
    if (WIFCONTINUED(status))
        return "continued";
    return "status " + std::to_string(status);
}

int signal_of(int status)
{
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

} // namespace qorvel::posix
