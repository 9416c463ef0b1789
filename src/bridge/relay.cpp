#include "bridge/bridge.h"
#include "posix/deadline.h"
#include "posix/files.h"
#include "posix/io.h"
#include "posix/signals.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// One page: the least a pipe can hold, and room for one batch. Such a pipe
// is writable again only once its readers have read all of the batch, which
// is how the relay learns that a batch was taken.
constexpr int ONE_BATCH_PIPE = 4096;

extern "C" void interrupt_open(int) { }

// Makes SIGALRM cut a blocking call short from after_ms on, and again every
// relay step after that (so one that falls just before the call is not lost).
void arm_wake_up(int after_ms)
{
    itimerval timer {};
    timer.it_value.tv_sec = after_ms / 1000;
    timer.it_value.tv_usec = static_cast<suseconds_t>(after_ms % 1000) * 1000;
    timer.it_interval.tv_usec = qorvel::RELAY_STEP_MS * 1000;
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
    // Cannot fail for SIGALRM.
    (void)qorvel::posix::install_handler(
        SIGALRM, interrupt_open, qorvel::posix::on_interrupt::fail);
    sigset_t alarm_only;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    (void)sigprocmask(SIG_UNBLOCK, &alarm_only, nullptr);
}

// The relay's <id>_out: the FIFO the session made, held, and its name.
struct output_fifo {
    int held;
    const char* name;
};

// Opens the write end of the FIFO once a reader holds the other: one relay
// step after the previous close, then at once when a reader comes. Ends the
// relay when no reader has come within idle_limit_ms after that first step
// (0: waits for ever). The open blocks instead of being retried every step,
// so a session nobody fetches from costs no wake-ups. It goes through the
// hold, never by the name, so output reaches only the session's own FIFO.
unique_fd wait_for_reader(output_fifo fifo, int buf_fd, int idle_limit_ms)
{
    const bool limited = idle_limit_ms > 0;
    const auto give_up = qorvel::posix::deadline_after(
        std::chrono::milliseconds(idle_limit_ms + qorvel::RELAY_STEP_MS));
    pause_ms(qorvel::RELAY_STEP_MS);
    if (limited)
        arm_wake_up(idle_limit_ms);
    for (;;) {
        unique_fd out = qorvel::posix::reopen_held(fifo.held, fifo.name, O_WRONLY);
        if (out) {
            disarm_wake_up();
            (void)fcntl(out.get(), F_SETFL, O_NONBLOCK); // a batch never waits for a reader
            return out;
        }
        if (limited && qorvel::posix::has_passed(give_up)) {
            ::close(buf_fd);
            _exit(1);
        }
        if (!out && errno == EINTR)
            continue;
        // Without /proc, no FIFO of ours at the name (removed, or replaced):
        // look again each step.
        pause_ms(qorvel::RELAY_STEP_MS);
    }
}

// Bytes still in the pipe, unread.
std::size_t unread_in(int out_fd)
{
    int left = 0;
    return ::ioctl(out_fd, FIONREAD, &left) == 0 && left > 0 ? static_cast<std::size_t>(left) : 0;
}

