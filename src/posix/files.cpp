#include "posix/files.h"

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

} // namespace qorvel::posix
