// Following <id>_buf. One epoll descriptor gathers the three sources of news
// so that a front-end polls a single descriptor per session: an inotify watch
// on the file (it grew: IN_MODIFY; it lost its name: IN_ATTRIB, the link
// count), a pidfd of the application (readable once it has exited), and,
// only where no inotify instance can be had, a timer that stands in for it.

#include "internal.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace qorvel {

namespace {

// The stand-in timer's period where inotify is not to be had.
constexpr long FALLBACK_POLL_NS = 50 * 1000 * 1000;

// Through syscall(): the C library's wrapper is missing in older versions.
int open_pidfd(pid_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

bool is_readable_now(int fd)
{
    pollfd watched { fd, POLLIN, 0 };
    return ::poll(&watched, 1, 0) == 1;
}

void add_to(int epoll_fd, int fd)
{
    epoll_event wanted {};
    wanted.events = EPOLLIN;
    wanted.data.fd = fd;
    if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &wanted) == -1)
        throw client_error(std::string("cannot watch a session: epoll: ") + std::strerror(errno));
}

posix::unique_fd open_buffer(const session_paths& paths)
{
    posix::unique_fd file(
        ::open(paths.buf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) {
        if (errno == ENOENT)
            detail::fail_no_session(paths, paths.buf);
        if (errno == ELOOP)
            detail::fail_symlink(paths.buf);
        detail::fail_with(paths.buf, "cannot open", errno);
    }
    struct stat info { };
    if (::fstat(file.get(), &info) == -1 || !S_ISREG(info.st_mode))
        throw client_error(
            detail::shown(paths.buf) + ": is not a regular file, so not a session file");
    detail::check_own(paths.buf, info);
    return file;
}

// Whether path names the file open as fd.
bool names_file(const std::string& path, int fd)
{
    struct stat open_one {
    }, named {};
    return ::fstat(fd, &open_one) == 0 && ::lstat(path.c_str(), &named) == 0
        && open_one.st_ino == named.st_ino && open_one.st_dev == named.st_dev;
}

// A periodic timer for the epoll set, for when inotify is not available.
posix::unique_fd make_stand_in_timer()
{
    posix::unique_fd timer(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    if (!timer)
        throw client_error(std::string("cannot watch a session: ") + std::strerror(errno));
    itimerspec period {};
    period.it_interval.tv_nsec = FALLBACK_POLL_NS;
    period.it_value.tv_nsec = FALLBACK_POLL_NS;
    (void)::timerfd_settime(timer.get(), 0, &period, nullptr); // valid arguments cannot fail
    return timer;
}

} // namespace

buffer_follower::buffer_follower(const session_paths& paths, std::uint64_t offset)
    : paths_(paths)
    , file_(open_buffer(paths))
    , events_(::epoll_create1(EPOLL_CLOEXEC))
    , offset_(offset)
{
    if (!events_)
        throw client_error(std::string("cannot watch a session: epoll: ") + std::strerror(errno));

    watch_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    int added = watch_ ? ::inotify_add_watch(watch_.get(), paths_.buf.c_str(),
                    IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW)
                       : -1;
    if (added == -1 && errno != ENOENT) {
        // No watch to be had (this user's are used up, say): a timer looks instead.
        watch_ = make_stand_in_timer();
        stand_in_ = true;
    } else if (added == -1 || !names_file(paths_.buf, file_.get())) {
        // The watch is on whatever the name holds now: ours is gone already.
        removed_ = true;
    }
    add_to(events_.get(), watch_.get());

    if (std::optional<pid_t> pid = read_session_pid(paths_)) {
        app_pid_ = *pid;
        exit_.reset(open_pidfd(app_pid_));
        if (exit_)
            add_to(events_.get(), exit_.get());
        else if (errno == ESRCH)
            note_application_gone();
    }
    update();
}

void buffer_follower::note_application_gone()
{
    if (!gone_at_)
        gone_at_ = steady::now();
    if (exit_) {
        (void)::epoll_ctl(events_.get(), EPOLL_CTL_DEL, exit_.get(), nullptr); // it is ours
        exit_.reset();
    }
}

void buffer_follower::update()
{
    // Drain first, read after: anything written from now on raises a new event.
    // An unlink of the file we hold open shows only as a change of its link
    // count (IN_ATTRIB), so that is when the count is looked at.
    bool look_at_links = stand_in_;
    alignas(inotify_event) char events[4096];
    ssize_t got;
    while ((got = ::read(watch_.get(), events, sizeof events)) > 0) {
        if (!stand_in_) { // the timer's read is only its count
            for (char* at = events; at < events + got;) {
                auto* event = reinterpret_cast<inotify_event*>(at);
                if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED))
                    removed_ = true;
                if (event->mask & (IN_ATTRIB | IN_Q_OVERFLOW))
                    look_at_links = true;
                at += sizeof(inotify_event) + event->len;
            }
        }
        if (static_cast<std::size_t>(got) < sizeof events)
            break; // all there was
    }
    struct stat info { };
    if (look_at_links && !removed_ && ::fstat(file_.get(), &info) == 0 && info.st_nlink == 0)
        removed_ = true;
    if (stand_in_ && !removed_ && ::lstat(paths_.buf.c_str(), &info) == -1)
        removed_ = true;

    if (!application_gone() && app_pid_ > 0) {
        bool exited
            = exit_ ? is_readable_now(exit_.get()) : ::kill(app_pid_, 0) == -1 && errno == ESRCH;
        if (exited)
            note_application_gone();
    }
    check_finished();
}

std::size_t buffer_follower::read_available(std::string& into, std::size_t max)
{
    std::size_t taken = read_stored(into, max);
    if (taken == 0) {
        // Caught up: only now take the events, then look once more for what
        // was written before they were taken. While the reader keeps finding
        // bytes, the events stay queued and the kernel merges each new write's
        // event into the one waiting, so the writer (the capture) wakes nobody.
        update();
        taken = read_stored(into, max);
    }
    check_finished();
    return taken;
}

std::size_t buffer_follower::read_stored(std::string& into, std::size_t max)
{
    std::size_t taken = 0;
    char block[65536];
    while (taken < max) {
        std::size_t want = std::min(sizeof block, max - taken);
        transcript_read got = read_transcript(file_.get(), offset_, block, want);
        if (got.skipped_to > got.skipped_from)
            note_skipped({ got.skipped_from, got.skipped_to });
        if (got.kept == 0)
            break;
        into.append(block, got.kept);
        taken += got.kept;
        if (got.kept < want && got.skipped_to == 0)
            break; // the end of what is stored now
    }
    return taken;
}

void buffer_follower::note_skipped(skipped_span span)
{
    skipped_bytes_ += span.to - span.from;
    if (!skipped_.empty() && skipped_.back().to == span.from)
        skipped_.back().to = span.to; // one span, met by two reads
    else
        skipped_.push_back(span);
}

std::uint64_t buffer_follower::stored_size() const
{
    struct stat info { };
    return ::fstat(file_.get(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

void buffer_follower::check_finished()
{
    if (finished_ || !(removed_ || application_gone()))
        return; // more can still come
    if (offset_ < stored_size())
        return;
    // A session killed outright leaves its files, but not its lock.
    finished_ = removed_ || (application_gone() && !session_alive(paths_));
}

} // namespace qorvel
