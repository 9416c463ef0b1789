/*
 * Reads one batch of output from a named pipe without blocking: start() opens the pipe and notes
 * the time, then collect() is called repeatedly, appending what has arrived, until it returns true
 * at end of file and closes the descriptor.
 */
#include "attach.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

output_fetch::output_fetch(std::string out_path)
    : path_(std::move(out_path))
{ }

bool output_fetch::start()
{
    if (fd_)
        return true;
    // Non-blocking, so that the open returns even when no writer is there yet; a symbolic link is
    // refused.
    fd_.reset(::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat info { };
    if (!fd_ || fstat(fd_.get(), &info) == -1 || !S_ISFIFO(info.st_mode)) {
        fd_.reset();
        return false;
    }
    started_at_ = steady::now();
    return true;
}

bool output_fetch::collect(std::string& into)
{
    char block[4096];
    for (;;) {
        ssize_t got = ::read(fd_.get(), block, sizeof block);
        if (got > 0) {
            into.append(block, static_cast<std::size_t>(got));
            continue;
        }
        if (got == 0) {
            fd_.reset(); // the protocol wants the reader gone once the batch is read
            return true;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN)
            return false; // the relay still holds its end
        throw attach_error(path_ + ": " + std::strerror(errno));
    }
}
