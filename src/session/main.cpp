// qorvel: runs one interactive application on a fresh pseudo-terminal and
// makes that terminal reachable through its session files, <id>_pid,
// <id>_buf, <id>_out, <id>_ctl and <id>_in.

#include "session/session.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// A starter that closed standard input, output or error would otherwise hand
// those numbers to the terminal or a session file, where a failure line or a
// stray read would land.
void keep_standard_descriptors_open()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
        if (fcntl(fd, F_GETFD) == -1)
            (void)::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY); // takes fd
}

} // namespace

int main(int argc, char* argv[])
{
    keep_standard_descriptors_open();
    if (argc < 2 || is_help_request(argv[1]))
        print_help();

    session_settings settings = read_settings();
    static Session session(argv[1]);
    session.settings = settings;
    // Never written to; opened so that the session carries its identity.
    openlog(session.log_ident.c_str(), LOG_PERROR, 0);

    session.signals.take_over();
    run_startup(session, argv + 2);
    terminate_session(session, await_session_end(session));
}
