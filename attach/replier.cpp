// Which client answers the application's queries, and how far they have
// been answered. Clients know nothing of each other but the session files,
// so both live on <id>_buf: the role as locks far past any data, the mark as
// an extended attribute (removed with the file).

#include "attach.h"

#include <cerrno>
#include <charconv>
#include <ctime>
#include <fcntl.h>
#include <sys/xattr.h>

namespace {

// Each read-write client holds a shared lock on one byte at ROLE_BASE +
// (milliseconds since boot when it claimed the role) << PID_BITS + its pid:
// the highest lock is the latest claim. Far above the presence marks.
constexpr off_t ROLE_BASE = off_t(1) << 62;
constexpr int PID_BITS = 22; // pid_max is at most 2^22

constexpr const char* MARK_NAME = "user.qorvel-attach.answered";

unique_fd open_buffer(const qorvel::session_paths& paths)
{
    return unique_fd(::open(paths.buf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

off_t claim_offset()
{
    timespec now {};
    (void)::clock_gettime(CLOCK_BOOTTIME, &now);
    off_t ms = static_cast<off_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    return ROLE_BASE + (ms << PID_BITS) + (::getpid() & ((1 << PID_BITS) - 1));
}

bool lock_byte(int fd, short type, off_t at)
{
    flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = at;
    range.l_len = 1;
    return ::fcntl(fd, F_OFD_SETLK, &range) == 0;
}

} // namespace

reply_role::reply_role(const qorvel::session_paths& paths)
    : fd_(open_buffer(paths))
{
    claim();
}

void reply_role::claim()
{
    off_t at = claim_offset();
    if (!fd_ || at <= at_ || !lock_byte(fd_.get(), F_RDLCK, at))
        return; // no lock to be had: answers() says so by the others' alone
    if (at_)
        (void)lock_byte(fd_.get(), F_UNLCK, at_);
    at_ = at;
}

bool reply_role::answers() const
{
    if (!fd_ || !at_)
        return false;
    flock later {};
    later.l_type = F_WRLCK;
    later.l_whence = SEEK_SET;
    later.l_start = at_ + 1;
    later.l_len = 0; // to the end
    return ::fcntl(fd_.get(), F_OFD_GETLK, &later) == 0 && later.l_type == F_UNLCK;
}

void reply_role::typed()
{
    if (!answers())
        claim();
}

answered_mark::answered_mark(const qorvel::session_paths& paths, pid_t app_pid)
    : fd_(open_buffer(paths))
    , app_pid_(app_pid)
{ }

std::optional<std::uint64_t> answered_mark::read() const
{
    if (!fd_)
        return std::nullopt;
    char value[64];
    ssize_t got = ::fgetxattr(fd_.get(), MARK_NAME, value, sizeof value);
    if (got == -1)
        return errno == ENODATA ? std::optional<std::uint64_t>(0) : std::nullopt;
    // "PID OFFSET": a mark left on a file another session reused is not ours.
    std::string_view text(value, static_cast<std::size_t>(got));
    long pid = 0;
    std::uint64_t offset = 0;
    auto [rest, pid_error] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (pid_error != std::errc() || rest == text.data() + text.size() || *rest != ' ')
        return 0;
    auto [end, offset_error] = std::from_chars(rest + 1, text.data() + text.size(), offset);
    if (offset_error != std::errc() || pid != app_pid_)
        return 0;
    return offset;
}

void answered_mark::write(std::uint64_t offset)
{
    std::optional<std::uint64_t> now = read();
    if (!now || *now >= offset)
        return;
    std::string value = std::to_string(app_pid_) + " " + std::to_string(offset);
    (void)::fsetxattr(fd_.get(), MARK_NAME, value.data(), value.size(), 0); // best effort
}
