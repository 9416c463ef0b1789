// The application side of the resize benchmark: a program that takes
// SIGWINCH and, from its handler, reports when the signal came and which size
// its terminal had then. Each report is one fixed-size record written into
// the FIFO or file given as its argument; the first one (time 0) says that the
// handler is in place.
//
// Usage: bench_winch_app STAMPS
// Runs until a signal ends it (the session's end hangs up its terminal).

#include "winch_stamp.h"

#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

int stamps_fd = -1;

void send(std::int64_t at_ns)
{
    winch_stamp stamp {};
    stamp.at_ns = at_ns;
    winsize cells {};
    if (::ioctl(STDIN_FILENO, TIOCGWINSZ, &cells) == 0) {
        stamp.columns = cells.ws_col;
        stamp.rows = cells.ws_row;
    }
    // One record is far below PIPE_BUF: it enters the FIFO whole.
    (void)!::write(stamps_fd, &stamp, sizeof stamp);
}

// clock_gettime, ioctl and write are all safe in a handler.
void on_winch(int)
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    send(static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec);
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc != 2) {
        std::fputs("usage: bench_winch_app STAMPS\n", stderr);
        return 1;
    }
    // Blocks until the benchmark opens its end.
    stamps_fd = ::open(argv[1], O_WRONLY | O_CLOEXEC);
    if (stamps_fd == -1) {
        std::perror("bench_winch_app: open");
        return 1;
    }
    struct sigaction action { };
    action.sa_handler = on_winch;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &action, nullptr);
    send(0);
    for (;;)
        pause();
}
