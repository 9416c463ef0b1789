#pragma once

// Helpers the client library's files share; not installed.

#include "qorvel/client.h"

#include <string>
#include <sys/stat.h>

namespace qorvel::detail {

// path for a one-line message: control characters as '?'.
std::string shown(const std::string& path);

// Throws client_error "no session ID here (PATH does not exist)".
[[noreturn]] void fail_no_session(const session_paths& paths, const std::string& path);

// Throws client_error "PATH: is a symbolic link; session files are never followed".
[[noreturn]] void fail_symlink(const std::string& path);

// Throws client_error "<path>: <what>: <strerror(err)>".
[[noreturn]] void fail_with(const std::string& path, const std::string& what, int err);

// Opens a session FIFO for writing without blocking. Returns an empty owner
// when the session does not read it (missing: ENOENT; no reader: ENXIO).
// Throws client_error when path is a symbolic link, no FIFO, or cannot be
// opened for another reason.
posix::unique_fd open_fifo_for_writing(const std::string& path);

// Whether a file with these attributes is the user's own: a session's files
// are its user's, and one of anybody else at a session's name was put there
// by them (in a directory that others may write).
bool is_own(const struct stat& info);

// Throws client_error "PATH: belongs to another user (uid N), so not a
// session file of this user's" unless is_own(info).
void check_own(const std::string& path, const struct stat& info);

// Throws client_error "bad terminal size ..." unless the size is in_bounds().
void check_size(terminal_size size);

} // namespace qorvel::detail
