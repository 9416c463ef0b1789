#include "frontend.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

// Waits up to the deadline for fd to become readable.
bool await_readable_until(int fd, nanos deadline)
{
    nanos left = deadline - now_ns();
    if (left <= 0)
        return false;
    pollfd watched { fd, POLLIN, 0 };
    return ::poll(&watched, 1, static_cast<int>(left / MS) + 1) == 1;
}

// Waits until <id>_buf exists. The directory is watched before the first
// look, so the file's creation cannot slip between a look and the wait.
bool await_buffer(int notify_fd, const std::string& buf_path, nanos deadline)
{
    while (::access(buf_path.c_str(), F_OK) != 0) {
        if (!await_readable_until(notify_fd, deadline))
            return false;
        alignas(inotify_event) char events[4096];
        while (::read(notify_fd, events, sizeof events) > 0) { }
    }
    return true;
}

// While output flows, a short pause between reads lets the kernel merge the
// capture's write events into the one still queued for us, instead of each
// write waking this process: that wake-up is paid for in the capture's
// write(), a fifth of its time at full speed. Output that comes after a
// quiet spell still wakes the reader at once.
void pause_while_output_flows()
{
    timespec pause { 0, 1000 * 1000 };
    (void)::nanosleep(&pause, nullptr);
}

} // namespace

int run_follow(const std::string& id, const std::string& expected)
{
    nanos deadline = now_ns() + 120000 * MS;
    const qorvel::session_paths paths(id);
    qorvel::posix::unique_fd notify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!notify
        || ::inotify_add_watch(notify.get(), paths.dir.c_str(), IN_CREATE | IN_MOVED_TO) == -1) {
        std::printf("error inotify: %s\n", std::strerror(errno));
        return 1;
    }
    std::printf("ready 1\n");
    std::fflush(stdout);
    if (!await_buffer(notify.get(), paths.buf, deadline)) {
        std::printf("error %s did not appear\n", paths.buf.c_str());
        return 1;
    }
    std::optional<qorvel::buffer_follower> follower;
    try {
        follower.emplace(paths);
    } catch (const qorvel::client_error& failure) {
        std::printf("error %s\n", failure.what());
        return 1;
    }
    std::string chunk;
    std::size_t received = 0;
    bool intact = true;
    std::uint64_t reads = 0, waits = 0;
    while (received < expected.size() && !follower->finished()) {
        chunk.clear();
        std::size_t got = follower->read_available(chunk);
        ++reads;
        if (got > 0) {
            intact = intact && received + got <= expected.size()
                && std::memcmp(chunk.data(), expected.data() + received, got) == 0;
            received += got;
            pause_while_output_flows();
            continue;
        }
        ++waits;
        if (!await_readable_until(follower->fd(), deadline))
            break;
    }
    std::printf("done_at_ns %lld\n", static_cast<long long>(now_ns()));
    std::printf("follow_bytes %zu\n", received);
    std::printf("reads %llu\nwaits %llu\n", static_cast<unsigned long long>(reads),
        static_cast<unsigned long long>(waits));
    bool whole = intact && received == expected.size();
    std::printf("intact %d\n", whole ? 1 : 0);
    return whole ? 0 : 1;
}
