/*
 * Derives a session's file paths from its id, checks its two FIFOs before use, and reads and
 * probes process ids. The checks throw attach_error with a text for the user, while an unusable
 * pid file only gives nullopt.
 */
#include "attach.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

enum class fifo_state { fifo, missing, link, other };

fifo_state inspect(const std::string& path)
{
    struct stat info { };
    // lstat() looks at the link itself; stat() would report its target and hide it.
    if (::lstat(path.c_str(), &info) == -1)
        return fifo_state::missing;
    if (S_ISLNK(info.st_mode))
        return fifo_state::link;
    return S_ISFIFO(info.st_mode) ? fifo_state::fifo : fifo_state::other;
}

} // namespace

session_files::session_files(const std::string& session_id)
    : id(session_id)
    , pid(session_id + "_pid")
    , buf(session_id + "_buf")
    , out(session_id + "_out")
    , in(session_id + "_in")
{
    std::size_t slash = session_id.rfind('/');
    // "s" gives ".", "/s" gives "/", and "/tmp/s" gives "/tmp".
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : session_id.substr(0, slash);
}

std::string printable(std::string_view text)
{
    std::string shown(text);
    // Control bytes in an id would otherwise act on the terminal that shows the message. The cast
    // keeps bytes from 0x80 up, such as UTF-8, from comparing as negative.
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return shown;
}

void check_session_fifos(const session_files& files)
{
    for (const std::string* path : { &files.out, &files.in }) {
        switch (inspect(*path)) {
        case fifo_state::fifo:
            break;
        case fifo_state::missing:
            throw attach_error("no session " + printable(files.id) + " here (" + printable(*path)
                + " does not exist)");
        case fifo_state::link:
            throw attach_error(printable(*path)
                + " is a symbolic link; session files are never "
                  "followed");
        case fifo_state::other:
            throw attach_error(printable(*path) + " is not a FIFO, so not a session file");
        }
    }
}

std::optional<pid_t> read_application_pid(const std::string& pid_path)
{
    // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO.
    unique_fd file(::open(pid_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file)
        return std::nullopt;
    char text[32] = {};
    // One byte less than the zeroed array, so strtol() finds a terminator.
    ssize_t got = ::read(file.get(), text, sizeof text - 1);
    if (got <= 0 || text[got - 1] != '\n')
        return std::nullopt; // not written yet, or not a pid file
    char* end = nullptr;
    long pid = std::strtol(text, &end, 10);
    // "1234\n" gives 1234, "12x\n" nothing. Zero and negative values must not pass, since kill()
    // takes them for process groups.
    if (end == text || *end != '\n' || pid <= 0 || pid > 0x3fffffff)
        return std::nullopt;
    return static_cast<pid_t>(pid);
}

bool process_exists(pid_t pid)
{
    // Signal 0 is not delivered, only checked; EPERM means the process is there but belongs to
    // someone else.
    return ::kill(pid, 0) == 0 || errno == EPERM;
}
