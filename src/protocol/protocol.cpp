#include "qorvel/protocol.h"
#include "posix/text.h"

namespace qorvel {

namespace {

std::string file_name(const std::string& id, session_file file)
{
    std::string name = id;
    name += suffix_of(file);
    return name;
}

} // namespace

session_paths::session_paths(std::string session_id, unchecked)
    : id(std::move(session_id))
    , pid(file_name(id, session_file::pid))
    , buf(file_name(id, session_file::buf))
    , out(file_name(id, session_file::out))
    , in(file_name(id, session_file::in))
    , ctl(file_name(id, session_file::ctl))
{
    std::size_t slash = id.rfind('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : id.substr(0, slash);
    name = slash == std::string::npos ? id : id.substr(slash + 1);
}

session_paths::session_paths(std::string session_id)
    : session_paths(std::move(session_id), unchecked {})
{
    if (id.empty())
        throw client_error("the session id is empty");
    if (id.back() == '/')
        throw client_error(
            "session id " + posix::printable(id) + " ends in '/', so it names no file");
}

session_paths session_paths::verbatim(std::string session_id)
{
    return session_paths(std::move(session_id), unchecked {});
}

const std::string& session_paths::of(session_file file) const
{
    switch (file) {
    case session_file::pid:
        return pid;
    case session_file::buf:
        return buf;
    case session_file::out:
        return out;
    case session_file::ctl:
        return ctl;
    case session_file::in:
        break;
    }
    return in;
}

namespace {

std::optional<int> parse_side(std::string_view digits)
{
    auto value = posix::parse_bounded(digits, SIZE_SIDE_MIN, SIZE_SIDE_MAX);
    if (!value)
        return std::nullopt;
    return static_cast<int>(*value);
}

} // namespace

std::optional<terminal_size> parse_size(std::string_view text)
{
    std::size_t x = text.find(SIZE_SEPARATOR);
    if (x == std::string_view::npos)
        return std::nullopt;
    std::optional<int> columns = parse_side(text.substr(0, x));
    std::optional<int> rows = parse_side(text.substr(x + 1));
    if (!columns || !rows)
        return std::nullopt;
    return terminal_size { *columns, *rows };
}

std::string format_size(terminal_size size)
{
    return std::to_string(size.columns) + SIZE_SEPARATOR + std::to_string(size.rows);
}

std::string size_line(terminal_size size)
{
    return std::string(SIZE_COMMAND) + format_size(size) + "\n";
}

std::optional<terminal_size> parse_size_line(std::string_view line)
{
    if (line.substr(0, SIZE_COMMAND.size()) != SIZE_COMMAND)
        return std::nullopt;
    return parse_size(line.substr(SIZE_COMMAND.size()));
}

std::optional<int> parse_idle_limit(std::string_view text)
{
    auto seconds = posix::parse_bounded(text, IDLE_LIMIT_MIN_SECONDS, IDLE_LIMIT_MAX_SECONDS);
    if (!seconds)
        return std::nullopt;
    return static_cast<int>(*seconds);
}

} // namespace qorvel
