#include "bridge/bridge.h"
#include "posix/io.h"

#include <unistd.h>

namespace {

constexpr std::size_t FEED_BLOCK = 4096;

[[noreturn]] void feeder_loop(int in_fd, int master_fd)
{
    char block[FEED_BLOCK];
    for (;;) {
        ssize_t got = qorvel::posix::read_retrying(in_fd, block, sizeof block);
        if (got <= 0)
            _exit(1); // cannot happen while we hold a write end ourselves
        // A block the terminal refuses (it has hung up) is lost; so is the session.
        (void)qorvel::posix::write_all(master_fd, block, static_cast<std::size_t>(got));
    }
}

} // namespace

pid_t spawn_feeder(int in_fd, int master_fd)
{
    pid_t pid = fork_worker("qorvel-feeder", { in_fd, master_fd });
    switch (pid) {
    case -1:
        fail("fork failed");
    case 0:
        feeder_loop(in_fd, master_fd);
    default:
        return pid;
    }
}
