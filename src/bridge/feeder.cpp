#include "bridge/bridge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t FEED_BLOCK = 4096;

// Opens the input FIFO for reading and writing at once. Holding a write end
// of our own means a writer's close never shows up as end-of-file, so there is
// no moment between two writers in which the FIFO has no reader and their bytes
// could be thrown away. (Linux defines O_RDWR on a FIFO: it never blocks.)
unique_fd open_input_fifo(const char* in_name)
{
    unique_fd in(::open(in_name, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    struct stat info { };
    if (!in || fstat(in.get(), &info) == -1 || !S_ISFIFO(info.st_mode))
        fail("input pipe not found");
    return in;
}

[[noreturn]] void feeder_loop(int in_fd, int master_fd)
{
    char block[FEED_BLOCK];
    for (;;) {
        ssize_t got = read_retrying(in_fd, block, sizeof block);
        if (got <= 0)
            _exit(1); // cannot happen while we hold a write end ourselves
        // A block the terminal refuses (it has hung up) is lost; so is the session.
        (void)write_all(master_fd, block, static_cast<std::size_t>(got));
    }
}

} // namespace

pid_t spawn_feeder(const char* in_name, int master_fd)
{
    // Opened before the fork: from the moment the name exists a front-end may
    // open it without blocking, and that must not fail for want of a reader.
    unique_fd in = open_input_fifo(in_name);
    pid_t pid = fork_worker("qorvel-feeder");
    switch (pid) {
    case -1:
        fail("fork failed");
    case 0:
        feeder_loop(in.get(), master_fd);
    default:
        return pid;
    }
}
