// The main process takes its signals synchronously: SIGINT, SIGHUP, SIGTERM
// and SIGCHLD stay blocked from before the first fork on and are collected
// with sigtimedwait(). No handler ever runs, so the clean-up is ordinary code,
// and a signal that arrives while the workers start is acted on once they are
// all there instead of killing the main process halfway.

#include "session/session.h"

#include "bridge/bridge.h"

#include <cerrno>
#include <ctime>
#include <sys/wait.h>

namespace {

constexpr int TERMINATION_SIGNALS[] = { SIGINT, SIGHUP, SIGTERM };

sigset_t armed; // termination signals the session acts on
sigset_t child_ended; // SIGCHLD alone
sigset_t awaited; // both: what the main process waits for

bool is_ignored(int sig)
{
    struct sigaction current { };
    return sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// Clears the slot of a reaped child. Returns true if it was a worker.
bool clear_slot(Session& session, pid_t pid)
{
    for (pid_t* slot :
        { &session.feeder_pid, &session.relay_pid, &session.capture_pid, &session.terminal_pid }) {
        if (*slot == pid) {
            *slot = 0;
            return true;
        }
    }
    return false;
}

// Reaps every child that has ended. Returns true if one of them was a worker.
bool reap_children(Session& session)
{
    bool worker_ended = false;
    pid_t pid;
    while ((pid = ::waitpid(-1, nullptr, WNOHANG)) > 0)
        worker_ended |= clear_slot(session, pid);
    return worker_ended;
}

// sigtimedwait() on set for up to ms (ms < 0: no limit). Returns the signal, or
// 0 when the time ran out.
int wait_for(const sigset_t& set, int ms)
{
    timespec limit { ms / 1000, static_cast<long>(ms % 1000) * 1000000L };
    for (;;) {
        int sig = ::sigtimedwait(&set, nullptr, ms < 0 ? nullptr : &limit);
        if (sig > 0)
            return sig;
        if (errno == EAGAIN)
            return 0;
        // EINTR: a stop and continue; wait again (a little longer at worst)
    }
}

// Milliseconds left until deadline on the monotonic clock, at least 0.
int ms_until(const timespec& deadline)
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long left
        = (deadline.tv_sec - now.tv_sec) * 1000LL + (deadline.tv_nsec - now.tv_nsec) / 1000000LL;
    return left > 0 ? static_cast<int>(left) : 0;
}

timespec deadline_in(int ms)
{
    timespec deadline {};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
}

} // namespace

void hold_session_signals(Session& session)
{
    // A starter that ignored SIGCHLD would have the kernel reap our workers
    // before we learn which one ended.
    (void)signal(SIGCHLD, SIG_DFL);

    sigemptyset(&armed);
    sigemptyset(&session.ignored_at_start);
    for (int sig : TERMINATION_SIGNALS)
        sigaddset(is_ignored(sig) ? &session.ignored_at_start : &armed, sig);
    sigemptyset(&child_ended);
    sigaddset(&child_ended, SIGCHLD);

    awaited = armed;
    sigaddset(&awaited, SIGCHLD);
    sigset_t inherited;
    sigprocmask(SIG_BLOCK, &awaited, &inherited);
    set_child_signal_mask(inherited);
}

int sit_out_grace(Session& session, int sig)
{
    timespec deadline = deadline_in(GRACE_SECONDS * 1000);
    for (int left; (left = ms_until(deadline)) > 0;) {
        int arrived = wait_for(awaited, left);
        if (arrived == SIGCHLD) {
            reap_children(session);
        } else if (arrived != 0 && arrived != sig) {
            // A different termination signal takes over, with a pause of its
            // own. A repeat of the same one changes nothing.
            sig = arrived;
            deadline = deadline_in(GRACE_SECONDS * 1000);
        }
    }
    return sig;
}

int await_session_end(Session& session)
{
    for (;;) {
        int sig = wait_for(awaited, -1);
        if (sig != SIGCHLD)
            return sig;
        if (reap_children(session))
            return SIGTERM;
    }
}

bool await_workers_gone(Session& session, int ms)
{
    const timespec deadline = deadline_in(ms);
    for (;;) {
        reap_children(session);
        if (session.capture_pid == 0 && session.relay_pid == 0 && session.feeder_pid == 0)
            return true;
        int left = ms_until(deadline);
        if (left == 0)
            return false;
        wait_for(child_ended, left);
    }
}
