// The temporary names under which a start makes files before it renames
// them into place: ".qorvel-<pid>-<random>" beside the session's files. The
// random part keeps another user from taking the names beforehand in a
// shared directory; the pid lets a later start tell the leftovers of a start
// killed halfway.

#include "posix/text.h"
#include "session/session.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::string_view TEMPORARY_PREFIX = ".qorvel-";

// 64 bits nobody can guess (another user who could would make the names
// taken in a shared directory beforehand).
std::string random_hex()
{
    std::uint64_t bits = 0;
    if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
        // No entropy yet, early after boot: the clock is still hard to guess
        // to the nanosecond.
        timespec now {};
        (void)clock_gettime(CLOCK_MONOTONIC, &now);
        bits = static_cast<std::uint64_t>(now.tv_nsec) * 0x9e3779b97f4a7c15ULL
            ^ static_cast<std::uint64_t>(now.tv_sec);
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
    return text;
}

// The pid in a temporary name of a start, "<pid>-..." after the prefix; 0
// for any other name.
pid_t pid_in_temporary_name(std::string_view name)
{
    if (name.substr(0, TEMPORARY_PREFIX.size()) != TEMPORARY_PREFIX)
        return 0;
    name.remove_prefix(TEMPORARY_PREFIX.size());
    std::size_t dash = name.find('-');
    if (dash == std::string_view::npos)
        return 0;
    auto pid = qorvel::posix::parse_bounded(name.substr(0, dash), 1, 0x3fffffff);
    return pid ? static_cast<pid_t>(*pid) : 0;
}

} // namespace

std::string temporary_name_beside(const std::string& path)
{
    std::size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    return dir + std::string(TEMPORARY_PREFIX) + std::to_string(::getpid()) + "-" + random_hex();
}

void remove_stale_temporaries(const Session& session)
{
    unique_fd dir(::open(session.paths.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* listing = dir ? ::fdopendir(dir.get()) : nullptr;
    if (listing == nullptr)
        return; // nothing to tidy where nothing can be read
    (void)dir.release(); // closedir closes it
    while (dirent* entry = ::readdir(listing)) {
        pid_t pid = pid_in_temporary_name(entry->d_name);
        struct stat info { };
        if (pid == 0 || pid == ::getpid()
            || ::fstatat(::dirfd(listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == -1
            || !S_ISFIFO(info.st_mode) || info.st_uid != ::geteuid())
            continue;
        if (::kill(pid, 0) == -1 && errno == ESRCH)
            (void)::unlinkat(::dirfd(listing), entry->d_name, 0); // gone already: as good
    }
    ::closedir(listing);
}
