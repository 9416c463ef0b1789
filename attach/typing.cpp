#include "attach.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>

namespace {

// More than this waiting and the keyboard is left unread until it drains.
constexpr std::size_t PENDING_LIMIT = 1 << 16;

} // namespace

typing::typing(const session_files& files)
    : fd_(::open(files.in.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC))
{
    if (fd_)
        return;
    if (errno == ENXIO || errno == ENOENT)
        throw attach_error("session " + printable(files.id) + " is not running");
    throw attach_error(printable(files.in) + ": " + std::strerror(errno));
}

void typing::queue(std::string_view bytes)
{
    if (fd_)
        pending_.append(bytes);
}

void typing::flush()
{
    while (!pending_.empty()) {
        ssize_t put = ::write(fd_.get(), pending_.data(), pending_.size());
        if (put > 0) {
            pending_.erase(0, static_cast<std::size_t>(put));
            continue;
        }
        if (put == -1 && errno == EINTR)
            continue;
        if (put == -1 && errno == EAGAIN)
            return; // full: poll says when there is room
        // Nobody reads any more: the session is ending, and its end shows elsewhere.
        pending_.clear();
        fd_.reset();
    }
}

bool typing::wants_more() const
{
    return pending_.size() < PENDING_LIMIT;
}
