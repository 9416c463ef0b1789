#include "bridge/bridge.h"
#include "posix/deadline.h"
#include "posix/io.h"

#include <cassert>
#include <cstring>
#include <ctime>
#include <iterator>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

sigset_t child_signal_mask;
bool child_signal_mask_set = false;

void (*failure_cleanup)() = nullptr;
pid_t failure_cleanup_owner = 0;

// close_range(2), or one close per descriptor where the kernel lacks it.
void close_range_or_loop(unsigned first, unsigned last)
{
    if (::close_range(first, last, 0) == 0)
        return;
    long limit = ::sysconf(_SC_OPEN_MAX);
    unsigned end = limit > 0 ? static_cast<unsigned>(limit) : 1024;
    for (unsigned fd = first; fd <= last && fd < end; ++fd)
        (void)::close(static_cast<int>(fd));
}

} // namespace

void pause_ms(int ms)
{
    timespec step = qorvel::posix::to_timespec(std::chrono::milliseconds(ms));
    (void)nanosleep(&step, nullptr); // callers measure time on the clock, not by their pauses
}

int await_readable(int fd, int ms)
{
    auto deadline = ms < 0 ? qorvel::posix::NEVER
                           : qorvel::posix::deadline_after(std::chrono::milliseconds(ms));
    int events = qorvel::posix::poll_until(fd, POLLIN, deadline);
    return events > 0 ? 1 : events;
}

void set_failure_cleanup(void (*cleanup)())
{
    failure_cleanup = cleanup;
    failure_cleanup_owner = ::getpid();
}

void fail(const char* msg)
{
    if (failure_cleanup != nullptr && failure_cleanup_owner == ::getpid()) {
        auto cleanup = failure_cleanup;
        failure_cleanup = nullptr; // a failure inside the clean-up must not loop
        cleanup();
    }
    static const char prefix[] = "failed - ";
    iovec line[3] = {
        { const_cast<char*>(prefix), sizeof prefix - 1 },
        { const_cast<char*>(msg), std::strlen(msg) },
        { const_cast<char*>("\n"), 1 },
    };
    (void)writev(STDERR_FILENO, line, 3); // nowhere left to report a failure to
    _exit(1);
}

void set_child_signal_mask(const sigset_t& mask)
{
    child_signal_mask = mask;
    child_signal_mask_set = true;
}

pid_t fork_child()
{
    pid_t pid = ::fork();
    if (pid == 0 && child_signal_mask_set)
        sigprocmask(SIG_SETMASK, &child_signal_mask, nullptr);
    return pid;
}

void close_all_but(std::initializer_list<int> keep)
{
    int wanted[8];
    std::size_t count = 0;
    // Kept in order as they come: a handful of entries, and GCC 12 sees a
    // false out-of-bounds access in std::sort over so small an array.
    assert(keep.size() <= std::size(wanted));
    for (int fd : keep) {
        if (fd <= STDERR_FILENO || count == std::size(wanted))
            continue;
        std::size_t at = count++;
        for (; at > 0 && wanted[at - 1] > fd; --at)
            wanted[at] = wanted[at - 1];
        wanted[at] = fd;
    }
    unsigned from = STDERR_FILENO + 1;
    for (std::size_t i = 0; i < count; ++i) {
        auto fd = static_cast<unsigned>(wanted[i]);
        if (fd > from)
            close_range_or_loop(from, fd - 1);
        from = fd + 1;
    }
    close_range_or_loop(from, ~0U);
}

pid_t fork_worker(const char* name, std::initializer_list<int> keep)
{
    pid_t parent = ::getpid();
    pid_t pid = fork_child();
    if (pid != 0)
        return pid;
    close_all_but(keep);
    // A worker killed by a signal that dumps core must not leave a core file
    // in the session's directory.
    rlimit no_core {};
    (void)setrlimit(RLIMIT_CORE, &no_core);
    (void)prctl(PR_SET_NAME, name, 0, 0, 0); // cosmetic
    // The death signal only covers a parent that dies from now on; one that
    // died between the fork and here has already left us with another parent.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) == -1 || ::getppid() != parent)
        _exit(1);
    return 0;
}
