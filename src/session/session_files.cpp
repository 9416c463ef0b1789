#include "session/session.h"

#include "bridge/bridge.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The path as it can stand in a one-line message: control characters (an id
// may hold a line feed) are shown as '?'.
std::string printable(const std::string& path)
{
    std::string shown = path;
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return shown;
}

[[noreturn]] void fail_on(const std::string& path, const char* what)
{
    fail((printable(path) + ": " + what).c_str());
}

enum class file_kind { fifo, regular };

void check_name(const std::string& path, file_kind wanted)
{
    struct stat info { };
    if (::lstat(path.c_str(), &info) == -1) {
        if (errno == ENOENT)
            return; // free; a missing directory shows when the file is made
        fail_on(path, std::strerror(errno));
    }
    if (S_ISLNK(info.st_mode))
        fail_on(path, "is a symbolic link; session files are never followed");
    if (wanted == file_kind::fifo && !S_ISFIFO(info.st_mode))
        fail_on(path, "exists and is not a FIFO");
    if (wanted == file_kind::regular && !S_ISREG(info.st_mode))
        fail_on(path, "exists and is not a regular file");
}

bool is_fifo(const std::string& path)
{
    struct stat info { };
    return ::lstat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
}

// A handle on the FIFO at path that survives its unlink without counting as a
// reader or a writer; nothing if the name holds anything else by now.
unique_fd hold_fifo(const std::string& path)
{
    if (!is_fifo(path))
        return unique_fd();
    return unique_fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
}

// Opens and at once closes the held FIFO in mode: every process blocked
// opening the other end returns, and then meets end-of-file (a reader) or a
// broken pipe (a writer), since nobody is left on this end.
void release_openers(const unique_fd& held, int mode)
{
    if (!held)
        return;
    std::string reopen = "/proc/self/fd/" + std::to_string(held.get());
    unique_fd end(::open(reopen.c_str(), mode | O_NONBLOCK | O_CLOEXEC)); // ENXIO: nobody waits
}

} // namespace

void check_session_names(const Session& session)
{
    check_name(session.pid_name, file_kind::regular);
    check_name(session.buf_name, file_kind::regular);
    check_name(session.out_name, file_kind::fifo);
    check_name(session.in_name, file_kind::fifo);
}

void write_pid_file(const Session& session)
{
    const std::string& path = session.pid_name;
    unique_fd file(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file)
        fail_on(path, (std::string("cannot create the pid file: ") + std::strerror(errno)).c_str());
    std::string line = std::to_string(session.terminal_pid) + "\n";
    if (!write_all(file.get(), line.data(), line.size()) || ::close(file.release()) == -1)
        fail_on(path, (std::string("cannot write the pid file: ") + std::strerror(errno)).c_str());
}

void make_fifo(const std::string& path)
{
    if (::mkfifo(path.c_str(), 0600) == 0 || (errno == EEXIST && is_fifo(path)))
        return;
    fail_on(path, (std::string("cannot create the FIFO: ") + std::strerror(errno)).c_str());
}

void remove_session_files(const Session& session, int count)
{
    // Made in the order pid, buf, out, in.
    const bool made_buf = count >= 2, made_out = count >= 3, made_in = count >= 4;

    // Unlink first, release second: once the names are gone no new front-end
    // can start to wait, and the ones already waiting are woken.
    unique_fd out_held = made_out ? hold_fifo(session.out_name) : unique_fd();
    unique_fd in_held = made_in ? hold_fifo(session.in_name) : unique_fd();

    // Results ignored: a file that is already gone is no error.
    if (made_buf)
        (void)::unlink(session.buf_name.c_str());
    if (made_in)
        (void)::unlink(session.in_name.c_str());
    if (made_out)
        (void)::unlink(session.out_name.c_str());
    if (count >= 1)
        (void)::unlink(session.pid_name.c_str());

    release_openers(out_held, O_WRONLY);
    release_openers(in_held, O_RDONLY);
}
