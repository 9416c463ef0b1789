#include "bridge/bridge.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

namespace {

// Output bytes reach the master unchanged: no post-processing, in particular
// no line feed turned into carriage return and line feed. Done on the slave
// before the application exists, so it can never undo a setting of its own.
void disable_output_processing(int slave_fd)
{
    termios settings {};
    if (tcgetattr(slave_fd, &settings) == -1)
        return;
    settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    settings.c_oflag &= ~static_cast<tcflag_t>(ONLCR);
    (void)tcsetattr(slave_fd, TCSANOW, &settings); // a pty always takes it
}

// Tells the front-end, through the terminal itself, why there is no application.
void report_on_terminal(const std::string& why)
{
    std::string line = "failed - " + why + "\r\n";
    write_all(STDOUT_FILENO, line.data(), line.size());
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

pid_t launch_terminal(int* master_out, char* const app_argv[])
{
    static const char* const no_terminal = "could not fork or more pseudo terminals available";
    int master_fd = -1;
    int slave_fd = -1;
    winsize size {};
    size.ws_row = TERMINAL_ROWS;
    size.ws_col = TERMINAL_COLUMNS;
    if (::openpty(&master_fd, &slave_fd, nullptr, nullptr, &size) == -1)
        fail(no_terminal);
    unique_fd master(master_fd);
    unique_fd slave(slave_fd);
    (void)fcntl(master_fd, F_SETFD, FD_CLOEXEC); // fcntl on an open fd cannot fail
    disable_output_processing(slave_fd);

    pid_t pid = fork_child();
    switch (pid) {
    case -1:
        fail(no_terminal);
    case 0:
        master.reset();
        if (::login_tty(slave.release()) == -1)
            _exit(1);
        run_application(app_argv);
    default:
        *master_out = master.release();
        return pid;
    }
}
