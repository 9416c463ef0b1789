// --export: a session's recording as asciicast v2, the format the common
// terminal players read. The recording is the transcript (<id>_buf) with the
// timing file beside it (<id>_time, kept by a session started with
// QORVEL_TIMING=1), from a live session or from links kept of both. The
// conversion is the client library's; this file finds the two files, the
// header's size and start, and puts the result in place whole.

#include "attach.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <ostream>
#include <streambuf>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The recording is written under a name of its own beside FILE and renamed
// onto it at the end, so a failed export leaves no half file and the old one
// stays until the new one is whole; a link at FILE is replaced, not followed.
class file_in_place {
public:
    explicit file_in_place(std::string path)
        : path_(std::move(path))
        , temporary_(path_ + ".part-" + std::to_string(::getpid()))
    {
        fd_.reset(::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
            0600)); // a recording holds all that was typed and shown
        if (!fd_)
            throw attach_error(printable(path_) + ": cannot write: " + std::strerror(errno));
    }
    ~file_in_place()
    {
        if (fd_)
            (void)::unlink(temporary_.c_str()); // not put in place: nothing is left
    }
    file_in_place(const file_in_place&) = delete;
    file_in_place& operator=(const file_in_place&) = delete;

    int fd() const { return fd_.get(); }

    void put_in_place()
    {
        if (::fsync(fd_.get()) == -1 || ::rename(temporary_.c_str(), path_.c_str()) == -1)
            throw attach_error(printable(path_) + ": cannot write: " + std::strerror(errno));
        fd_.reset();
    }

private:
    std::string path_;
    std::string temporary_;
    unique_fd fd_;
};

// An output stream on a descriptor, so that the file keeps the checks it
// was opened with.
class descriptor_buffer : public std::streambuf {
public:
    explicit descriptor_buffer(int fd)
        : fd_(fd)
    {
        setp(block_, block_ + sizeof block_);
    }
    ~descriptor_buffer() override { (void)sync(); }

protected:
    int_type overflow(int_type c) override
    {
        if (sync() == -1)
            return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }

    int sync() override
    {
        std::string_view pending(pbase(), static_cast<std::size_t>(pptr() - pbase()));
        while (!pending.empty()) {
            ssize_t put = ::write(fd_, pending.data(), pending.size());
            if (put == -1 && errno == EINTR)
                continue;
            if (put <= 0)
                return -1;
            pending.remove_prefix(static_cast<std::size_t>(put));
        }
        setp(block_, block_ + sizeof block_);
        return 0;
    }

private:
    int fd_;
    char block_[1 << 16];
};

struct recording_files {
    qorvel::session_paths paths;
    std::string transcript;
    std::string timing;
    bool live; // the session runs: its terminal has a size
};

bool is_regular_file(const std::string& path)
{
    struct stat info { };
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Where the recording of id lies: its session's files (live, or links kept
// under a session's names), or a transcript kept under a name of its own
// with "<name>_time" beside it.
recording_files find_recording(const std::string& id)
{
    qorvel::session_paths paths = qorvel::locate_session(id);
    recording_files found { paths, paths.buf, paths.dir + "/" + paths.name + "_time", false };
    if (id.find('/') != std::string::npos && !is_regular_file(paths.buf) && is_regular_file(id)) {
        found.transcript = id;
        found.timing = id + "_time";
        return found;
    }
    found.live = qorvel::session_alive(paths);
    if (!found.live && !is_regular_file(paths.buf)) {
        struct stat info { };
        if (::lstat(paths.buf.c_str(), &info) == 0)
            throw attach_error(printable(paths.buf) + ": is not a regular file, so no transcript");
        throw attach_error(
            "no recording " + printable(id) + " (" + printable(paths.buf) + " does not exist)");
    }
    return found;
}

#if QORVEL_CLIENT_HAS_ASCIICAST
constexpr bool CAN_EXPORT = true;

// The header's size. The timing file records no resizes, so a live session
// gives the size its terminal has now, kept files the terminal's default.
qorvel::terminal_size recording_size(const recording_files& files)
{
    if (files.live)
        if (std::optional<pid_t> app = qorvel::read_session_pid(files.paths))
            if (std::optional<qorvel::terminal_size> size = session_terminal_size(*app))
                return *size;
    return qorvel::terminal_size {};
}

void write_asciicast(const recording_files& files, std::ostream& out)
{
    qorvel::asciicast_options options;
    options.size = recording_size(files);
    if (files.transcript == files.paths.buf)
        (void)qorvel::export_session_asciicast(
            files.paths, out, options); // starts at ID_pid's time
    else
        (void)qorvel::export_asciicast(out, files.transcript, files.timing, options);
}
#else
// Until the client library has its asciicast writer, of which there is to be
// one only.
constexpr bool CAN_EXPORT = false;

void write_asciicast(const recording_files&, std::ostream&) { }
#endif

} // namespace

void export_recording(const options& opts)
{
    if (!CAN_EXPORT)
        throw attach_error("this qorvel-attach was built without the client library's "
                           "asciicast writer, so it cannot export");
    recording_files files = find_recording(opts.id);
    file_in_place cast(opts.export_file);
    {
        descriptor_buffer buffer(cast.fd());
        std::ostream out(&buffer);
        write_asciicast(files, out);
        out.flush();
        if (!out)
            throw attach_error(printable(opts.export_file)
                + ": cannot write: " + std::strerror(errno ? errno : EIO));
    }
    cast.put_in_place();
}
