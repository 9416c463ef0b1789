// The session's terminal size, for the model: the transcript holds no sizes,
// but the terminal the application runs on knows its own. It is reached
// through the application's standard descriptors in /proc, opened only for
// the one query (holding it open would keep the terminal from hanging up).

#include "attach.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

std::optional<qorvel::terminal_size> window_size(int fd)
{
    winsize size {};
    if (::ioctl(fd, TIOCGWINSZ, &size) == -1 || size.ws_col == 0 || size.ws_row == 0)
        return std::nullopt;
    return qorvel::terminal_size { size.ws_col, size.ws_row };
}

namespace {

// The first of the application's standard descriptors that is a terminal.
unique_fd open_session_terminal(pid_t app_pid)
{
    for (int fd : { 0, 1, 2 }) {
        std::string path = "/proc/" + std::to_string(app_pid) + "/fd/" + std::to_string(fd);
        unique_fd terminal(::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        if (terminal && ::isatty(terminal.get()))
            return terminal;
    }
    return unique_fd();
}

} // namespace

std::optional<qorvel::terminal_size> session_terminal_size(pid_t app_pid)
{
    unique_fd terminal = open_session_terminal(app_pid);
    return terminal ? window_size(terminal.get()) : std::nullopt;
}

std::string session_signal_characters(pid_t app_pid)
{
    unique_fd terminal = open_session_terminal(app_pid);
    termios settings {};
    if (!terminal || ::tcgetattr(terminal.get(), &settings) == -1 || !(settings.c_lflag & ISIG))
        return {};
    std::string characters;
    for (int index : { VINTR, VQUIT, VSUSP })
        if (settings.c_cc[index] != _POSIX_VDISABLE)
            characters += static_cast<char>(settings.c_cc[index]);
    return characters;
}
