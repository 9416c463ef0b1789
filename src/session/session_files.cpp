// The session's files on disk. Every name is looked at through a descriptor
// opened without following links, never through the name alone: a name held
// by another user is refused; a private leftover of our own (mode without
// access for group or others, and for a regular file no second link) is
// reused; any other leftover of our own is replaced by a new file, so that
// nobody who opened or linked the old one sees the new session. Where a FIFO
// belongs, only an empty regular file that a shell's redirection left is
// replaced; one with data is refused.
//
// The lock on <id>_pid decides which process may change the names: a start
// takes it on whatever stands at the name before it changes anything there,
// and the session keeps it until its last file is removed.
//
// In a directory that others may write without the sticky bit, another user
// can rename a session's file and put her own at its name at any time. So
// after the start nothing is opened by name: every file made is held
// (made_files) and reached through its hold, and the clean-up removes a name
// only while it names the held file. (Between that look and the unlink lies
// a moment no system call closes.)

#include "posix/files.h"
#include "posix/text.h"
#include "session/session.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// How often the lock is tried again when the name changed under us.
constexpr int LOCK_ATTEMPTS = 20;

// The path as it can stand in a one-line message (an id may hold a line feed).
[[noreturn]] void fail_on(const std::string& path, const std::string& what)
{
    fail((qorvel::posix::printable(path) + ": " + what).c_str());
}

std::string because(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

enum class file_kind { fifo, regular };

bool is_kind(const struct stat& info, file_kind wanted)
{
    return wanted == file_kind::fifo ? S_ISFIFO(info.st_mode) : S_ISREG(info.st_mode);
}

// Ours, of the right kind, closed to group and others, and (a regular file)
// reachable through this name alone.
bool is_private(const struct stat& info, file_kind wanted)
{
    return info.st_uid == ::geteuid() && is_kind(info, wanted) && (info.st_mode & 077) == 0
        && (wanted == file_kind::fifo || info.st_nlink == 1);
}

// What a shell's plain "> ID_in" leaves once the session has gone: an empty
// regular file of ours under this one name, with no more than rw-r--r--
// (nobody else could have written into it). Replacing it loses nothing.
bool is_redirection_leftover(const struct stat& info)
{
    return S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && info.st_size == 0
        && info.st_nlink == 1 && (info.st_mode & 07777 & ~0644) == 0;
}

// Fails on what a session may not touch; otherwise says whether an existing
// file of that kind is there.
void refuse_foreign(const std::string& path, const struct stat& info, file_kind wanted)
{
    if (S_ISLNK(info.st_mode))
        fail_on(path, "is a symbolic link; session files are never followed");
    if (info.st_uid != ::geteuid())
        fail_on(path, "belongs to another user (uid " + std::to_string(info.st_uid) + ")");
    if (is_kind(info, wanted))
        return;
    if (wanted == file_kind::regular)
        fail_on(path, "exists and is not a regular file");
    if (S_ISREG(info.st_mode) && !is_redirection_leftover(info))
        fail_on(path,
            "exists and is not a FIFO: a regular file, as writing to a session that had ended "
            "leaves; remove it and start again");
    if (!S_ISREG(info.st_mode))
        fail_on(path, "exists and is not a FIFO");
}

enum class leftover { none, reusable, to_replace };

// Looks at what holds path, without following a link and without opening it
// for reading or writing (which would wake a FIFO's other end).
leftover inspect(const std::string& path, file_kind wanted)
{
    unique_fd held(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!held) {
        if (errno == ENOENT)
            return leftover::none; // a missing directory shows when the file is made
        fail_on(path, std::strerror(errno));
    }
    struct stat info { };
    if (fstat(held.get(), &info) == -1)
        fail_on(path, std::strerror(errno));
    refuse_foreign(path, info, wanted);
    return is_private(info, wanted) ? leftover::reusable : leftover::to_replace;
}

bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True while path still names the file open at fd.
bool still_named(const std::string& path, int fd)
{
    struct stat at_name {
    }, opened {};
    return ::lstat(path.c_str(), &at_name) == 0 && fstat(fd, &opened) == 0
        && same_file(at_name, opened);
}

// Takes the write lock on the whole file without waiting. The lock belongs to
// the open file: the kernel drops it when the last descriptor on it closes,
// however the holder ended.
bool try_lock(int fd)
{
    struct flock whole { };
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_SETLK, &whole) == 0;
}

