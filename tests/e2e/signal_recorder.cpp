// A stand-in application for the termination scenarios: it records the first
// termination signal that reaches it in the file "got" (in its working
// directory) and exits. "ready" appears once its handlers are in place.

#include <csignal>
#include <cstring>
#include <initializer_list>
#include <fcntl.h>
#include <unistd.h>

namespace {

extern "C" void record_and_exit(int sig)
{
    const char* name = sig == SIGINT ? "INT\n" : sig == SIGHUP ? "HUP\n" : "TERM\n";
    int got = ::open("got", O_WRONLY | O_CREAT | O_APPEND, 0600);
    (void)!::write(got, name, std::strlen(name));
    _exit(0);
}

} // namespace

int main()
{
    struct sigaction sa {};
    sa.sa_handler = record_and_exit;
    sigfillset(&sa.sa_mask); // the first signal wins
    for (int sig : { SIGINT, SIGHUP, SIGTERM })
        sigaction(sig, &sa, nullptr);
    ::close(::open("ready", O_WRONLY | O_CREAT, 0600));
    for (;;)
        ::pause();
}