// Once the readers have gone, the rest of the batch is still in the pipe, and
// a reader that opens before our end is closed would read it: counting it
// back as unread would then deliver it twice. So the relay reads it out
// itself through a reader of its own on the same pipe; what it reads is what
// nobody else can have.
std::size_t take_back_unread(int out_fd)
{
    char own_end[32];
    std::snprintf(own_end, sizeof own_end, "/proc/self/fd/%d", out_fd);
    unique_fd reader(::open(own_end, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!reader)
        return unread_in(out_fd); // no /proc: the count, racy as it is
    std::size_t taken = 0;
    char rest[qorvel::BATCH_MAX];
    ssize_t got;
    while ((got = qorvel::posix::read_retrying(reader.get(), rest, sizeof rest)) > 0)
        taken += static_cast<std::size_t>(got);
    return taken;
}

// Waits until the readers have read the whole batch, or until all of them
// have gone; returns how many of its bytes they left unread. A reader that
// holds the FIFO without reading is waited for: closing our end would leave
// the batch to it, and if it then left, nobody could tell that it was lost.
std::size_t await_batch_taken(int out_fd, bool one_batch_pipe)
{
    for (;;) {
        pollfd room { out_fd, POLLOUT, 0 };
        // Without the one-page pipe, room says nothing: look each step.
        int ready = ::poll(&room, 1, one_batch_pipe ? -1 : qorvel::RELAY_STEP_MS);
        if (ready == -1 && errno != EINTR)
            return take_back_unread(out_fd);
        if (unread_in(out_fd) == 0)
            return 0;
        if (room.revents & POLLERR)
            return take_back_unread(out_fd); // these bytes go to the next reader
    }
}

// Whether some process holds the FIFO open for reading (our write end reports
// an error while nobody does).
bool has_reader(int out_fd)
{
    pollfd end { out_fd, POLLOUT, 0 };
    return ::poll(&end, 1, 0) >= 0 && !(end.revents & POLLERR);
}

// Writes the batch and waits until it is taken. When the readers leave
// without reading all of it (one lingered after its end-of-file and was
// taken for this fetch), the relay keeps its end of the FIFO open and hands
// the rest to the next reader: one that opens meanwhile finds a writer and
// waits for the bytes, instead of meeting an end-of-file with nothing, which
// a front-end would take for ten seconds without output. The next reader is
// waited for as any is (wait_for_reader), the idle limit included.
void deliver_batch(unique_fd& out, output_fifo fifo, int buf_fd, int idle_limit_ms,
    const char* batch, std::size_t count)
{
    std::size_t unread = count;
    for (;;) {
        bool one_batch_pipe = ::fcntl(out.get(), F_SETPIPE_SZ, ONE_BATCH_PIPE) != -1;
        ssize_t written = ::write(out.get(), batch + count - unread, unread);
        if (written > 0)
            unread = unread - static_cast<std::size_t>(written)
                + await_batch_taken(out.get(), one_batch_pipe);
        if (unread == 0)
            return;
        if (!has_reader(out.get())) {
            unique_fd next = wait_for_reader(fifo, buf_fd, idle_limit_ms);
            out = std::move(next); // ours closes only now that a reader holds the other end
        }
    }
}

[[noreturn]] void relay_loop(int buf_fd, int bell_fd, output_fifo fifo, int idle_limit_ms)
{
    // A reader that gives up early must not end the session (see deliver_batch).
    (void)qorvel::posix::install_handler(SIGPIPE, SIG_IGN); // cannot fail for SIGPIPE
    prepare_for_blocking_opens();
    unique_fd bell(bell_fd);
    char batch[qorvel::BATCH_MAX];
    std::uint64_t offset = 0; // the next byte of the transcript to deliver
    for (;;) {
        unique_fd out = wait_for_reader(fifo, buf_fd, idle_limit_ms);
        std::size_t count = gather_batch(buf_fd, offset, bell, batch, qorvel::FETCH_WAIT_MS);
        if (count > 0)
            deliver_batch(out, fifo, buf_fd, idle_limit_ms, batch, count);
    }
}

} // namespace

std::size_t gather_batch(
    int buf_fd, std::uint64_t& offset, unique_fd& bell, char* batch, int wait_ms)
{
    // An empty batch ends with the last empty read: one relay step after the
    // wait.
    const auto give_up
        = qorvel::posix::deadline_after(std::chrono::milliseconds(wait_ms + qorvel::RELAY_STEP_MS));
    std::size_t count = 0;
    for (;;) {
        std::uint64_t before = offset;
        qorvel::transcript_read got
            = qorvel::read_transcript(buf_fd, offset, batch + count, qorvel::BATCH_MAX - count);
        if (got.skipped_to > got.skipped_from && count > 0) {
            // Output was dropped after what the batch holds: it ends here, so
            // that a batch is one run of the transcript; the next one skips.
            offset = before;
            got.kept = 0;
        }
        if (got.kept > 0) {
            count += got.kept;
            if (count < qorvel::BATCH_MAX)
                continue;
        }
        if (count > 0) {
            // Full, or the first gap in the output ends the batch. If the
            // bell was set to listen just before, the output is here anyway.
            stop_listening();
            return count;
        }
        int left = qorvel::posix::ms_until(give_up);
        if (left == 0)
            return 0;
        await_bell(bell, left);
    }
}

pid_t spawn_relay(
    int buf_fd, int out_held, const char* out_name, int bell_listen_fd, int idle_limit_ms)
{
    pid_t pid = fork_worker("qorvel-relay", { buf_fd, out_held, bell_listen_fd });
    switch (pid) {
    case -1:
        fail("fork failed");
    case 0:
        relay_loop(buf_fd, bell_listen_fd, output_fifo { out_held, out_name }, idle_limit_ms);
    default:
        return pid;
    }
}
