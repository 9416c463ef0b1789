// The main process takes its signals synchronously: the ending signals and
// SIGCHLD stay blocked from before the first fork on and are read from a
// signalfd, in one poll() beside <id>_ctl. No handler ever runs, so the
// clean-up is ordinary code, and a signal that arrives while the workers
// start is acted on once they are all there instead of killing the main
// process halfway.

#include "posix/deadline.h"
#include "posix/signals.h"
#include "session/session.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <sys/wait.h>

namespace {

// Passed on as they are; the front-end protocol names them.
constexpr int PROTOCOL_SIGNALS[] = { SIGINT, SIGHUP, SIGTERM };
// Every other signal whose default action ends a process (core dumps
// included); the real-time ones are added by number.
constexpr int OTHER_ENDING_SIGNALS[]
    = { SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGUSR1, SIGSEGV, SIGUSR2, SIGPIPE,
          SIGALRM, SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSYS };

bool is_protocol_signal(int sig)
{
    for (int known : PROTOCOL_SIGNALS)
        if (sig == known)
            return true;
    return false;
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

// Reads what front-ends wrote into <id>_ctl and applies it.
void serve_control(Session& session)
{
    char block[1024];
    ssize_t got;
    while ((got = ::read(session.control.get(), block, sizeof block)) > 0) {
        auto size = session.control_lines.feed({ block, static_cast<std::size_t>(got) });
        if (size)
            resize_terminal(session.master_fd, *size);
    }
}

} // namespace

void session_signals::take_over()
{
    // A starter that ignored SIGCHLD would have the kernel reap our workers
    // before we learn which one ended.
    (void)qorvel::posix::install_handler(SIGCHLD, SIG_DFL); // cannot fail for SIGCHLD

    sigset_t awaited;
    sigemptyset(&awaited);
    sigemptyset(&ignored_at_start_);
    auto consider = [&](int sig) {
        sigaddset(qorvel::posix::is_ignored(sig) ? &ignored_at_start_ : &awaited, sig);
    };
    for (int sig : PROTOCOL_SIGNALS)
        consider(sig);
    for (int sig : OTHER_ENDING_SIGNALS)
        consider(sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
        consider(sig);
    sigaddset(&awaited, SIGCHLD);

    sigset_t inherited;
    sigprocmask(SIG_BLOCK, &awaited, &inherited);
    set_child_signal_mask(inherited);
    fd_.reset(::signalfd(-1, &awaited, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!fd_)
        fail("cannot take over the signals"); // only without memory or descriptors
}

int session_signals::take()
{
    return qorvel::posix::take_signal(fd_.get());
}

int session_signals::passed_on(int sig)
{
    return is_protocol_signal(sig) ? sig : SIGTERM;
}

bool reap_children(Session& session)
{
    bool worker_ended = false;
    pid_t pid;
    while ((pid = ::waitpid(-1, nullptr, WNOHANG)) > 0)
        worker_ended |= clear_slot(session, pid);
    return worker_ended;
}

int await_event(Session& session, int ms)
{
    const auto deadline = ms < 0 ? qorvel::posix::NEVER
                                 : qorvel::posix::deadline_after(std::chrono::milliseconds(ms));
    for (;;) {
        pollfd watched[]
            = { { session.signals.fd(), POLLIN, 0 }, { session.control.get(), POLLIN, 0 } };
        int left = deadline == qorvel::posix::NEVER ? -1 : qorvel::posix::ms_until(deadline);
        int ready = ::poll(watched, 2, left);
        if (ready == 0)
            return 0;
        if (ready < 0)
            continue; // EINTR: nothing is handled in a handler here
        if (watched[1].revents & POLLIN)
            serve_control(session);
        // A signal pending before the poll makes the descriptor readable too.
        if (watched[0].revents & POLLIN)
            if (int sig = session.signals.take())
                return sig;
    }
}

int await_session_end(Session& session)
{
    for (;;) {
        int sig = await_event(session, -1);
        if (sig != SIGCHLD)
            return sig;
        if (reap_children(session))
            return SIGTERM;
    }
}
