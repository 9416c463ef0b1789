#include "internal.h"
#include "posix/io.h"
#include "posix/text.h"

namespace qorvel {

namespace {

// One decimal number 1..LIMIT filling text; nothing else.
std::optional<int> parse_dimension(std::string_view text)
{
    auto value = posix::parse_bounded(text, 1, terminal_size::LIMIT);
    if (!value)
        return std::nullopt;
    return static_cast<int>(*value);
}

} // namespace

std::optional<terminal_size> parse_size(std::string_view text)
{
    std::size_t x = text.find('x');
    if (x == std::string_view::npos)
        return std::nullopt;
    std::optional<int> columns = parse_dimension(text.substr(0, x));
    std::optional<int> rows = parse_dimension(text.substr(x + 1));
    if (!columns || !rows)
        return std::nullopt;
    return terminal_size { *columns, *rows };
}

std::string format_size(terminal_size size)
{
    return std::to_string(size.columns) + "x" + std::to_string(size.rows);
}

void detail::check_size(terminal_size size)
{
    bool in_range = size.columns >= 1 && size.columns <= terminal_size::LIMIT && size.rows >= 1
        && size.rows <= terminal_size::LIMIT;
    if (!in_range)
        throw client_error("bad terminal size " + format_size(size) + ": columns and rows are 1.."
            + std::to_string(terminal_size::LIMIT));
}

bool send_size(const session_paths& paths, terminal_size size)
{
    detail::check_size(size);
    posix::unique_fd ctl = detail::open_fifo_for_writing(paths.ctl);
    if (!ctl)
        return false;
    // Shorter than PIPE_BUF: the line goes in whole or not at all.
    std::string line = "size " + format_size(size) + "\n";
    return posix::write_without_sigpipe(ctl.get(), line.data(), line.size())
        == static_cast<ssize_t>(line.size());
}

} // namespace qorvel
