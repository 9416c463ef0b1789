/*
 * Judges a session's state from its files alone, keeping nothing between calls. A lock held on the
 * pid file means the session lives; the number inside names its application, which may exit while
 * the lock is still held. A complete pid line together with an input FIFO that has a reader means
 * it is ready. Every answer is a snapshot that can be outdated at once.
 */
#include "internal.h"
#include "posix/files.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace qorvel {

namespace {

constexpr auto READY_STEP = milliseconds(10);

posix::unique_fd open_pid_file(const session_paths& paths)
{
    // Non-blocking: a FIFO planted at the name must not hang the caller.
    posix::unique_fd file(
        ::open(paths.pid.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // Another user's file at the name is no session's, whatever it holds.
    struct stat info { };
    // The checks are made on the open descriptor, so they hold for the very file that is read
    // later, even if the name changes meanwhile.
    if (file
        && (::fstat(file.get(), &info) == -1 || !S_ISREG(info.st_mode) || !detail::is_own(info)))
        file.reset();
    return file;
}

// Whether pid has exited: gone, or a zombie its parent has not reaped yet.
bool has_exited(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    posix::unique_fd stat(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // Only a missing /proc entry proves the exit; any other failure to open counts as still
    // running.
    if (!stat)
        return errno == ENOENT;
    char text[512] = {};
    ssize_t got = ::read(stat.get(), text, sizeof text - 1);
    // "pid (comm) S ...": the state follows the last ')', since comm may hold one.
    const char* close = got > 0 ? std::strrchr(text, ')') : nullptr;
    // For "42 (a) b) Z 1" the last ')' is followed by " Z", so the process is a zombie. A failed
    // read leaves close null and counts as not exited.
    return close != nullptr && close[1] == ' ' && close[2] == 'Z';
}

} // namespace

bool session_ending(const session_paths& paths)
{
    // The lock is tested first: without it the pid is a leftover and may belong to an unrelated
    // process by now.
    if (!session_alive(paths))
        return false;
    std::optional<pid_t> pid = read_session_pid(paths);
    return pid && has_exited(*pid);
}

bool session_alive(const session_paths& paths)
{
    posix::unique_fd file = open_pid_file(paths);
    if (!file)
        return false;
    struct flock query { };
    // Asking for a write lock conflicts with read and write locks alike. The kernel changes l_type
    // to F_UNLCK when nothing stands in the way. The zeroed l_pid is required for the F_OFD_
    // commands.
    query.l_type = F_WRLCK;
    query.l_whence = SEEK_SET; // start 0, length 0: the whole file
    if (::fcntl(file.get(), F_OFD_GETLK, &query) == -1)
        return false;
    return query.l_type != F_UNLCK;
}

std::optional<pid_t> read_session_pid(const session_paths& paths)
{
    posix::unique_fd file = open_pid_file(paths);
    if (!file)
        return std::nullopt;
    char text[32] = {};
    ssize_t got = ::read(file.get(), text, sizeof text - 1);
    // The newline marks a complete write: "123" without it could be the beginning of "12345".
    if (got <= 0 || text[got - 1] != '\n')
        return std::nullopt; // not written yet, or not a pid file
    char* end = nullptr;
    long pid = std::strtol(text, &end, 10);
    // The upper bound also catches overflow, where strtol() returns LONG_MAX. Zero and negative
    // numbers must not pass, since kill() would take them for process groups.
    if (end == text || *end != '\n' || pid <= 0 || pid > 0x3fffffff)
        return std::nullopt;
    return static_cast<pid_t>(pid);
}

bool session_ready(const session_paths& paths)
{
    if (!read_session_pid(paths))
        return false;
    // A non-blocking open for writing fails with ENXIO while a FIFO has no reader, so success
    // shows that somebody reads it.
    posix::unique_fd in(::open(paths.in.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat info { };
    return in && ::fstat(in.get(), &info) == 0 && S_ISFIFO(info.st_mode) && detail::is_own(info);
}

bool wait_until_ready(const session_paths& paths, milliseconds limit)
{
    auto deadline = steady::now() + limit;
    for (;;) {
        if (session_ready(paths))
            return true;
        // Tested after the readiness check, so even a zero limit looks once.
        if (steady::now() >= deadline)
            return false;
        std::this_thread::sleep_for(READY_STEP);
    }
}

void check_session_files(const session_paths& paths)
{
    for (const std::string* path : { &paths.out, &paths.in }) {
        struct stat info { };
        switch (posix::kind_of(path->c_str())) {
        case posix::file_kind::fifo:
            // A file that vanished since kind_of() looked is passed over here without an error.
            if (::lstat(path->c_str(), &info) == 0)
                detail::check_own(*path, info);
            break;
        case posix::file_kind::missing:
            // Neither this helper nor fail_symlink() returns, so these cases need no break.
            detail::fail_no_session(paths, *path);
        case posix::file_kind::symlink:
            detail::fail_symlink(*path);
        default:
            throw client_error(detail::shown(*path) + ": is not a FIFO, so not a session file");
        }
    }
}

} // namespace qorvel
