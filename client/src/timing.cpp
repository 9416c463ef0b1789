// Reading <id>_time: when each block of the transcript came in. The delays
// are summed as whole microseconds, the format's unit, so that the times do
// not drift however long the file.

#include "internal.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qorvel {

namespace {

// "SECONDS" with up to six decimals, as whole microseconds.
std::optional<std::int64_t> parse_microseconds(std::string_view text)
{
    std::size_t dot = text.find('.');
    std::string_view whole = text.substr(0, dot);
    std::string_view fraction = dot == std::string_view::npos ? "" : text.substr(dot + 1);
    // Twelve whole digits and six decimals make at most 999999999999999999, which fits a signed
    // 64-bit number, so the loops below need no overflow check. "5." passes as five seconds, ".5"
    // does not.
    if (whole.empty() || whole.size() > 12 || fraction.size() > 6)
        return std::nullopt;
    std::int64_t us = 0;
    for (char c : whole) {
        if (c < '0' || c > '9')
            return std::nullopt;
        us = us * 10 + (c - '0');
    }
    // Missing decimals count as zeros: "2.5" gives 2, then 25, then five zeros, 2500000.
    for (std::size_t i = 0; i < 6; ++i) {
        char c = i < fraction.size() ? fraction[i] : '0';
        if (c < '0' || c > '9')
            return std::nullopt;
        us = us * 10 + (c - '0');
    }
    return us;
}

std::optional<std::uint64_t> parse_length(std::string_view text)
{
    // Nineteen digits stay below 2^64, so the multiplication cannot wrap.
    if (text.empty() || text.size() > 19)
        return std::nullopt;
    std::uint64_t length = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        length = length * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return length;
}

} // namespace

std::vector<timing_entry> parse_timing(std::string_view text, const std::string& name)
{
    std::vector<timing_entry> entries;
    std::int64_t elapsed_us = 0;
    std::uint64_t offset = 0;
    std::size_t number = 0;
    // A last line without its newline is still being written: left out.
    for (std::size_t end; (end = text.find('\n')) != std::string_view::npos;
         text.remove_prefix(end + 1)) {
        std::string_view line = text.substr(0, end);
        ++number;
        std::size_t space = line.find(' ');
        std::optional<std::int64_t> delay_us = space == std::string_view::npos
            ? std::nullopt
            : parse_microseconds(line.substr(0, space));
        // Only a parsed delay proves that a space was found, so space + 1 is never worked out from
        // npos.
        std::optional<std::uint64_t> length
            = delay_us ? parse_length(line.substr(space + 1)) : std::nullopt;
        if (!length)
            throw client_error(detail::shown(name) + ": line " + std::to_string(number)
                + " is not 'SECONDS LENGTH'");
        elapsed_us += *delay_us;
        // The time already holds this line's delay, while the offset does not yet count its
        // length, so it points at the block's first byte. After "0.100000 5", the line "0.000001
        // 3" gives time 0.100001 and offset 5.
        entries.push_back({ static_cast<double>(elapsed_us) / 1e6,
            static_cast<double>(*delay_us) / 1e6, offset, *length });
        offset += *length;
    }
    return entries;
}

std::vector<timing_entry> read_timing(const std::string& path)
{
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, which the
    // S_ISREG check then refuses. O_NOFOLLOW makes a symbolic link as the last component fail with
    // ELOOP.
    posix::unique_fd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) {
        if (errno == ENOENT)
            throw client_error(detail::shown(path)
                + ": no timing file (was the session started with " + TIMING_VARIABLE + "=1?)");
        if (errno == ELOOP)
            detail::fail_symlink(path);
        detail::fail_with(path, "cannot open", errno);
    }
    struct stat info { };
    // Asked of the descriptor and not of the path, so the file checked is the file read.
    if (::fstat(file.get(), &info) == -1 || !S_ISREG(info.st_mode))
        throw client_error(detail::shown(path) + ": is not a regular file, so no timing file");
    detail::check_own(path, info);
    std::string text;
    char block[65536];
    ssize_t got;
    // A read interrupted by a signal is tried again; got is then -1 and must not reach append() as
    // a size.
    while ((got = ::read(file.get(), block, sizeof block)) > 0 || (got == -1 && errno == EINTR))
        if (got > 0)
            text.append(block, static_cast<std::size_t>(got));
    if (got == -1)
        detail::fail_with(path, "cannot read", errno);
    return parse_timing(text, path);
}

} // namespace qorvel
