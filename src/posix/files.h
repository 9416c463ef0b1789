#pragma once

// What kind of file a name or a descriptor is, without following links, and
// handles on a file that outlast whatever its name comes to hold.

#include "posix/unique_fd.h"

namespace qorvel::posix {

// True when fd is open on a FIFO. Async-signal-safe.
bool is_fifo(int fd);

enum class file_kind { missing, fifo, regular, directory, symlink, other };

// The kind of file at path itself (a symbolic link is reported as such).
// missing also stands for a path that cannot be looked up. Async-signal-safe.
file_kind kind_of(const char* path);

// Whether path itself (a link is not followed) names the file open as fd:
// the same device and inode.
bool names_file(const char* path, int fd);

// A handle on the file open as fd that neither reads nor writes it (O_PATH,
// close-on-exec), so a FIFO counts no reader or writer more, and the file
// cannot go (nor its inode number pass to another file) while it is held.
// Taken through /proc/self/fd; where that is missing by path, and then only
// if path still names the file. Empty when neither works.
unique_fd hold_file(int fd, const char* path);

// Opens the file that held (an O_PATH descriptor) holds again, with flags
// and close-on-exec, whatever name it has now: through /proc/self/fd; where
// that is missing by path, and then only if path names that file (else
// empty, errno ESTALE). A FIFO's open waits for its other end as any open
// does.
unique_fd reopen_held(int held, const char* path, int flags);

} // namespace qorvel::posix
