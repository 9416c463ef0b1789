/*
 * Wraps read, write, poll and pipe creation so that a signal arriving mid-call does not surface as
 * an error. The functions share no state, and results come back with errno describing a failure.
 * poll_until relies on the deadline helpers to work out the remaining time anew on each round.
 */
#include "posix/io.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace qorvel::posix {

bool write_all(int fd, const void* data, std::size_t len)
{
    auto* next = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t written = ::write(fd, next, len);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        next += written;
        len -= static_cast<std::size_t>(written);
    }
    return true;
}

ssize_t read_retrying(int fd, void* data, std::size_t len)
{
    ssize_t got;
    do
        got = ::read(fd, data, len);
    while (got < 0 && errno == EINTR);
    return got;
}

ssize_t write_without_sigpipe(int fd, const void* data, std::size_t len)
{
    sigset_t pipe_only, old;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE already pending is not this write's doing and must stay pending, so this is noted
    // before the write.
    bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    ssize_t written;
    do
        written = ::write(fd, data, len);
    while (written < 0 && errno == EINTR);
    // The signal calls below may change errno, which the caller needs from the write.
    int saved = errno;
    if (written < 0 && saved == EPIPE && !was_pending) {
        timespec no_wait {};
        // This has to come before the mask is restored, or the pending SIGPIPE would be delivered
        // then. The zero time-out keeps it from waiting when none was raised, as when SIGPIPE is
        // ignored.
        while (::sigtimedwait(&pipe_only, nullptr, &no_wait) == -1 && errno == EINTR) { }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return written;
}

int poll_until(int fd, short events, steady::time_point deadline)
{
    for (;;) {
        pollfd watched { fd, events, 0 };
        int ready = ::poll(&watched, 1, deadline == NEVER ? -1 : ms_until(deadline));
        if (ready == -1 && errno == EINTR)
            continue;
        if (ready == -1)
            return -1;
        if (ready == 0)
            return 0;
        // poll counts a closed descriptor as ready rather than failing, so it is turned into an
        // error here.
        if (watched.revents & POLLNVAL) {
            errno = EBADF;
            return -1;
        }
        return watched.revents;
    }
}

pipe_ends open_pipe(int flags)
{
    int ends[2];
    pipe_ends pipe;
    if (::pipe2(ends, O_CLOEXEC | flags) == 0) {
        pipe.read_end.reset(ends[0]);
        pipe.write_end.reset(ends[1]);
    }
    return pipe;
}

} // namespace qorvel::posix
