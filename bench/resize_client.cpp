/*
 * Measures how long a new terminal size takes to reach the application as a SIGWINCH. Each sample
 * sends one size to the session and then reads one record from the application's FIFO, so lines
 * and records must stay in step. The first error ends the sampling; what was gathered until then
 * is still printed, and the status is 1.
 */
#include "frontend.h"
#include "winch_stamp.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

constexpr int STAMP_LIMIT_MS = 2000;
// Two neighbouring picks must differ, or the kernel would see no change and send no signal.
constexpr qorvel::terminal_size SIZES[] = { { 100, 30 }, { 120, 40 } };

// Reads the next report of bench_winch_app, waiting at most limit_ms.
bool next_stamp(int fd, int limit_ms, winch_stamp& stamp)
{
    pollfd watched { fd, POLLIN, 0 };
    if (::poll(&watched, 1, limit_ms) != 1)
        return false;
    // poll() also returns 1 on a hang-up; the read then gives 0 bytes, which counts as no record.
    return ::read(fd, &stamp, sizeof stamp) == static_cast<ssize_t>(sizeof stamp);
}

// One sample: the time from sending the line to the handler's report.
bool time_one(const qorvel::session_paths& paths, int stamps_fd, qorvel::terminal_size size,
    tally& counts, std::vector<double>& into)
{
    const std::string asked = qorvel::format_size(size);
    // Taken before the send, so the cost of sending is part of the sample. The handler stamps with
    // the monotonic clock too, which is what makes the two times comparable.
    nanos sent_at = now_ns();
    if (!qorvel::send_size(paths, size)) {
        counts.error("the session did not take size " + asked);
        return false;
    }
    winch_stamp stamp;
    // Time 0 marks the ready record, which must not pass for a signal.
    if (!next_stamp(stamps_fd, STAMP_LIMIT_MS, stamp) || stamp.at_ns == 0) {
        counts.error("no SIGWINCH within 2 s after size " + asked);
        return false;
    }
    if (stamp.columns != size.columns || stamp.rows != size.rows) {
        counts.error("the application saw " + std::to_string(stamp.columns) + "x"
            + std::to_string(stamp.rows) + " after size " + asked);
        return false;
    }
    into.push_back(static_cast<double>(stamp.at_ns - sent_at) / static_cast<double>(MS));
    return true;
}

void print_spread(const char* name, const std::vector<double>& ms)
{
    std::printf("%s_samples %zu\n", name, ms.size());
    std::printf("%s_p50_ms %.4f\n", name, percentile(ms, 50));
    std::printf("%s_p95_ms %.4f\n", name, percentile(ms, 95));
    std::printf("%s_max_ms %.4f\n", name, percentile(ms, 100));
}

} // namespace

int run_resizes(const std::string& id, const std::string& stamps_path, int samples)
{
    tally counts;
    const qorvel::session_paths paths(id);
    // Opening without blocking does not wait for the application, whose own open waits for this
    // end. The ready record read below shows that its handler is in place before a size is sent.
    qorvel::posix::unique_fd stamps(::open(stamps_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    winch_stamp ready;
    if (!stamps)
        counts.error(stamps_path + ": " + std::strerror(errno));
    else if (!next_stamp(stamps.get(), 10000, ready) || ready.at_ns != 0)
        counts.error("the application did not report ready");
    std::vector<double> changed, unchanged;
    std::mt19937_64 random(static_cast<std::uint64_t>(now_ns()));
    qorvel::terminal_size current { 80, 24 };
    // Alternately a new size (the kernel signals it) and the same size again
    // (the session signals it itself): the two ways a SIGWINCH comes.
    for (int i = 0; counts.errors == 0 && i < samples; ++i) {
        bool same = i % 2 == 1;
        // The sizes run 100x30, 100x30, 120x40, 120x40, then 100x30 again: even samples go to
        // changed, odd ones to unchanged.
        qorvel::terminal_size size = same ? current : SIZES[(i / 2) % 2];
        if (!time_one(paths, stamps.get(), size, counts, same ? unchanged : changed))
            break;
        current = size;
        // A pause as between a person's window drags, so that each line
        // finds the session asleep.
        ::usleep(static_cast<useconds_t>(std::uniform_int_distribution<int>(1000, 5000)(random)));
    }
    // Each sample takes one record, so a surplus one would still be queued here unless a size
    // mismatch had already stopped the loop.
    winch_stamp extra;
    if (counts.errors == 0 && next_stamp(stamps.get(), 200, extra))
        counts.error("a SIGWINCH that no line asked for");
    print_spread("changed", changed);
    print_spread("unchanged", unchanged);
    std::printf("errors %llu\n", static_cast<unsigned long long>(counts.errors));
    for (const auto& what : counts.first_errors)
        std::printf("error %s\n", what.c_str());
    return counts.errors == 0 ? 0 : 1;
}
