/*
 * Holds the error wording, ownership test and FIFO opening that the library shares, and decides
 * where a session's files lie. A name with a '/' is used as a path as it stands; a bare one goes
 * into the user's session directory, which is made and checked on the way. Failures are thrown as
 * client_error, except that a FIFO which is missing or has no reader yields an empty descriptor.
 */
#include "internal.h"
#include "posix/text.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qorvel {

namespace detail {

std::string shown(const std::string& path)
{
    return posix::printable(path);
}

void fail_with(const std::string& path, const std::string& what, int err)
{
    throw client_error(shown(path) + ": " + what + ": " + std::strerror(err));
}

void fail_no_session(const session_paths& paths, const std::string& path)
{
    throw client_error(
        "no session " + shown(paths.id) + " here (" + shown(path) + " does not exist)");
}

void fail_symlink(const std::string& path)
{
    throw client_error(shown(path) + ": is a symbolic link; session files are never followed");
}

bool is_own(const struct stat& info)
{
    // The effective uid is compared because it is the one that new files normally get as their
    // owner.
    return info.st_uid == ::geteuid();
}

void check_own(const std::string& path, const struct stat& info)
{
    if (!is_own(info))
        throw client_error(shown(path) + ": belongs to another user (uid "
            + std::to_string(info.st_uid) + "), so not a session file of this user's");
}

posix::unique_fd open_fifo_for_writing(const std::string& path)
{
    posix::unique_fd fifo(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!fifo) {
        // Both mean that no session is reading, an ordinary outcome that callers test for.
        if (errno == ENOENT || errno == ENXIO)
            return fifo;
        if (errno == ELOOP)
            fail_symlink(path);
        fail_with(path, "cannot open", errno);
    }
    struct stat info { };
    // The open also succeeds on a regular file, so the type is checked before a single byte can be
    // written to it.
    if (::fstat(fifo.get(), &info) == -1 || !S_ISFIFO(info.st_mode))
        throw client_error(shown(path) + ": is not a FIFO, so not a session file");
    check_own(path, info); // what is typed must not reach another user
    return fifo;
}

} // namespace detail

std::string user_session_dir_path()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // An unset, empty or relative value is ignored. "/run/user/1000" gives
    // "/run/user/1000/qorvel"; otherwise uid 1000 gets "/tmp/qorvel-1000".
    if (runtime != nullptr && runtime[0] == '/')
        return std::string(runtime) + "/qorvel";
    return "/tmp/qorvel-" + std::to_string(::getuid());
}

std::string ensure_user_session_dir()
{
    std::string dir = user_session_dir_path();
    // Only the last component is made, so the parent must exist. EEXIST is no failure yet:
    // whatever has the name is examined below.
    if (::mkdir(dir.c_str(), 0700) == -1 && errno != EEXIST)
        detail::fail_with(dir, "cannot make the session directory", errno);
    struct stat info { };
    // lstat(), because stat() would follow a symbolic link and report the directory behind it as
    // if it stood here.
    if (::lstat(dir.c_str(), &info) == -1)
        detail::fail_with(dir, "cannot look at the session directory", errno);
    if (S_ISLNK(info.st_mode))
        throw client_error(detail::shown(dir) + ": is a symbolic link, not a session directory");
    if (!S_ISDIR(info.st_mode))
        throw client_error(detail::shown(dir) + ": is not a directory");
    // This must come before the mode is touched, as the steps below rely on the directory being
    // the user's own.
    if (info.st_uid != ::geteuid())
        throw client_error(detail::shown(dir) + ": belongs to another user");
    // Others must not make or replace names in it (the session files are
    // private anyway); it is ours, so it can be closed.
    if ((info.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) == -1)
        detail::fail_with(dir, "cannot make the session directory private", errno);
    return dir;
}

session_paths locate_session(const std::string& name)
{
    // "./build" stays as it is and touches no directory, while "build" lands in the session
    // directory.
    if (name.find('/') != std::string::npos)
        return session_paths(name);
    // An empty name would otherwise yield paths made of the directory and bare suffixes.
    if (name.empty())
        throw client_error("the session id is empty");
    // Merely locating a session by a bare name can create the directory, and throws when it is
    // unfit.
    return session_paths(ensure_user_session_dir() + "/" + name);
}

} // namespace qorvel
