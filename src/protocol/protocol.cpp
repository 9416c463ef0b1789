/*
 * Builds session file names from ids, converts settings and terminal sizes between text and
 * values, and reads transcripts whose front may have been dropped. The parsers return nullopt for
 * text they refuse, so 0 and false stay valid results. Sizes have one grammar: parse_size_line()
 * strips the command and leaves the rest to parse_size(). Nothing is kept between calls;
 * read_transcript() carries its position in the caller's offset.
 */
#include "qorvel/protocol.h"
#include "posix/text.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace qorvel {

namespace {

std::string file_name(const std::string& id, session_file file)
{
    std::string name = id;
    name += suffix_of(file);
    return name;
}

} // namespace

// The names are built from id because session_id has been moved from, so the class must declare id
// before them.
session_paths::session_paths(std::string session_id, unchecked)
    : id(std::move(session_id))
    , pid(file_name(id, session_file::pid))
    , buf(file_name(id, session_file::buf))
    , time(file_name(id, session_file::time))
    , out(file_name(id, session_file::out))
    , in(file_name(id, session_file::in))
    , ctl(file_name(id, session_file::ctl))
{
    std::size_t slash = id.rfind('/');
    // A slash at position 0 needs its own case: the substring before it is empty, but the
    // directory of "/demo" is "/".
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : id.substr(0, slash);
    name = slash == std::string::npos ? id : id.substr(slash + 1);
}

session_paths::session_paths(std::string session_id)
    : session_paths(std::move(session_id), unchecked {})
{
    // The checks read id because the delegated constructor has already taken session_id. back()
    // needs the empty case ruled out first.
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
    case session_file::time:
        return time;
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
    // Splitting at the first separator leaves "24x1" as the rows of "80x24x1", which is refused.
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

std::optional<std::uint64_t> parse_buf_limit(std::string_view text)
{
    std::uint64_t unit = 1;
    if (!text.empty())
        for (size_unit known : BUF_LIMIT_UNITS)
            if (text.back() == known.suffix) {
                // Only one suffix is removed, so "1GM" becomes "1G" and fails the digit check
                // below.
                unit = known.bytes;
                text.remove_suffix(1);
                break;
            }
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > BUF_LIMIT_MAX)
            return std::nullopt; // also keeps the sum and the product from overflowing
    }
    value *= unit;
    // Zero is exempt from the minimum: it stands for no limit, with or without a suffix, as in
    // "0M".
    if (value != 0 && (value < BUF_LIMIT_MIN || value > BUF_LIMIT_MAX))
        return std::nullopt;
    return value;
}

std::optional<bool> parse_timing_setting(std::string_view text)
{
    if (text == TIMING_VALUES[0])
        return false;
    if (text == TIMING_VALUES[1])
        return true;
    return std::nullopt;
}

namespace {

// Where the data at or after offset begins: offset itself when the byte
// there is data, the end of the hole it lies in otherwise. ENXIO says there
// is no data from offset to the end of the file; a file system without the
// query has no holes.
std::uint64_t first_data_from(int fd, std::uint64_t offset, std::uint64_t end_of_read)
{
    // SEEK_DATA moves the descriptor's own position, which pread() neither uses nor changes.
    off_t data = ::lseek(fd, static_cast<off_t>(offset), SEEK_DATA);
    if (data >= 0)
        return static_cast<std::uint64_t>(data);
    return errno == ENXIO ? end_of_read : offset;
}

} // namespace

transcript_read read_transcript(int fd, std::uint64_t& offset, char* into, std::size_t len)
{
    transcript_read result;
    for (;;) {
        ssize_t got = ::pread(fd, into, len, static_cast<off_t>(offset));
        if (got == -1 && errno == EINTR)
            continue;
        if (got <= 0)
            return result;
        const std::uint64_t end = offset + static_cast<std::uint64_t>(got);
        // The query must come after the read. A front dropped between the two then shows up as a
        // hole, while a query made first could let zeros from a later hole pass as data. Only a
        // hole at offset is looked for, so dropped bytes must form a prefix of the file.
        const std::uint64_t data = first_data_from(fd, offset, end);
        if (data <= offset) {
            result.kept = static_cast<std::size_t>(got);
            offset = end;
            return result;
        }
        // A hole's end lies above offset and so is never 0, which lets 0 mean that nothing was
        // skipped yet. Later passes move only the end.
        if (result.skipped_to == 0)
            result.skipped_from = offset;
        result.skipped_to = data;
        if (data < end) {
            result.kept = static_cast<std::size_t>(end - data);
            // The ranges can overlap: with 30 of 100 bytes dropped, 70 bytes move down by 30.
            std::memmove(into, into + (data - offset), result.kept);
            offset = end;
            return result;
        }
        offset = data; // all of it was dropped: read again from the first kept byte
    }
}

} // namespace qorvel
