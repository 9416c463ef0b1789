#include "frontend.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

constexpr std::size_t READ_CHUNK = 1 << 20;

// Waits up to the deadline for inotify to report something, and empties it.
bool await_change(int notify_fd, nanos deadline)
{
    nanos left = deadline - now_ns();
    if (left <= 0)
        return false;
    pollfd watched { notify_fd, POLLIN, 0 };
    int ms = static_cast<int>(left / MS) + 1;
    if (::poll(&watched, 1, ms) != 1)
        return false;
    alignas(inotify_event) char events[4096];
    while (::read(notify_fd, events, sizeof events) > 0) { }
    return true;
}

// Opens <id>_buf as soon as it appears (the directory is watched first, so
// its creation cannot slip between a look and the wait).
unique_fd open_when_there(int notify_fd, const std::string& path, nanos deadline)
{
    for (;;) {
        unique_fd buf(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (buf || errno != ENOENT || !await_change(notify_fd, deadline))
            return buf;
    }
}

} // namespace

int run_follow(const std::string& dir, const std::string& buf_path, const std::string& expected)
{
    nanos deadline = now_ns() + 120000 * MS;
    unique_fd notify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!notify || ::inotify_add_watch(notify.get(), dir.c_str(), IN_CREATE | IN_MOVED_TO) == -1) {
        std::printf("error inotify: %s\n", std::strerror(errno));
        return 1;
    }
    std::printf("ready 1\n");
    std::fflush(stdout);
    unique_fd buf = open_when_there(notify.get(), buf_path, deadline);
    // Watched before the first read: every write after it leaves an event.
    if (!buf || ::inotify_add_watch(notify.get(), buf_path.c_str(), IN_MODIFY) == -1) {
        std::printf("error %s: %s\n", buf_path.c_str(), std::strerror(errno));
        return 1;
    }
    std::vector<char> chunk(READ_CHUNK);
    std::size_t received = 0;
    bool intact = true;
    std::uint64_t reads = 0, waits = 0;
    while (received < expected.size()) {
        ssize_t got = ::read(buf.get(), chunk.data(), chunk.size());
        ++reads;
        if (got > 0) {
            auto len = static_cast<std::size_t>(got);
            intact = intact && received + len <= expected.size()
                && std::memcmp(chunk.data(), expected.data() + received, len) == 0;
            received += len;
            continue;
        }
        ++waits;
        if (got < 0 || !await_change(notify.get(), deadline))
            break;
    }
    std::printf("done_at_ns %lld\n", static_cast<long long>(now_ns()));
    std::printf("follow_bytes %zu\n", received);
    std::printf("reads %llu\nwaits %llu\n", static_cast<unsigned long long>(reads),
        static_cast<unsigned long long>(waits));
    std::printf("intact %d\n", intact && received == expected.size() ? 1 : 0);
    return intact && received == expected.size() ? 0 : 1;
}
