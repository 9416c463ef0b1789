// <id>_buf read for a replay: scanned for its modes from its first kept byte
// (a bounded transcript drops its beginning, which then reads as a hole),
// and read from where the model starts.

#include "attach.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t SCAN_BLOCK = 1 << 20;

} // namespace

session_transcript::session_transcript(const qorvel::session_paths& paths)
    : fd_(::open(paths.buf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC))
{
    if (!fd_)
        throw attach_error(printable(paths.buf) + ": " + std::strerror(errno));
    scan_.emplace(kept_from(0));
}

std::uint64_t session_transcript::stored_size() const
{
    struct stat info { };
    return ::fstat(fd_.get(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

std::uint64_t session_transcript::kept_from(std::uint64_t offset) const
{
    off_t data = ::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_DATA);
    if (data >= 0)
        return static_cast<std::uint64_t>(data);
    return std::max(offset, stored_size()); // ENXIO: nothing kept from there on
}

void session_transcript::read(std::uint64_t from, std::uint64_t to, std::string& into) const
{
    std::size_t start = into.size();
    into.resize(start + static_cast<std::size_t>(to - from));
    std::size_t got = 0;
    while (from + got < to) {
        ssize_t n = ::pread(fd_.get(), into.data() + start + got,
            static_cast<std::size_t>(to - from - got), static_cast<off_t>(from + got));
        if (n > 0)
            got += static_cast<std::size_t>(n);
        else if (n == 0 || errno != EINTR)
            break; // shorter than it was: the rest is not there
    }
    into.resize(start + got);
}

void session_transcript::scan_to(std::uint64_t end)
{
    std::uint64_t at = scan_->end();
    std::unique_ptr<char[]> block(new char[SCAN_BLOCK]);
    while (at < end) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(SCAN_BLOCK, end - at));
        ssize_t n = ::pread(fd_.get(), block.get(), want, static_cast<off_t>(at));
        if (n == -1 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        scan_->take(std::string_view(block.get(), static_cast<std::size_t>(n)));
        at += static_cast<std::uint64_t>(n);
    }
}

replay_plan session_transcript::plan(
    std::uint64_t end, qorvel::terminal_size model, std::size_t scrollback_lines)
{
    scan_to(end);
    transcript_reader reader
        = [this](std::uint64_t from, std::uint64_t to, std::string& into) { read(from, to, into); };
    replay_plan plan = scan_->plan(model, scrollback_lines, reader);
    // Kept when it was scanned, dropped since: start at what is left, as
    // near the plan as can be.
    plan.start = std::min(kept_from(plan.start), scan_->end());
    return plan;
}
