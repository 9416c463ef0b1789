// The ceiling a capture can reach: start a program on a fresh pseudo-terminal
// (the same size and output settings a session gives it) and copy everything
// the master side yields, in 64 KiB reads, into a file. Nothing else happens
// per block, so the time this takes is what the terminal itself costs.
//
// Usage: bench_pty_limit OUTPUT PROGRAM [ARGUMENTS...]
// Ends with the program's exit status, or 1 on a failure of its own.

#include "posix/io.h"
#include "posix/terminal.h"
#include "posix/unique_fd.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

using qorvel::posix::unique_fd;

constexpr std::size_t READ_BLOCK = 64 * 1024;

[[noreturn]] void give_up(const char* what)
{
    std::fprintf(stderr, "bench_pty_limit: %s: %s\n", what, std::strerror(errno));
    _exit(1);
}

void drain_master(int master_fd, int output_fd)
{
    static char block[READ_BLOCK];
    for (;;) {
        ssize_t got = qorvel::posix::read_retrying(master_fd, block, sizeof block);
        if (got <= 0)
            return; // EIO: the program and everything holding its terminal are gone
        if (!qorvel::posix::write_all(output_fd, block, static_cast<std::size_t>(got)))
            give_up("writing the output file");
    }
}

int exit_status_of(pid_t child)
{
    int status = 0;
    while (::waitpid(child, &status, 0) == -1)
        if (errno != EINTR)
            give_up("waitpid");
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc < 3) {
        std::fputs("usage: bench_pty_limit OUTPUT PROGRAM [ARGUMENTS...]\n", stderr);
        return 1;
    }
    unique_fd output(::open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!output)
        give_up(argv[1]);
    winsize size {};
    size.ws_row = 24;
    size.ws_col = 80;
    int master_fd = -1;
    pid_t child = ::forkpty(&master_fd, nullptr, nullptr, &size);
    if (child == -1)
        give_up("forkpty");
    if (child == 0) {
        // A session's terminal keeps the kernel's default settings but for
        // output post-processing, which it turns off; so does this one, so
        // that both copy exactly the same bytes.
        (void)qorvel::posix::disable_output_processing(STDIN_FILENO);
        ::execvp(argv[2], argv + 2);
        std::fprintf(stderr, "bench_pty_limit: cannot run %s: %s\n", argv[2], std::strerror(errno));
        _exit(127);
    }
    unique_fd master(master_fd);
    drain_master(master.get(), output.get());
    return exit_status_of(child);
}
