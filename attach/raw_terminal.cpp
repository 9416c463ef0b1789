#include "attach.h"

#include <cerrno>
#include <csignal>
#include <termios.h>

namespace {

constexpr int CRASH_SIGNALS[] = { SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT };

// What the crash handler needs, ready before it is armed.
termios user_settings;
volatile sig_atomic_t restore_fd = -1;

void restore_and_die(int sig)
{
    int saved_errno = errno;
    if (restore_fd >= 0)
        (void)tcsetattr(restore_fd, TCSANOW, &user_settings);
    errno = saved_errno;
    (void)raise(sig); // the handler was reset on entry: this ends the process
}

} // namespace

void restore_user_terminal() noexcept
{
    if (restore_fd >= 0)
        (void)tcsetattr(restore_fd, TCSANOW, &user_settings);
}

namespace {

void arm_crash_restore()
{
    struct sigaction sa { };
    sa.sa_handler = restore_and_die;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    for (int sig : CRASH_SIGNALS)
        (void)sigaction(sig, &sa, nullptr); // valid signals: cannot fail
}

termios raw_from(const termios& settings)
{
    termios raw = settings;
    cfmakeraw(&raw);
    raw.c_oflag = settings.c_oflag; // the session's line feeds need the user's CR handling
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    return raw;
}

} // namespace

raw_terminal::raw_terminal(int fd)
    : fd_(fd)
{
    if (tcgetattr(fd_, &user_settings) == -1)
        return; // not a terminal: bytes are passed on as they come
    is_terminal_ = true;
    restore_fd = fd_;
    arm_crash_restore();
    resume();
}

raw_terminal::~raw_terminal()
{
    suspend();
    restore_fd = -1;
}

void raw_terminal::suspend()
{
    if (is_terminal_)
        (void)tcsetattr(
            fd_, TCSANOW, &user_settings); // the terminal may be gone; nothing to do then
}

void raw_terminal::resume()
{
    if (!is_terminal_)
        return;
    termios raw = raw_from(user_settings);
    (void)tcsetattr(fd_, TCSANOW, &raw); // keys typed ahead are kept: they are for the session
}
