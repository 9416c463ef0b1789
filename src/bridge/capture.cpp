#include "bridge/bridge.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

// Large enough for what one read of a pty master yields at full speed.
constexpr std::size_t CAPTURE_BLOCK = 16384;

// Blocks in read() while the terminal is quiet: no timer, no wake-ups.
[[noreturn]] void capture_loop(int master_fd, int buf_fd, int ring_fd)
{
    static char block[CAPTURE_BLOCK];
    for (;;) {
        ssize_t got = read_retrying(master_fd, block, sizeof block);
        if (got < 0)
            break; // EIO: every holder of the slave side has gone
        if (got == 0) {
            pause_ms(POLL_STEP_MS);
            continue;
        }
        // A block the file refuses (disk full) is lost; the terminal cannot wait.
        (void)write_all(buf_fd, block, static_cast<std::size_t>(got));
        ring_bell(ring_fd);
    }
    ::close(buf_fd);
    _exit(1);
}

} // namespace

unique_fd create_buffer_file(const char* buf_name)
{
    unique_fd buf(::open(buf_name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!buf)
        fail("creating buffer <id>_out failed");
    return buf;
}

pid_t spawn_capture(int master_fd, int buf_fd, int bell_ring_fd)
{
    pid_t pid = fork_worker("qorvel-capture");
    switch (pid) {
    case -1:
        fail("fork failed");
    case 0:
        capture_loop(master_fd, buf_fd, bell_ring_fd);
    default:
        return pid;
    }
}
