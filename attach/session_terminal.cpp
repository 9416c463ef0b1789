// The session's terminal size, for the model: the transcript holds no sizes,
// but the terminal the application runs on knows its own. It is reached
// through the application's standard descriptors in /proc, opened only for
// the one query (holding it open would keep the terminal from hanging up).

#include "attach.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>

std::optional<qorvel::terminal_size> window_size(int fd)
{
    winsize size {};
    if (::ioctl(fd, TIOCGWINSZ, &size) == -1 || size.ws_col == 0 || size.ws_row == 0)
        return std::nullopt;
    return qorvel::terminal_size { size.ws_col, size.ws_row };
}

std::optional<qorvel::terminal_size> session_terminal_size(pid_t app_pid)
{
    for (int fd : { 0, 1, 2 }) {
        std::string path = "/proc/" + std::to_string(app_pid) + "/fd/" + std::to_string(fd);
        unique_fd terminal(::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        // window_size() fails on anything but a terminal.
        if (terminal)
            if (std::optional<qorvel::terminal_size> size = window_size(terminal.get()))
                return size;
    }
    return std::nullopt;
}