// Whether what keeps us from locking fd is a read lock. A session holds a
// write lock, which no read lock can stand beside: so no session runs on
// this file, and whoever holds it (anybody who can read the file) only
// stands in the way.
bool held_by_a_reader(int fd)
{
    struct flock query { };
    query.l_type = F_WRLCK;
    query.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_GETLK, &query) == 0 && query.l_type == F_RDLCK;
}

// Takes the file open as fd away from path, for a leftover pid file that no
// session holds: renamed aside, then removed, so that only one start can
// take a given file away. A file that took the name meanwhile (another
// start's, new) is put back.
void set_aside(const std::string& path, int fd)
{
    std::string aside = temporary_name_beside(path);
    if (::rename(path.c_str(), aside.c_str()) == -1)
        return; // gone, or changed: the caller looks again
    if (qorvel::posix::names_file(aside.c_str(), fd))
        (void)::unlink(aside.c_str());
    else
        (void)::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
}

[[noreturn]] void refuse_running(const std::string& path)
{
    fail_on(path, "a session of this id is running");
}

// The file at the pid name, opened for writing, or a new one; empty when the
// name changed meanwhile and the caller should look again.
unique_fd open_or_create_pid_file(const std::string& path, bool& created)
{
    created = false;
    unique_fd file(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file || errno != ENOENT) {
        if (!file)
            fail_on(path, because("cannot open the pid file"));
        return file;
    }
    file.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file && errno != EEXIST)
        fail_on(path, because("cannot create the pid file"));
    created = static_cast<bool>(file);
    return file;
}

// One attempt at the lock. Returns the locked pid file, or nothing when the
// name changed meanwhile.
unique_fd lock_pid_file_once(const std::string& path)
{
    bool created = false;
    unique_fd file = open_or_create_pid_file(path, created);
    if (!file)
        return file;
    struct stat info { };
    if (fstat(file.get(), &info) == -1)
        fail_on(path, std::strerror(errno));
    refuse_foreign(path, info, file_kind::regular);
    if (!try_lock(file.get())) {
        if ((errno == EAGAIN || errno == EACCES) && held_by_a_reader(file.get())) {
            set_aside(path, file.get());
            return unique_fd(); // look again: the name is free now
        }
        if (errno == EAGAIN || errno == EACCES)
            refuse_running(path);
        if (created)
            (void)::unlink(path.c_str());
        fail_on(path, because("cannot lock the pid file"));
    }
    if (!still_named(path, file.get()))
        return unique_fd(); // removed or replaced before the lock was ours
    if (created || is_private(info, file_kind::regular))
        return file;

    // Open to others or linked elsewhere: holding its lock, swap in a new
    // file. Nobody who follows the lock changes the name meanwhile.
    (void)::unlink(path.c_str());
    unique_fd fresh(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fresh) {
        if (errno == EEXIST)
            return unique_fd(); // another start made it first: look again
        fail_on(path, because("cannot create the pid file"));
    }
    if (!try_lock(fresh.get()))
        refuse_running(path);
    return still_named(path, fresh.get()) ? std::move(fresh) : unique_fd();
}

// A file of ours at path that was there but may not be reused goes first.
void clear_for_new(const std::string& path, file_kind wanted)
{
    if (inspect(path, wanted) == leftover::to_replace)
        (void)::unlink(path.c_str()); // ENOENT: gone already, which is as good
}

