#include "posix/terminal.h"
#include "bridge/bridge.h"
#include "posix/io.h"
#include "posix/text.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

namespace {

// Tells the front-end, through the terminal itself, why there is no application.
void report_on_terminal(const std::string& why)
{
    std::string line = "failed - " + why + "\r\n";
    posix::write_all(STDOUT_FILENO, line.data(), line.size());
}

[[noreturn]] void run_application(char* const app_argv[])
{
    if (app_argv[0] == nullptr) {
        report_on_terminal("no application named");
        _exit(1);
    }
    ::execvp(app_argv[0], app_argv);
    report_on_terminal(std::string("cannot run ") + app_argv[0] + ": " + std::strerror(errno));
    _exit(1);
}

} // namespace

std::optional<window_size> parse_window_size(std::string_view text)
{
    std::size_t x = text.find('x');
    if (x == std::string_view::npos)
        return std::nullopt;
    auto columns = posix::parse_bounded(text.substr(0, x), 1, MAX_WINDOW_SIDE);
    auto rows = posix::parse_bounded(text.substr(x + 1), 1, MAX_WINDOW_SIDE);
    if (!columns || !rows)
        return std::nullopt;
    return window_size { static_cast<unsigned short>(*columns),
        static_cast<unsigned short>(*rows) };
}

pid_t launch_terminal(int* master_out, char* const app_argv[], window_size size)
{
    static const char* const no_terminal = "could not fork or more pseudo terminals available";
    int master_fd = -1;
    int slave_fd = -1;
    winsize cells {};
    cells.ws_row = size.rows;
    cells.ws_col = size.columns;
    if (::openpty(&master_fd, &slave_fd, nullptr, nullptr, &cells) == -1)
        fail(no_terminal);
    unique_fd master(master_fd);
    unique_fd slave(slave_fd);
    (void)fcntl(master_fd, F_SETFD, FD_CLOEXEC); // fcntl on an open fd cannot fail
    // Output bytes reach the master unchanged. Done on the slave before the
    // application exists, so it can never undo a setting of its own; a pty
    // always takes it.
    (void)posix::disable_output_processing(slave_fd);

    pid_t pid = fork_child();
    switch (pid) {
    case -1:
        fail(no_terminal);
    case 0:
        master.reset();
        if (::login_tty(slave.release()) == -1)
            _exit(1);
        // Nothing of the session or of whoever started it reaches the application.
        close_all_but({});
        run_application(app_argv);
    default:
        *master_out = master.release();
        return pid;
    }
}

void resize_terminal(int master_fd, window_size size)
{
    winsize before {};
    bool known = ::ioctl(master_fd, TIOCGWINSZ, &before) == 0;
    winsize cells {};
    cells.ws_row = size.rows;
    cells.ws_col = size.columns;
    if (::ioctl(master_fd, TIOCSWINSZ, &cells) == -1)
        return; // the terminal has hung up: nobody is left to tell
    // The kernel signals a change itself; an unchanged size it passes over.
    if (known && before.ws_row == cells.ws_row && before.ws_col == cells.ws_col) {
        pid_t foreground = ::tcgetpgrp(master_fd);
        if (foreground > 0)
            (void)::kill(-foreground, SIGWINCH); // ESRCH: it has just ended
    }
}
