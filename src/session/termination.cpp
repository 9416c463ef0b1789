#include "session/session.h"

#include <csignal>
#include <syslog.h>
#include <unistd.h>

namespace {

// How long the capture, relay and feeder get to die of the ending signal
// before they are killed outright.
constexpr int WORKER_EXIT_MS = 1000;

void signal_workers(const Session& session, int sig)
{
    for (pid_t pid :
        { session.terminal_pid, session.capture_pid, session.relay_pid, session.feeder_pid })
        if (pid != 0)
            (void)::kill(pid, sig); // ESRCH: already gone
}

// Our own workers must not outlive the session, even when they inherited the
// signal as ignored or blocked. The application is left to its terminal: it
// gets the hang-up once the last master descriptor is closed.
void finish_workers(Session& session, int sig)
{
    bool cannot_die_of_it = sigismember(&session.ignored_at_start, sig) == 1;
    if (!cannot_die_of_it && await_workers_gone(session, WORKER_EXIT_MS))
        return;
    for (pid_t pid : { session.capture_pid, session.relay_pid, session.feeder_pid })
        if (pid != 0)
            (void)::kill(pid, SIGKILL);
    (void)await_workers_gone(session, WORKER_EXIT_MS);
}

[[noreturn]] void end_by_signal(int sig)
{
    (void)signal(sig, SIG_DFL);
    sigset_t just_sig;
    sigemptyset(&just_sig);
    sigaddset(&just_sig, sig);
    (void)raise(sig);
    sigprocmask(SIG_UNBLOCK, &just_sig, nullptr); // delivers it: the process ends here
    _exit(128 + sig);
}

} // namespace

void terminate_session(Session& session, int sig)
{
    session.terminating = 1;
    sig = sit_out_grace(session, sig);
    signal_workers(session, sig);
    finish_workers(session, sig);
    remove_session_files(session, session.files_made);
    closelog();
    end_by_signal(sig);
}