// Opens and at once closes the held FIFO in mode: every process blocked
// opening the other end returns, and then meets end-of-file (a reader) or a
// broken pipe (a writer), since nobody is left on this end.
void release_openers(const unique_fd& held, const std::string& path, int mode)
{
    if (held) // ENXIO: nobody waits
        (void)qorvel::posix::reopen_held(held.get(), path.c_str(), mode | O_NONBLOCK);
}

// The hold on a file just made (or taken over) and open as fd. Fails when
// there is none to be had (no descriptor left: the file, still at its name,
// goes) or the name no longer names the file (someone replaced it: hers
// stays).
unique_fd hold_made(int fd, const std::string& path)
{
    unique_fd held = qorvel::posix::hold_file(fd, path.c_str());
    if (held)
        return held;
    std::string why = because("cannot hold it");
    if (!qorvel::posix::names_file(path.c_str(), fd))
        fail_on(path, "changed while the session started");
    (void)::unlink(path.c_str());
    fail_on(path, why);
}

} // namespace

unique_fd& made_files::operator[](qorvel::session_file file)
{
    switch (file) {
    case qorvel::session_file::pid:
        return pid;
    case qorvel::session_file::buf:
        return buf;
    case qorvel::session_file::time:
        return time;
    case qorvel::session_file::out:
        return out;
    case qorvel::session_file::ctl:
        return ctl;
    case qorvel::session_file::in:
        break;
    }
    return in;
}

void lock_session(Session& session)
{
    // Every name first, so that nothing is made when one of them is refused.
    for (qorvel::session_file file : qorvel::CREATION_ORDER)
        if (!qorvel::is_optional_file(file) || session.settings.timing)
            inspect(session.paths.of(file),
                qorvel::is_fifo_file(file) ? file_kind::fifo : file_kind::regular);

    for (int attempt = 0; attempt < LOCK_ATTEMPTS; ++attempt) {
        unique_fd locked = lock_pid_file_once(session.paths.pid);
        if (locked) {
            session.made.pid = hold_made(locked.get(), session.paths.pid);
            session.pid_file = std::move(locked);
            return;
        }
    }
    fail_on(session.paths.pid, "cannot take the session's lock: the name keeps changing");
}

void write_pid_file(const Session& session)
{
    std::string line = std::to_string(session.terminal_pid) + "\n";
    int fd = session.pid_file.get();
    if (::ftruncate(fd, 0) == -1
        || ::pwrite(fd, line.data(), line.size(), 0) != static_cast<ssize_t>(line.size()))
        fail_on(session.paths.pid, because("cannot write the pid file"));
}

unique_fd create_timing_file(Session& session)
{
    const std::string& path = session.paths.time;
    clear_for_new(path, file_kind::regular);
    unique_fd time(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!time)
        fail_on(path, because("cannot create the timing file"));
    struct stat info { };
    if (fstat(time.get(), &info) == -1 || !is_private(info, file_kind::regular))
        fail_on(path, "changed while the session started"); // not ours: it stays
    session.made.time = hold_made(time.get(), path);
    if (::ftruncate(time.get(), 0) == -1)
        fail_on(path, because("cannot create the timing file"));
    return time;
}

unique_fd create_buffer_file(Session& session)
{
    static const char* const cannot = "creating buffer <id>_out failed";
    const std::string& path = session.paths.buf;
    clear_for_new(path, file_kind::regular);
    unique_fd buf(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!buf)
        fail(cannot);
    struct stat info { };
    if (fstat(buf.get(), &info) == -1 || !is_private(info, file_kind::regular))
        fail(cannot); // something else took the name meanwhile: it stays
    session.made.buf = hold_made(buf.get(), path);
    if (::ftruncate(buf.get(), 0) == -1)
        fail(cannot);
    if (session.settings.buf_limit > 0)
        if (const char* why = why_no_bounded_transcript(buf.get()))
            fail_on(path, why);
    return buf;
}

