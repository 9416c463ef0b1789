/*
 * Notices when a session's application exits and when its pid or output file disappears. A pidfd
 * and an inotify watch on the directory report this where they can be had; otherwise check() looks
 * for itself, and wants_tick() asks for regular calls. Both findings stay once made.
 */
#include "attach.h"

#include <cstring>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

std::string base_name(const std::string& path)
{
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Through syscall(): the C library's wrapper lacks C++ linkage in some versions.
int open_pidfd(pid_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// A pidfd turns readable when its process has exited, reaped or not.
bool has_exited(int pid_fd)
{
    pollfd watch { pid_fd, POLLIN, 0 };
    return ::poll(&watch, 1, 0) == 1;
}

bool is_gone(const std::string& path)
{
    struct stat info { };
    return ::lstat(path.c_str(), &info) == -1;
}

} // namespace

session_watch::session_watch(const session_files& files, pid_t app_pid)
    : files_(files)
    , app_pid_(app_pid)
    , exit_fd_(open_pidfd(app_pid))
    , removal_fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
{
    // Without a working watch the descriptor is dropped, which switches check() to looking at the
    // paths.
    if (removal_fd_
        && ::inotify_add_watch(removal_fd_.get(), files.dir.c_str(), IN_DELETE | IN_MOVED_FROM)
            == -1)
        removal_fd_.reset();
    if (!process_exists(app_pid_))
        note_application_gone();
    // Looked at after the watch is set, so a removal just before it is not missed.
    if (is_gone(files_.pid) || is_gone(files_.out))
        files_removed_ = true;
}

bool session_watch::wants_tick() const
{
    return (!exit_fd_ && !application_gone()) || !removal_fd_;
}

void session_watch::note_application_gone()
{
    // The first time noted stays, however often this is called.
    if (!app_gone_at_)
        app_gone_at_ = steady::now();
    // The pidfd of an exited process stays readable and would wake a poll on it again and again.
    exit_fd_.reset();
}

bool session_watch::removal_named(const char* name) const
{
    // The watch covers the whole directory and reports bare names, so other files' events are
    // sorted out here.
    return base_name(files_.pid) == name || base_name(files_.out) == name;
}

void session_watch::check()
{
    if (!application_gone() && (exit_fd_ ? has_exited(exit_fd_.get()) : !process_exists(app_pid_)))
        note_application_gone();

    if (!removal_fd_) {
        files_removed_ = files_removed_ || is_gone(files_.pid) || is_gone(files_.out);
        return;
    }
    alignas(inotify_event) char events[4096];
    ssize_t got;
    // Reads until the non-blocking descriptor is empty, as one block may not hold all the events.
    while ((got = ::read(removal_fd_.get(), events, sizeof events)) > 0) {
        for (char* at = events; at < events + got;) {
            auto* event = reinterpret_cast<inotify_event*>(at);
            if (event->len > 0 && removal_named(event->name))
                files_removed_ = true;
            // Events vary in length: len counts the name with its padding.
            at += sizeof(inotify_event) + event->len;
        }
    }
}
