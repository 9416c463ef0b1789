/*
 * Classifies files by name or descriptor, and reaches an already open file again through its
 * /proc/self/fd entry. hold_file and reopen_held follow the same pattern: the /proc entry is tried
 * first, its result stands if /proc exists, and otherwise the path is opened and the descriptor
 * dropped when names_file finds another file there.
 */
#include "posix/files.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>

namespace qorvel::posix {

bool is_fifo(int fd)
{
    struct stat info { };
    return ::fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode);
}

file_kind kind_of(const char* path)
{
    // fstatat rather than lstat: it is on the async-signal-safe list.
    struct stat info { };
    if (::fstatat(AT_FDCWD, path, &info, AT_SYMLINK_NOFOLLOW) == -1)
        return file_kind::missing;
    if (S_ISFIFO(info.st_mode))
        return file_kind::fifo;
    if (S_ISREG(info.st_mode))
        return file_kind::regular;
    if (S_ISDIR(info.st_mode))
        return file_kind::directory;
    if (S_ISLNK(info.st_mode))
        return file_kind::symlink;
    return file_kind::other;
}

namespace {

struct own_path {
    // 14 characters of prefix, at most 11 for an int and the final null make 26 bytes, so nothing
    // is cut off.
    char text[32];
    explicit own_path(int fd) { std::snprintf(text, sizeof text, "/proc/self/fd/%d", fd); }
};

// /proc is there (the open failed for another reason if it is).
bool has_proc()
{
    struct stat info { };
    return ::stat("/proc/self/fd", &info) == 0;
}

} // namespace

bool names_file(const char* path, int fd)
{
    struct stat named {
    }, opened {};
    // Inode numbers are unique only within one file system, so the device has to match too.
    return ::fstatat(AT_FDCWD, path, &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &opened) == 0
        && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

unique_fd hold_file(int fd, const char* path)
{
    unique_fd held(::open(own_path(fd).text, O_PATH | O_CLOEXEC));
    if (held || has_proc())
        return held;
    held.reset(::open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (held && !names_file(path, fd))
        held.reset();
    return held;
}

unique_fd reopen_held(int held, const char* path, int flags)
{
    unique_fd opened(::open(own_path(held).text, flags | O_CLOEXEC));
    if (opened || has_proc())
        return opened;
    opened.reset(::open(path, flags | O_NOFOLLOW | O_CLOEXEC));
    if (opened && !names_file(path, held)) {
        opened.reset();
        // Set after the reset, so that closing the descriptor cannot overwrite it.
        errno = ESTALE;
    }
    return opened;
}

} // namespace qorvel::posix
