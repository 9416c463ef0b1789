#pragma once

// The loops around read(2), write(2) and poll(2) that every caller would
// otherwise write again: EINTR retried, partial writes continued; and the
// pipe they are most often used on.

#include "posix/deadline.h"
#include "posix/unique_fd.h"

#include <cstddef>
#include <sys/types.h>

namespace qorvel::posix {

// Writes all len bytes, retrying partial writes and EINTR. Returns false when
// the descriptor refused the rest; errno says why (EAGAIN: a non-blocking
// descriptor is full, EPIPE: nobody reads). Async-signal-safe.
bool write_all(int fd, const void* data, std::size_t len);

// read(2) with EINTR retried. Async-signal-safe.
ssize_t read_retrying(int fd, void* data, std::size_t len);

// write(2) with EINTR retried that reports a FIFO or pipe without reader as
// EPIPE without raising SIGPIPE: for a library that must not end or disturb
// its caller. SIGPIPE is held in the calling thread for the call and a
// SIGPIPE that the write raised is taken back; the mask is restored.
ssize_t write_without_sigpipe(int fd, const void* data, std::size_t len);

// Waits until fd reports one of events (or an error or hang-up) or deadline
// passes; an interrupted wait goes on with the time that is left. Returns the
// reported events (nonzero), 0 once the deadline has passed, -1 on error (a
// closed descriptor: EBADF). A deadline already passed tests without waiting;
// NEVER waits without limit.
int poll_until(int fd, short events, steady::time_point deadline);

// The two ends of a new pipe, each owned and close-on-exec; flags adds to
// O_CLOEXEC (O_NONBLOCK, for instance). Both are empty when no pipe could be
// made; errno says why.
struct pipe_ends {
    unique_fd read_end;
    unique_fd write_end;
};
pipe_ends open_pipe(int flags = 0);

} // namespace qorvel::posix
