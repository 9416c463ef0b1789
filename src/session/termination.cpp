// The one orderly end of a session: the grace pause, the passed-on signal to
// whatever still runs, the removal of the files, and the end of the main
// process by the signal that ended the session.

#include "posix/deadline.h"
#include "posix/signals.h"
#include "session/session.h"

#include <csignal>
#include <sys/resource.h>
#include <syslog.h>

namespace {

// How long the capture, relay and feeder get to die of the ending signal
// before they are killed outright.
constexpr std::chrono::milliseconds WORKER_EXIT_LIMIT { 1000 };
constexpr std::chrono::seconds GRACE { qorvel::GRACE_PAUSE_SECONDS };

// The grace pause of qorvel::GRACE_PAUSE_SECONDS before the workers are signalled, while
// the front-end can still fetch the last output. Workers that end meanwhile
// are reaped. A different ending signal arriving starts a fresh pause and
// becomes the ending signal; a repeat of the same one changes nothing.
int sit_out_grace(Session& session, int sig)
{
    auto deadline = qorvel::posix::deadline_after(GRACE);
    for (int left; (left = qorvel::posix::ms_until(deadline)) > 0;) {
        int arrived = await_event(session, left);
        if (arrived == SIGCHLD) {
            reap_children(session);
        } else if (arrived != 0 && arrived != sig) {
            sig = arrived;
            deadline = qorvel::posix::deadline_after(GRACE);
        }
    }
    return sig;
}

// Waits for up to limit for the capture, relay and feeder to have
// ended, reaping what ends. Returns true when none of them is left.
bool await_workers_gone(Session& session, std::chrono::milliseconds limit)
{
    const auto deadline = qorvel::posix::deadline_after(limit);
    for (;;) {
        reap_children(session);
        if (session.capture_pid == 0 && session.relay_pid == 0 && session.feeder_pid == 0)
            return true;
        int left = qorvel::posix::ms_until(deadline);
        if (left == 0)
            return false;
        (void)await_event(session, left); // only a child's end matters now
    }
}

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
    bool cannot_die_of_it = session.signals.ignored_at_start(sig);
    if (!cannot_die_of_it && await_workers_gone(session, WORKER_EXIT_LIMIT))
        return;
    for (pid_t pid : { session.capture_pid, session.relay_pid, session.feeder_pid })
        if (pid != 0)
            (void)::kill(pid, SIGKILL);
    (void)await_workers_gone(session, WORKER_EXIT_LIMIT);
}

} // namespace

void terminate_session(Session& session, int sig)
{
    sig = sit_out_grace(session, sig);
    int passed_on = session_signals::passed_on(sig);
    signal_workers(session, passed_on);
    finish_workers(session, passed_on);
    remove_session_files(session);
    closelog();
    // Whoever started us sees the signal; a core file it would leave in the
    // session's directory is not wanted.
    rlimit no_core {};
    (void)setrlimit(RLIMIT_CORE, &no_core);
    qorvel::posix::end_by_signal(sig);
}
