#include "bridge/bridge.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using steady = std::chrono::steady_clock;

// Opens the write end of the FIFO once a reader holds the other, trying every
// poll step. Ends the relay when more than WAIT_LIMIT_MS of steps have passed
// (the limit is checked before the attempt's result, so the 501st attempt
// ends it even when it found a reader).
unique_fd wait_for_reader(const char* out_name, int buf_fd)
{
    for (int waited = 0;;) {
        waited += pause_ms(POLL_STEP_MS);
        unique_fd out(::open(out_name, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        if (waited > WAIT_LIMIT_MS) {
            ::close(buf_fd);
            _exit(1);
        }
        struct stat info { };
        if (out && fstat(out.get(), &info) == 0 && S_ISFIFO(info.st_mode))
            return out;
    }
}

// Writes the batch in one call. What the reader did not take (it closed its
// end first, or the FIFO is full of an earlier batch nobody read) is handed
// back to the buffer file's offset for the next fetch.
void deliver_batch(int out_fd, int buf_fd, const char* batch, std::size_t count)
{
    ssize_t written = ::write(out_fd, batch, count);
    std::size_t taken = written > 0 ? static_cast<std::size_t>(written) : 0;
    if (taken < count)
        (void)::lseek(buf_fd, -static_cast<off_t>(count - taken), SEEK_CUR);
}

[[noreturn]] void relay_loop(int buf_fd, int bell_fd, const char* out_name)
{
    // A reader that gives up early must not end the session (see deliver_batch).
    std::signal(SIGPIPE, SIG_IGN);
    unique_fd bell(bell_fd);
    char batch[BATCH_MAX];
    for (;;) {
        unique_fd out = wait_for_reader(out_name, buf_fd);
        std::size_t count = gather_batch(buf_fd, bell, batch, WAIT_LIMIT_MS);
        if (count > 0)
            deliver_batch(out.get(), buf_fd, batch, count);
    }
}

} // namespace

std::size_t gather_batch(int buf_fd, unique_fd& bell, char* batch, int idle_limit_ms)
{
    // An empty batch ends with the protocol's last empty read: one poll step
    // after the limit.
    const auto give_up = steady::now() + std::chrono::milliseconds(idle_limit_ms + POLL_STEP_MS);
    std::size_t count = 0;
    for (;;) {
        ssize_t got = read_retrying(buf_fd, batch + count, BATCH_MAX - count);
        if (got > 0) {
            count += static_cast<std::size_t>(got);
            if (count == BATCH_MAX)
                return count;
            continue;
        }
        if (count > 0)
            return count; // the first gap in the output ends the batch
        auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up - steady::now()).count();
        if (left <= 0)
            return 0;
        await_bell(bell, static_cast<int>(left));
    }
}

pid_t spawn_relay(const char* buf_name, const char* out_name, int bell_listen_fd)
{
    unique_fd buf(::open(buf_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!buf)
        fail("open buffer <id>_out failed");
    pid_t pid = fork_worker("qorvel-relay");
    switch (pid) {
    case -1:
        fail("fork failed");
    case 0:
        relay_loop(buf.get(), bell_listen_fd, out_name);
    default:
        return pid;
    }
}
