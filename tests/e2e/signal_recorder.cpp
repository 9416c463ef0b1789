// A stand-in application for the termination scenarios: it records, one line
// each, the termination signals that have reached it by the time it handles
// the first one, in the file "got" (in its working directory), and exits.
// The kernel hands over the lowest-numbered pending signal first, so a SIGTERM
// followed at once by the terminal's SIGHUP is handled as SIGHUP: hence the
// pending ones are recorded too. "ready" appears once its handlers are in place.

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <unistd.h>

namespace {

const char* name_of(int sig)
{
    return sig == SIGINT ? "INT\n" : sig == SIGHUP ? "HUP\n" : "TERM\n";
}

extern "C" void record_and_exit(int sig)
{
    int got = ::open("got", O_WRONLY | O_CREAT | O_APPEND, 0600);
    (void)!::write(got, name_of(sig), std::strlen(name_of(sig)));
    sigset_t pending;
    sigpending(&pending);
    for (int other : { SIGINT, SIGHUP, SIGTERM })
        if (other != sig && sigismember(&pending, other) == 1)
            (void)!::write(got, name_of(other), std::strlen(name_of(other)));
    _exit(0);
}

} // namespace

int main()
{
    struct sigaction sa { };
    sa.sa_handler = record_and_exit;
    sigfillset(&sa.sa_mask); // the first signal wins
    for (int sig : { SIGINT, SIGHUP, SIGTERM })
        sigaction(sig, &sa, nullptr);
    ::close(::open("ready", O_WRONLY | O_CREAT, 0600));
    for (;;)
        ::pause();
}
