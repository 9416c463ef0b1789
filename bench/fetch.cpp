#include "frontend.h"

#include <cerrno>
#include <fcntl.h>

bool fetch::start(const std::string& out_path, nanos now)
{
    // Non-blocking, so that a session that has gone cannot hang the loop. A
    // FIFO opened this way reports nothing to poll() until a writer has come,
    // so "readable" means the relay is there.
    fd_.reset(::open(out_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    started_at_ = now;
    return static_cast<bool>(fd_);
}

fetch::step fetch::take(std::string& sink)
{
    char block[4096];
    for (;;) {
        ssize_t got = ::read(fd_.get(), block, sizeof block);
        if (got > 0) {
            sink.append(block, static_cast<std::size_t>(got));
            continue;
        }
        if (got == 0) {
            fd_.reset();
            return step::ended;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN)
            return step::more;
        fd_.reset();
        return step::failed;
    }
}

unique_fd open_input(const std::string& in_path)
{
    return unique_fd(::open(in_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
}

void tally::error(const std::string& what)
{
    ++errors;
    if (first_errors.size() < 10)
        first_errors.push_back(what);
}
