/*
 * Sends bytes to a session's input FIFO without ever blocking in a write. type_bytes() waits for
 * room itself until a deadline, while input_writer queues bytes and leaves the waiting to its
 * owner's poll loop. Both take any write failure but a full pipe as the session's end.
 */
#include "internal.h"
#include "posix/io.h"

#include <cerrno>
#include <poll.h>

namespace qorvel {

bool type_bytes(const session_paths& paths, std::string_view bytes, milliseconds limit)
{
    posix::unique_fd in = detail::open_fifo_for_writing(paths.in);
    if (!in)
        return false;
    // One deadline covers the whole call; a partial write does not extend it.
    auto deadline = steady::now() + limit;
    while (!bytes.empty()) {
        ssize_t put = posix::write_without_sigpipe(in.get(), bytes.data(), bytes.size());
        if (put > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(put));
            continue;
        }
        if (put == -1 && errno == EAGAIN && posix::poll_until(in.get(), POLLOUT, deadline) > 0)
            continue;
        // Part of the bytes may have gone in by now, so false does not mean that nothing was
        // typed.
        return false; // nobody reads any more, or the time is up
    }
    return true;
}

input_writer::input_writer(const session_paths& paths)
    : fd_(detail::open_fifo_for_writing(paths.in))
{
    if (!fd_)
        throw client_error("session " + detail::shown(paths.id) + " is not running");
}

void input_writer::queue(std::string_view bytes)
{
    // Once flush() has closed fd_, pending_ stays empty, so its loop never writes to a closed
    // descriptor.
    if (fd_)
        pending_.append(bytes);
}

bool input_writer::flush()
{
    while (!pending_.empty()) {
        ssize_t put = posix::write_without_sigpipe(fd_.get(), pending_.data(), pending_.size());
        if (put > 0) {
            pending_.erase(0, static_cast<std::size_t>(put));
            continue;
        }
        if (put == -1 && errno == EAGAIN)
            return true; // full: poll says when there is room
        // Nobody reads any more: the session is ending.
        pending_.clear();
        fd_.reset();
    }
    return static_cast<bool>(fd_);
}

} // namespace qorvel
