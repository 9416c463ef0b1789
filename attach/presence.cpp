// Whether a client is attached, told by a lock instead of a search through
// every process's descriptors: each client holds a shared open-file lock on
// one byte of <id>_buf far beyond what a transcript reaches.

#include "attach.h"

#include <fcntl.h>

namespace {

constexpr off_t MARK_OFFSET = off_t(1) << 60;

flock mark_range(short type)
{
    flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = MARK_OFFSET;
    range.l_len = 1;
    return range;
}

unique_fd open_buffer(const qorvel::session_paths& paths)
{
    return unique_fd(::open(paths.buf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

} // namespace

presence_mark::presence_mark(const qorvel::session_paths& paths)
    : fd_(open_buffer(paths))
{
    flock range = mark_range(F_RDLCK);
    if (fd_ && ::fcntl(fd_.get(), F_OFD_SETLK, &range) == -1)
        fd_.reset(); // no mark: the listing just says nobody is attached
}

bool client_attached(const qorvel::session_paths& paths)
{
    unique_fd buffer = open_buffer(paths);
    flock range = mark_range(F_WRLCK);
    return buffer && ::fcntl(buffer.get(), F_OFD_GETLK, &range) == 0 && range.l_type != F_UNLCK;
}
