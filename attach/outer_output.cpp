// Standard output that never holds up the loop. A terminal that draws slowly
// (a flood of short lines) takes a block of output for many milliseconds;
// keys typed meanwhile must still go out at once, and a skip must be able to
// drop what the terminal has not taken yet. So on a terminal the client
// writes through a descriptor of its own, non-blocking (the terminal opened
// again: the descriptor it shares with the shell stays as it is), and keeps
// what did not fit.

#include "attach.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#include <utility>

namespace {

unique_fd reopen_terminal(int fd)
{
    if (!::isatty(fd))
        return unique_fd();
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    return unique_fd(::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
}

[[noreturn]] void write_failed()
{
    throw attach_error(std::string("cannot write to standard output: ") + std::strerror(errno));
}

} // namespace

outer_output::outer_output(int fd)
    : own_(reopen_terminal(fd))
    , fd_(own_ ? own_.get() : fd)
{ }

void outer_output::write(std::string_view bytes)
{
    if (bytes.empty())
        return;
    if (!own_) {
        pending_.append(bytes);
        finish(); // not a terminal: plain blocking writes
        return;
    }
    if (pending_.empty()) {
        std::size_t put = write_some(bytes);
        if (put == bytes.size())
            return;
        // Kept whole, with what went out counted: a drop must know that the
        // terminal got part of it.
        pending_.assign(bytes);
        sent_ = put;
        return;
    }
    pending_.append(bytes);
}

std::size_t outer_output::write_some(std::string_view bytes)
{
    for (;;) {
        ssize_t put = ::write(fd_, bytes.data(), bytes.size());
        if (put >= 0)
            return static_cast<std::size_t>(put);
        if (errno == EAGAIN)
            return 0;
        if (errno != EINTR)
            write_failed();
    }
}

void outer_output::flush()
{
    while (!pending_.empty()) {
        std::size_t put = write_some(std::string_view(pending_).substr(sent_));
        if (put == 0)
            break;
        sent_ += put;
        if (sent_ == pending_.size()) {
            pending_.clear();
            sent_ = 0;
        }
    }
    // Keeps the buffer from growing by its sent front.
    if (sent_ > (1u << 20)) {
        pending_.erase(0, sent_);
        sent_ = 0;
    }
}

bool outer_output::drop_pending()
{
    bool cut = std::exchange(cut_, false) || sent_ > 0;
    pending_.clear();
    sent_ = 0;
    return cut;
}

void outer_output::discard_unread()
{
    if (!own_)
        return;
    (void)::tcflush(fd_, TCOFLUSH); // a terminal that is not a pty may keep it
    cut_ = true;
}

void outer_output::finish()
{
    while (!pending_.empty()) {
        flush();
        if (pending_.empty())
            break;
        pollfd room { fd_, POLLOUT, 0 };
        if (::poll(&room, 1, -1) == -1 && errno != EINTR)
            write_failed();
        if (room.revents & (POLLERR | POLLHUP | POLLNVAL)) {
            errno = EIO;
            write_failed();
        }
    }
}
