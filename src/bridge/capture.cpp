#include "bridge/bridge.h"
#include "posix/io.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// Large enough for what one read of a pty master yields at full speed.
constexpr std::size_t CAPTURE_BLOCK = 16384;
// The pauses while the file cannot take a block: short at first, since room
// often comes back soon, then at most once a second.
constexpr int FULL_DISK_FIRST_PAUSE_MS = 5;
constexpr int FULL_DISK_LONGEST_PAUSE_MS = 1000;
// The pause after a read of the master that returned nothing (no error, no
// bytes), so that such a terminal cannot spin the worker.
constexpr int EMPTY_READ_PAUSE_MS = 20;

// Adds to the block what the terminal holds already, up to its end, and
// returns the length the block has then. A read gets at most what the line
// discipline's buffer held; the rest of a burst goes into the same write of
// the file instead of one write each, and the capture comes back to the
// master when more is likely to be there, so it sleeps on it less often.
std::size_t gather_waiting(int master_fd, char* block, std::size_t held, std::size_t size)
{
    int waiting = 0;
    while (held < size && ::ioctl(master_fd, FIONREAD, &waiting) == 0 && waiting > 0) {
        ssize_t got = qorvel::posix::read_retrying(master_fd, block + held, size - held);
        if (got <= 0)
            break; // EIO comes back to the next read
        held += static_cast<std::size_t>(got);
    }
    return held;
}

// Blocks in read() while the terminal is quiet: no timer, no wake-ups. While a
// block waits for room on the disk nothing more is read, so the terminal
// fills and holds the application back: output is delayed, never dropped.
[[noreturn]] void capture_loop(int master_fd, int buf_fd, int ring_fd, transcript_keeper keeper)
{
    static char block[CAPTURE_BLOCK];
    for (;;) {
        keeper.before_wait(master_fd);
        ssize_t got = qorvel::posix::read_retrying(master_fd, block, sizeof block);
        if (got < 0)
            break; // EIO: every holder of the slave side has gone
        if (got == 0) {
            pause_ms(EMPTY_READ_PAUSE_MS);
            continue;
        }
        std::size_t held
            = gather_waiting(master_fd, block, static_cast<std::size_t>(got), sizeof block);
        keeper.before_store(held);
        store_block(buf_fd, block, held);
        ring_bell(ring_fd);
    }
    keeper.finish();
    ::close(buf_fd);
    _exit(1);
}

} // namespace

void store_block(int fd, const char* block, std::size_t len)
{
    int pause = FULL_DISK_FIRST_PAUSE_MS;
    while (len > 0) {
        ssize_t written = ::write(fd, block, len);
        if (written > 0) {
            block += written;
            len -= static_cast<std::size_t>(written);
            pause = FULL_DISK_FIRST_PAUSE_MS;
            continue;
        }
        if (written == -1 && errno == EINTR)
            continue;
        // ENOSPC, EDQUOT, or an I/O error that may pass: keep the block.
        pause_ms(pause);
        pause = pause * 2 > FULL_DISK_LONGEST_PAUSE_MS ? FULL_DISK_LONGEST_PAUSE_MS : pause * 2;
    }
}

pid_t spawn_capture(int master_fd, int buf_fd, int bell_ring_fd, const transcript_options& options)
{
    pid_t pid = fork_worker("qorvel-capture", { master_fd, buf_fd, bell_ring_fd, options.time_fd });
    switch (pid) {
    case -1:
        fail("fork failed");
    case 0:
        capture_loop(master_fd, buf_fd, bell_ring_fd, transcript_keeper(buf_fd, options));
    default:
        return pid;
    }
}
