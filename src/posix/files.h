#pragma once

// What kind of file a name or a descriptor is, without following links.

namespace qorvel::posix {

// True when fd is open on a FIFO. Async-signal-safe.
bool is_fifo(int fd);

enum class file_kind { missing, fifo, regular, directory, symlink, other };

// The kind of file at path itself (a symbolic link is reported as such).
// missing also stands for a path that cannot be looked up. Async-signal-safe.
file_kind kind_of(const char* path);

} // namespace qorvel::posix
