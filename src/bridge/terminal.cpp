#include "posix/terminal.h"
#include "bridge/bridge.h"
#include "posix/io.h"
#include "posix/signals.h"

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
    qorvel::posix::write_all(STDOUT_FILENO, line.data(), line.size());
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

// The size in the kernel's terms; the protocol's bounds keep both sides in
// range.
winsize as_winsize(qorvel::terminal_size size)
{
    winsize cells {};
    cells.ws_row = static_cast<unsigned short>(size.rows);
    cells.ws_col = static_cast<unsigned short>(size.columns);
    return cells;
}

} // namespace

pid_t launch_terminal(int* master_out, char* const app_argv[], qorvel::terminal_size size)
{
    static const char* const no_terminal = "could not fork or more pseudo terminals available";
    int master_fd = -1;
    int slave_fd = -1;
    winsize cells = as_winsize(size);
    if (::openpty(&master_fd, &slave_fd, nullptr, nullptr, &cells) == -1)
        fail(no_terminal);
    unique_fd master(master_fd);
    unique_fd slave(slave_fd);
    (void)fcntl(master_fd, F_SETFD, FD_CLOEXEC); // fcntl on an open fd cannot fail
    // Output bytes reach the master unchanged. Done on the slave before the
    // application exists, so it can never undo a setting of its own; a pty
    // always takes it.
    (void)qorvel::posix::disable_output_processing(slave_fd);

    pid_t pid = fork_child();
    switch (pid) {
    case -1:
        fail(no_terminal);
    case 0:
        master.reset();
        if (::login_tty(slave.release()) == -1)
            _exit(1);
        // Nothing of the session or of whoever started it reaches the
        // application: no descriptor, and no signal ignored or blocked (a
        // script's "qorvel ... &" ignores INT and QUIT), so Ctrl-C typed into
        // <id>_in interrupts it as at a login.
        close_all_but({});
        qorvel::posix::reset_signals();
        run_application(app_argv);
    default:
        *master_out = master.release();
        return pid;
    }
}

void resize_terminal(int master_fd, qorvel::terminal_size size)
{
    winsize before {};
    bool known = ::ioctl(master_fd, TIOCGWINSZ, &before) == 0;
    winsize cells = as_winsize(size);
    if (::ioctl(master_fd, TIOCSWINSZ, &cells) == -1)
        return; // the terminal has hung up: nobody is left to tell
    // The kernel signals a change itself; an unchanged size it passes over.
    if (known && before.ws_row == cells.ws_row && before.ws_col == cells.ws_col) {
        pid_t foreground = ::tcgetpgrp(master_fd);
        if (foreground > 0)
            (void)::kill(-foreground, SIGWINCH); // ESRCH: it has just ended
    }
}
