// QORVEL_TIMING=1: <id>_time beside <id>_buf, one line per stored block in the
// classic format ("seconds since the previous block, a space, the length"),
// whose lengths sum to the transcript's size whenever the capture waits, whose
// times are those at which the output came, and which the distribution's
// replayer plays. Without the setting there is no such file.

#include "harness.h"
#include "qorvel/client.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace e2e {
namespace {

launch_options timed(const std::string& more = "")
{
    return { "export QORVEL_TIMING=1 QORVEL_IDLE_LIMIT=0" + more };
}

std::uint64_t sum_of_lengths(const std::string& timing_path)
{
    std::uint64_t sum = 0;
    for (const qorvel::timing_entry& entry : qorvel::parse_timing(read_file(timing_path)))
        sum += entry.length;
    return sum;
}

std::uint64_t size_of(const std::string& path)
{
    struct stat info { };
    return ::stat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

TEST(TimingFile, ComesRightAfterTheTranscriptPrivateAndGoesRightAfterIt)
{
    scratch_dir dir;
    session_paths paths = session_in(dir.path(), "s");
    std::vector<std::string> made;
    {
        qorvel::posix::unique_fd log(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        ASSERT_GE(inotify_add_watch(log.get(), dir.path().c_str(), IN_CREATE | IN_MOVED_TO), 0);
        qorvel_run run(dir.path(), { "s", "sh", "-c", "echo hi; exec sleep 30" }, timed());
        ASSERT_TRUE(wait_for_session(paths));
        alignas(inotify_event) char events[4096];
        ssize_t n = ::read(log.get(), events, sizeof events);
        for (char* p = events; n > 0 && p < events + n;) {
            auto* event = reinterpret_cast<inotify_event*>(p);
            if (event->len > 0 && std::string(event->name).rfind(".qorvel-", 0) != 0)
                made.emplace_back(event->name);
            p += sizeof(inotify_event) + event->len;
        }
        struct stat info { };
        ASSERT_EQ(::lstat(paths.time.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0600u);

        qorvel::posix::unique_fd removals(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        ASSERT_GE(inotify_add_watch(removals.get(), dir.path().c_str(), IN_DELETE), 0);
        ::kill(run.pid(), SIGTERM);
        expect_ends_by(run, dir.path(), "s", SIGTERM);
        std::vector<std::string> removed;
        n = ::read(removals.get(), events, sizeof events);
        for (char* p = events; n > 0 && p < events + n;) {
            auto* event = reinterpret_cast<inotify_event*>(p);
            if (event->len > 0)
                removed.emplace_back(event->name);
            p += sizeof(inotify_event) + event->len;
        }
        EXPECT_EQ(removed,
            (std::vector<std::string> { "s_buf", "s_time", "s_in", "s_ctl", "s_out", "s_pid" }));
    }
    EXPECT_EQ(
        made, (std::vector<std::string> { "s_pid", "s_buf", "s_time", "s_out", "s_ctl", "s_in" }));
}

TEST(TimingFile, IsThereOnlyWhenAskedFor)
{
    live_session plain({ "sh", "-c", "echo \"[${QORVEL_TIMING-unset}]\"; exec sleep 30" },
        { "export QORVEL_TIMING=0" });
    EXPECT_EQ(plain.fetch_until("]\n"), "[unset]\n") << "the setting reached the application";
    EXPECT_FALSE(exists(plain.paths.time));
    plain.end_and_check();
}

// While yes floods the terminal the lines never count more bytes than the
// transcript holds; once the output stops they count exactly as many.
TEST(TimingFile, TheLengthsSumToTheTranscriptWheneverTheCaptureWaits)
{
    live_session s({ "sh", "-c", "seq 1 400000; : > done; exec sleep 30" }, timed());
    bool more = false;
    int looks = 0;
    while (!exists(s.dir / "done")) {
        std::uint64_t counted = sum_of_lengths(s.paths.time); // first: both only grow
        std::uint64_t stored = size_of(s.paths.buf);
        more |= counted > stored;
        ++looks;
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_FALSE(more) << "a line counted bytes not yet stored";
    EXPECT_GT(looks, 3);
    // The capture may still be reading the terminal when "done" appears: once
    // all of seq's lines are stored, the lines of the timing file count
    // exactly them.
    const std::uint64_t all = numbers_up_to(400000).size();
    EXPECT_TRUE(wait_until(
        [&] { return size_of(s.paths.buf) == all && sum_of_lengths(s.paths.time) == all; }, 5000ms))
        << sum_of_lengths(s.paths.time) << " counted, " << size_of(s.paths.buf) << " stored of "
        << all;
    std::vector<qorvel::timing_entry> entries = qorvel::parse_timing(read_file(s.paths.time));
    EXPECT_LT(entries.size(), 2000u) << "blocks that came together should share lines";
    s.end_and_check();
}

// The test types one key every 150 ms; each echo is a block of its own, and
// the lines' delays are the steps between the keys.
TEST(TimingFile, TimesAreWhenTheOutputCame)
{
    live_session s({ "cat" }, timed());
    constexpr int KEYS = 8;
    std::vector<steady::time_point> typed;
    for (int i = 0; i < KEYS; ++i) {
        if (i > 0)
            std::this_thread::sleep_until(typed.back() + 150ms);
        typed.push_back(steady::now());
        ASSERT_TRUE(type(s.paths, "x"));
        ASSERT_TRUE(wait_until([&] { return size_of(s.paths.buf) == unsigned(i + 1); }, 2000ms));
    }
    ASSERT_TRUE(wait_until([&] { return sum_of_lengths(s.paths.time) == KEYS; }, 2000ms));
    std::vector<qorvel::timing_entry> entries = qorvel::parse_timing(read_file(s.paths.time));
    ASSERT_EQ(entries.size(), std::size_t(KEYS));
    std::vector<double> errors_ms;
    for (int i = 1; i < KEYS; ++i) {
        double step = std::chrono::duration<double>(typed[i] - typed[i - 1]).count();
        errors_ms.push_back(std::abs(entries[i].delay - step) * 1000);
        EXPECT_EQ(entries[i].length, 1u);
    }
    std::sort(errors_ms.begin(), errors_ms.end());
    EXPECT_LT(errors_ms[errors_ms.size() / 2], 5.0) << "median error, ms";
    EXPECT_LT(errors_ms.back(), 30.0) << "largest error, ms";
    s.end_and_check();
}

// util-linux scriptreplay skips a typescript's first line (script(1) writes
// a header there): the transcript, which has none, is given an empty one.
TEST(TimingFile, TheDistributionsReplayerPlaysThePair)
{
    if (std::system("command -v scriptreplay >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "scriptreplay (util-linux) is not installed";
    live_session s({ "sh", "-c",
                       "echo first; sleep 0.4; printf 'second \\342\\202'; sleep 0.3; "
                       "printf '\\254 \\033[1mbold\\033[0m\\r\\n'; seq 1 5000; exec sleep 30" },
        timed());
    ASSERT_TRUE(wait_until(
        [&] {
            return read_file(s.paths.buf).find("\n5000\n") != std::string::npos
                && sum_of_lengths(s.paths.time) == size_of(s.paths.buf);
        },
        5000ms));
    std::string typescript(1, '\n'); // the header line scriptreplay skips
    typescript += read_file(s.paths.buf);
    write_file(s.dir / "typescript", typescript);
    std::string command = "cd '" + s.dir.path() + "' && scriptreplay -t s_time -s typescript"
        + " > replayed 2> replay_errors";
    auto start = steady::now();
    ASSERT_EQ(std::system(command.c_str()), 0) << read_file(s.dir / "replay_errors");
    double took = seconds_since(start);
    // It adds a line feed of its own at the end.
    EXPECT_TRUE(read_file(s.dir / "replayed") == read_file(s.paths.buf) + "\n");
    EXPECT_GT(took, 0.6) << "the replay did not keep the pauses";
    EXPECT_LT(took, 3.0);
    s.end_and_check();
}

} // namespace
} // namespace e2e
