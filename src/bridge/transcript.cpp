// What the capture keeps besides the bytes themselves: with a limit, the
// dropped front of <id>_buf; with timing, <id>_time. A hole is punched once
// per chunk of output, a timing line written once per run of blocks.

#include "bridge/bridge.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Gives the disk blocks of [from, to) back; the bytes read as zeros from now
// on and the size stays as it is.
bool punch_hole(int fd, std::uint64_t from, std::uint64_t to)
{
    return ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
               static_cast<off_t>(to - from))
        == 0;
}

} // namespace

const char* why_no_bounded_transcript(int buf_fd)
{
    struct stat info { };
    if (::fstat(buf_fd, &info) == -1)
        return "cannot look at it";
    if (info.st_blksize <= 0
        || qorvel::BUF_CHUNK % static_cast<std::uint64_t>(info.st_blksize) != 0)
        return "its file system's blocks do not divide the 1M chunks that QORVEL_BUF_LIMIT "
               "drops";
    // One byte past a chunk makes the chunk a hole where the file system has
    // them; the punch and the look for data must then both work.
    static const char probe = 1;
    bool punches = ::pwrite(buf_fd, &probe, 1, static_cast<off_t>(qorvel::BUF_CHUNK)) == 1
        && punch_hole(buf_fd, 0, qorvel::BUF_CHUNK);
    bool reports
        = punches && ::lseek(buf_fd, 0, SEEK_DATA) == static_cast<off_t>(qorvel::BUF_CHUNK);
    // The look moved the descriptor's position, where the capture writes.
    bool emptied = ::ftruncate(buf_fd, 0) == 0 && ::lseek(buf_fd, 0, SEEK_SET) == 0;
    if (!punches)
        return "its file system cannot punch holes, which QORVEL_BUF_LIMIT needs";
    if (!reports)
        return "its file system does not tell holes from data (SEEK_DATA), which "
               "QORVEL_BUF_LIMIT needs";
    if (!emptied)
        return "cannot empty it";
    return nullptr;
}

transcript_keeper::transcript_keeper(int buf_fd, const transcript_options& options)
    : buf_fd_(buf_fd)
    , limit_(options.limit)
    , time_fd_(options.time_fd)
    , start_(std::chrono::steady_clock::now())
{ }

void transcript_keeper::before_store(std::size_t len)
{
    end_ += len;
    if (limit_ > 0)
        drop_front();
    if (time_fd_ < 0)
        return;
    std::int64_t now = microseconds_since_start();
    if (run_length_ > 0 && now - run_start_us_ < qorvel::TIMING_RUN_MS * 1000) {
        run_length_ += len;
        return;
    }
    if (run_length_ > 0)
        write_timing_line();
    run_start_us_ = now;
    run_length_ = len;
}

void transcript_keeper::finish()
{
    if (run_length_ > 0)
        write_timing_line();
}

void transcript_keeper::drop_front()
{
    std::uint64_t wanted = qorvel::dropped_prefix(end_, limit_);
    // A punch that fails (an I/O error) keeps the chunks; the next one tries
    // again from the same place, so the hole stays one prefix.
    if (wanted > dropped_ && punch_hole(buf_fd_, dropped_, wanted))
        dropped_ = wanted;
}

void transcript_keeper::end_run_if_quiet(int master_fd)
{
    pollfd waiting { master_fd, POLLIN, 0 };
    if (::poll(&waiting, 1, 0) == 0)
        write_timing_line();
}

// Times are kept in whole microseconds, the format's unit, so that the
// delays a reader adds up come to the same instants the capture saw.
void transcript_keeper::write_timing_line()
{
    char line[64];
    double delay = static_cast<double>(run_start_us_ - last_line_at_us_) / 1e6;
    int len = std::snprintf(line, sizeof line, qorvel::TIMING_LINE_FORMAT, delay, run_length_);
    store_block(time_fd_, line, static_cast<std::size_t>(len));
    last_line_at_us_ = run_start_us_;
    run_length_ = 0;
}

std::int64_t transcript_keeper::microseconds_since_start() const
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start_)
        .count();
}
