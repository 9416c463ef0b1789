/*
 * Turns the listed signals into something to read: while a signal_inbox lives they are blocked and
 * wait on a signalfd, from which take() fetches them.
 */
#include "posix/signals.h"
#include "attach.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/signalfd.h>

namespace {

sigset_t inbox_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : { SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT, SIGWINCH })
        sigaddset(&set, sig);
    return set;
}

} // namespace

signal_inbox::signal_inbox()
{
    sigset_t set = inbox_signals();
    // Blocked first, or a signal would still have its usual effect instead of waiting for the
    // descriptor.
    sigprocmask(SIG_BLOCK, &set, nullptr);
    fd_.reset(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!fd_) {
        // The destructor does not run when the constructor throws, so the mask is undone here.
        sigprocmask(SIG_UNBLOCK, &set, nullptr);
        throw attach_error(std::string("cannot watch signals: ") + std::strerror(errno));
    }
}

signal_inbox::~signal_inbox()
{
    sigset_t set = inbox_signals();
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

int signal_inbox::take()
{
    return qorvel::posix::take_signal(fd_.get());
}
