// The ceiling a capture can reach: start a program on a fresh pseudo-terminal
// (the same size and output settings a session gives it) and copy everything
// the master side yields, in 64 KiB reads, into a file. Nothing else happens
// per block, so the time this takes is what the terminal itself costs.
//
// Usage: bench_pty_limit OUTPUT PROGRAM [ARGUMENTS...]
// Ends with the program's exit status, or 1 on a failure of its own.

#include "bridge/unique_fd.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr std::size_t READ_BLOCK = 64 * 1024;

[[noreturn]] void give_up(const char* what)
{
    std::fprintf(stderr, "bench_pty_limit: %s: %s\n", what, std::strerror(errno));
    _exit(1);
}

// A session's terminal keeps the kernel's default settings but for output
// post-processing, which it turns off; so does this one, so that both copy
// exactly the same bytes. Done in the child before the program exists.
void disable_output_processing(int slave_fd)
{
    termios settings {};
    if (tcgetattr(slave_fd, &settings) == -1)
        return;
    settings.c_oflag &= ~static_cast<tcflag_t>(OPOST | ONLCR);
    (void)tcsetattr(slave_fd, TCSANOW, &settings);
}

bool write_whole(int fd, const char* data, std::size_t len)
{
    while (len > 0) {
        ssize_t written = ::write(fd, data, len);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        len -= static_cast<std::size_t>(written);
    }
    return true;
}

void drain_master(int master_fd, int output_fd)
{
    static char block[READ_BLOCK];
    for (;;) {
        ssize_t got = ::read(master_fd, block, sizeof block);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return; // EIO: the program and everything holding its terminal are gone
        if (!write_whole(output_fd, block, static_cast<std::size_t>(got)))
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
        disable_output_processing(STDIN_FILENO);
        ::execvp(argv[2], argv + 2);
        std::fprintf(stderr, "bench_pty_limit: cannot run %s: %s\n", argv[2], std::strerror(errno));
        _exit(127);
    }
    unique_fd master(master_fd);
    drain_master(master.get(), output.get());
    return exit_status_of(child);
}
