#include "bridge/bridge.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

sigset_t child_signal_mask;
bool child_signal_mask_set = false;

void (*failure_cleanup)() = nullptr;
pid_t failure_cleanup_owner = 0;

} // namespace

int pause_ms(int ms)
{
    timespec step {};
    step.tv_sec = ms / 1000;
    step.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    (void)nanosleep(&step, nullptr); // an interrupted pause still counts in full
    return ms;
}

int await_readable(int fd, int ms)
{
    pollfd watched { fd, POLLIN, 0 };
    int ready;
    do
        ready = ::poll(&watched, 1, ms);
    while (ready == -1 && errno == EINTR);
    if (ready == 1 && (watched.revents & POLLNVAL)) {
        errno = EBADF;
        return -1;
    }
    return ready;
}

void set_failure_cleanup(void (*cleanup)())
{
    failure_cleanup = cleanup;
    failure_cleanup_owner = ::getpid();
}

void fail(const char* msg)
{
    if (failure_cleanup != nullptr && failure_cleanup_owner == ::getpid()) {
        auto cleanup = failure_cleanup;
        failure_cleanup = nullptr; // a failure inside the clean-up must not loop
        cleanup();
    }
    static const char prefix[] = "failed - ";
    iovec line[3] = {
        { const_cast<char*>(prefix), sizeof prefix - 1 },
        { const_cast<char*>(msg), std::strlen(msg) },
        { const_cast<char*>("\n"), 1 },
    };
    (void)writev(STDERR_FILENO, line, 3); // nowhere left to report a failure to
    _exit(1);
}

bool write_all(int fd, const void* data, std::size_t len)
{
    auto* next = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t written = ::write(fd, next, len);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        next += written;
        len -= static_cast<std::size_t>(written);
    }
    return true;
}

ssize_t read_retrying(int fd, void* data, std::size_t len)
{
    ssize_t got;
    do
        got = ::read(fd, data, len);
    while (got < 0 && errno == EINTR);
    return got;
}

void set_child_signal_mask(const sigset_t& mask)
{
    child_signal_mask = mask;
    child_signal_mask_set = true;
}

pid_t fork_child()
{
    pid_t pid = ::fork();
    if (pid == 0 && child_signal_mask_set)
        sigprocmask(SIG_SETMASK, &child_signal_mask, nullptr);
    return pid;
}

pid_t fork_worker(const char* name)
{
    pid_t parent = ::getpid();
    pid_t pid = fork_child();
    if (pid != 0)
        return pid;
    (void)prctl(PR_SET_NAME, name, 0, 0, 0); // cosmetic
    // The death signal only covers a parent that dies from now on; one that
    // died between the fork and here has already left us with another parent.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) == -1 || ::getppid() != parent)
        _exit(1);
    return 0;
}
