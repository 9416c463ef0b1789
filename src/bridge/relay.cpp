#include "bridge/bridge.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

using steady = std::chrono::steady_clock;

extern "C" void interrupt_open(int) { }

// Makes SIGALRM cut a blocking call short from after_ms on, and again every
// poll step after that (so one that falls just before the call is not lost).
void arm_wake_up(int after_ms)
{
    itimerval timer {};
    timer.it_value.tv_sec = after_ms / 1000;
    timer.it_value.tv_usec = static_cast<suseconds_t>(after_ms % 1000) * 1000;
    timer.it_interval.tv_usec = POLL_STEP_MS * 1000;
    (void)setitimer(ITIMER_REAL, &timer, nullptr);
}

void disarm_wake_up()
{
    itimerval off {};
    (void)setitimer(ITIMER_REAL, &off, nullptr);
}

// The relay sleeps in a blocking open of <id>_out while no reader is there;
// only SIGALRM, at its time limit, interrupts it.
void prepare_for_blocking_opens()
{
    struct sigaction wake { };
    wake.sa_handler = interrupt_open; // no SA_RESTART: the open returns EINTR
    sigemptyset(&wake.sa_mask);
    (void)sigaction(SIGALRM, &wake, nullptr);
    sigset_t alarm_only;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    (void)sigprocmask(SIG_UNBLOCK, &alarm_only, nullptr);
}

bool is_fifo(const unique_fd& fd)
{
    struct stat info { };
    return fd && fstat(fd.get(), &info) == 0 && S_ISFIFO(info.st_mode);
}

// Opens the write end of the FIFO once a reader holds the other: one poll
// step after the previous close, then at once when a reader comes. Ends the
// relay when no reader has come within the protocol's 500 poll steps after
// that first one (about ten seconds). The open blocks instead of being
// retried every step, so a session nobody fetches from costs no wake-ups, and
// a reader never waits longer than the step.
unique_fd wait_for_reader(const char* out_name, int buf_fd)
{
    const auto give_up = steady::now() + std::chrono::milliseconds(WAIT_LIMIT_MS + POLL_STEP_MS);
    pause_ms(POLL_STEP_MS);
    arm_wake_up(WAIT_LIMIT_MS);
    for (;;) {
        unique_fd out(::open(out_name, O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
        if (is_fifo(out)) {
            disarm_wake_up();
            (void)fcntl(out.get(), F_SETFL, O_NONBLOCK); // a batch never waits for a reader
            return out;
        }
        if (steady::now() >= give_up) {
            ::close(buf_fd);
            _exit(1);
        }
        if (!out && errno == EINTR)
            continue;
        // No FIFO at the name (removed, or replaced): look again each step.
        pause_ms(POLL_STEP_MS);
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
    prepare_for_blocking_opens();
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