unique_fd open_buffer_for_reading(const Session& session)
{
    unique_fd reader
        = qorvel::posix::reopen_held(session.made.buf.get(), session.paths.buf.c_str(), O_RDONLY);
    if (!reader)
        fail("open buffer <id>_out failed");
    return reader;
}

void make_output_fifo(Session& session)
{
    const std::string& path = session.paths.out;
    clear_for_new(path, file_kind::fifo);
    if (::mkfifo(path.c_str(), 0600) == -1 && errno != EEXIST)
        fail_on(path, because("cannot create the FIFO"));
    unique_fd held(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat info { };
    if (!held || fstat(held.get(), &info) == -1 || !is_private(info, file_kind::fifo))
        fail_on(path, "changed while the session started"); // not ours: it stays
    session.made.out = std::move(held);
}

// Puts the FIFO made under temporary at path, replacing nothing but a
// leftover of our own there (one of anybody else fails the start). False
// when it cannot, errno set.
bool move_into_place(const std::string& temporary, const std::string& path)
{
    for (int attempt = 0; attempt < LOCK_ATTEMPTS; ++attempt) {
        if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0)
            return true;
        if (errno == EINVAL) // a file system without RENAME_NOREPLACE
            return ::rename(temporary.c_str(), path.c_str()) == 0;
        if (errno != EEXIST)
            return false;
        (void)inspect(path, file_kind::fifo); // fails on what is not ours
        (void)::unlink(path.c_str()); // a leftover of ours; gone already is as good
    }
    errno = EEXIST;
    return false;
}

// Removes the temporary name while it names our FIFO: the one open as fd,
// or (when it could not be opened) a FIFO of ours.
void remove_temporary(const std::string& temporary, int fd)
{
    struct stat info { };
    bool ours = fd >= 0 ? fstat(fd, &info) == 0 && qorvel::posix::names_file(temporary.c_str(), fd)
                        : ::lstat(temporary.c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
    if (ours && info.st_uid == ::geteuid())
        (void)::unlink(temporary.c_str());
}

unique_fd open_session_fifo(Session& session, qorvel::session_file file, const char* failure)
{
    const std::string& path = session.paths.of(file);
    std::string temporary;
    for (int attempt = 1;; ++attempt) {
        temporary = temporary_name_beside(path);
        if (::mkfifo(temporary.c_str(), 0600) == 0)
            break;
        if (errno != EEXIST || attempt == TEMPORARY_NAME_ATTEMPTS)
            fail_on(temporary, because("cannot create the FIFO"));
    }
    // O_RDWR on a FIFO never blocks on Linux, and holds both ends.
    unique_fd fifo(::open(temporary.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    struct stat info { };
    if (!fifo || fstat(fifo.get(), &info) == -1 || !is_private(info, file_kind::fifo)) {
        remove_temporary(temporary, fifo.get());
        fail(failure);
    }
    unique_fd held = qorvel::posix::hold_file(fifo.get(), temporary.c_str());
    if (!held || !move_into_place(temporary, path)) {
        int why = errno;
        remove_temporary(temporary, fifo.get());
        errno = why;
        fail_on(path, because("cannot create the FIFO"));
    }
    session.made[file] = std::move(held);
    return fifo;
}

void remove_session_files(Session& session)
{
    made_files& made = session.made;
    // Unlink first, release second: once the names are gone no new front-end
    // can start to wait, and the ones already waiting are woken. Results
    // ignored: a file that is already gone is no error. <id>_pid is the last:
    // the lock ends with the process.
    for (qorvel::session_file file : qorvel::REMOVAL_ORDER) {
        const std::string& path = session.paths.of(file);
        if (made[file] && qorvel::posix::names_file(path.c_str(), made[file].get()))
            (void)::unlink(path.c_str());
    }

    session.control.reset(); // our own hold on <id>_ctl, which no writer could otherwise miss
    release_openers(made.out, session.paths.out, O_WRONLY);
    release_openers(made.ctl, session.paths.ctl, O_RDONLY);
    release_openers(made.in, session.paths.in, O_RDONLY);
    made = {};
}
