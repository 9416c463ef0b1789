/*
 * Lists the running sessions of a directory by looking for pid files. Each matching name loses its
 * suffix to become a session name, and it counts only while session_alive() finds the pid file
 * locked, so files left by a dead session are passed over. The application's pid and command line
 * are extras read afterwards, and the result is sorted by name.
 */
#include "internal.h"
#include "posix/text.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace qorvel {

namespace {

constexpr std::string_view PID_SUFFIX = suffix_of(session_file::pid);

// The words of /proc/<pid>/cmdline joined by spaces; "" when unreadable.
std::string command_line_of(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
    posix::unique_fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file)
        return "";
    std::string words;
    char block[4096];
    ssize_t got;
    // The size is tested before each read, so the text can pass 65536 by less than one block.
    while (words.size() < 65536 && (got = ::read(file.get(), block, sizeof block)) > 0)
        words.append(block, static_cast<std::size_t>(got));
    // Each argument ends in a NUL. The last ones go first, or they would turn into trailing
    // spaces: "vi\0a.txt\0" becomes "vi a.txt".
    while (!words.empty() && words.back() == '\0')
        words.pop_back();
    std::replace(words.begin(), words.end(), '\0', ' ');
    return posix::printable(words);
}

std::chrono::system_clock::time_point as_time_point(const timespec& at)
{
    auto since_epoch = std::chrono::seconds(at.tv_sec) + std::chrono::nanoseconds(at.tv_nsec);
    // The cast is explicit because the system clock may tick more coarsely than nanoseconds, and
    // such a conversion is not implicit.
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

std::string id_in(const std::string& dir, const std::string& name)
{
    // For the current directory the id stays the bare name; "/run/x" and "/run/x/" both give
    // "/run/x/name".
    if (dir == ".")
        return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

} // namespace

std::vector<session_info> list_sessions(const std::string& dir)
{
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), ::closedir);
    if (!listing)
        detail::fail_with(dir, "cannot list the sessions", errno);
    std::vector<session_info> found;
    while (dirent* entry = ::readdir(listing.get())) {
        std::string_view file = entry->d_name;
        // A file named just like the suffix is skipped too, as it would leave an empty session
        // name.
        if (file.size() <= PID_SUFFIX.size() || !file.ends_with(PID_SUFFIX))
            continue;
        std::string name(file.substr(0, file.size() - PID_SUFFIX.size()));
        session_info info { session_paths(id_in(dir, name)), 0, {}, {} };
        struct stat pid_file { };
        if (::lstat(info.paths.pid.c_str(), &pid_file) == -1 || !S_ISREG(pid_file.st_mode)
            || !session_alive(info.paths))
            continue;
        info.started = as_time_point(pid_file.st_mtim);
        // The pid may be unwritten yet, or the session may have ended since the lock was tested;
        // the entry then stays, with pid 0 and no command line.
        if (std::optional<pid_t> pid = read_session_pid(info.paths)) {
            info.pid = *pid;
            info.application = command_line_of(*pid);
        }
        found.push_back(std::move(info));
    }
    std::sort(found.begin(), found.end(),
        [](const session_info& a, const session_info& b) { return a.paths.name < b.paths.name; });
    return found;
}

} // namespace qorvel
