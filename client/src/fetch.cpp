#include "internal.h"
#include "posix/files.h"
#include "posix/io.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

namespace qorvel {

namespace {

// How often give_up() is asked while a fetch waits.
constexpr auto GIVE_UP_STEP = milliseconds(50);

} // namespace

output_fetch::output_fetch(const session_paths& paths)
    : path_(paths.out)
{ }

bool output_fetch::start()
{
    if (fd_)
        return true;
    // Non-blocking, so that a session that has gone cannot hang the caller.
    // Until the session opens its end, Linux shows such a reader neither data
    // nor a hang-up, so a poll simply waits for the session.
    fd_.reset(::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat info { };
    // Another user's FIFO at the name is no session's: what comes out of it
    // is not the session's output.
    if (!fd_ || ::fstat(fd_.get(), &info) == -1 || !S_ISFIFO(info.st_mode)
        || !detail::is_own(info)) {
        fd_.reset();
        return false;
    }
    started_at_ = steady::now();
    return true;
}

output_fetch::step output_fetch::collect(std::string& into)
{
    char block[4096];
    for (;;) {
        ssize_t got = posix::read_retrying(fd_.get(), block, sizeof block);
        if (got > 0) {
            into.append(block, static_cast<std::size_t>(got));
            continue;
        }
        if (got == 0) {
            fd_.reset(); // the protocol wants the reader gone once the batch is read
            return step::complete;
        }
        if (errno == EAGAIN)
            return step::more; // the session still holds its end
        fd_.reset();
        return step::failed;
    }
}

fetch_result fetch_batch(
    const session_paths& paths, milliseconds limit, const std::function<bool()>& give_up)
{
    fetch_result result;
    output_fetch fetch(paths);
    if (!fetch.start())
        return result; // gone
    auto deadline = steady::now() + limit;
    for (;;) {
        auto wake = give_up ? std::min(deadline, steady::now() + GIVE_UP_STEP) : deadline;
        int ready = posix::poll_until(fetch.fd(), POLLIN, wake);
        if (ready < 0)
            return result; // gone
        if (ready > 0) {
            switch (fetch.collect(result.bytes)) {
            case output_fetch::step::complete:
                result.status = fetch_status::batch;
                return result;
            case output_fetch::step::failed:
                return result; // gone
            case output_fetch::step::more:
                continue;
            }
        }
        if (steady::now() >= deadline || (give_up && result.bytes.empty() && give_up())) {
            result.status = fetch_status::timed_out;
            return result;
        }
    }
}

} // namespace qorvel
