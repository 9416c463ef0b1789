#include "posix/signals.h"

#include <cerrno>
#include <csignal>
#include <sys/signalfd.h>
#include <unistd.h>

namespace qorvel::posix {

handler_fn install_handler(int sig, handler_fn fn, on_interrupt calls)
{
    struct sigaction wanted {
    }, old {};
    wanted.sa_handler = fn;
    sigemptyset(&wanted.sa_mask);
    wanted.sa_flags = calls == on_interrupt::restart ? SA_RESTART : 0;
    if (::sigaction(sig, &wanted, &old) == -1)
        return SIG_ERR;
    return old.sa_handler;
}

bool is_ignored(int sig)
{
    struct sigaction current { };
    return ::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

void reset_signals()
{
    for (int sig = 1; sig < NSIG; ++sig) {
        if (is_ignored(sig))
            (void)install_handler(sig, SIG_IGN); // setting it discards one that is pending
        (void)install_handler(sig, SIG_DFL); // KILL, STOP and the reserved ones refuse: no matter
    }
    sigset_t none;
    sigemptyset(&none);
    (void)::sigprocmask(SIG_SETMASK, &none, nullptr); // cannot fail with a valid set
}

void end_by_signal(int sig)
{
    (void)install_handler(sig, SIG_DFL);
    (void)::raise(sig); // pending if blocked: the unblock below delivers it
    sigset_t just_sig;
    sigemptyset(&just_sig);
    sigaddset(&just_sig, sig);
    (void)::sigprocmask(SIG_UNBLOCK, &just_sig, nullptr);
    _exit(128 + sig); // reached only where the default action does not end the process
}

int take_signal(int signal_fd)
{
    signalfd_siginfo info {};
    ssize_t got;
    do
        got = ::read(signal_fd, &info, sizeof info);
    while (got == -1 && errno == EINTR);
    return got == static_cast<ssize_t>(sizeof info) ? static_cast<int>(info.ssi_signo) : 0;
}

} // namespace qorvel::posix
