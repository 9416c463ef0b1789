#include "internal.h"
#include "posix/io.h"

namespace qorvel {

void detail::check_size(terminal_size size)
{
    if (!in_bounds(size))
        throw client_error("bad terminal size " + format_size(size) + ": columns and rows are "
            + std::to_string(SIZE_SIDE_MIN) + ".." + std::to_string(SIZE_SIDE_MAX));
}

bool send_size(const session_paths& paths, terminal_size size)
{
    detail::check_size(size);
    posix::unique_fd ctl = detail::open_fifo_for_writing(paths.ctl);
    if (!ctl)
        return false;
    // Shorter than PIPE_BUF: the line goes in whole or not at all.
    std::string line = size_line(size);
    return posix::write_without_sigpipe(ctl.get(), line.data(), line.size())
        == static_cast<ssize_t>(line.size());
}

} // namespace qorvel
