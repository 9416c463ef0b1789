// The output path: application -> terminal -> <id>_buf -> batches of <id>_out.

#include "harness.h"
#include "posix/unique_fd.h"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace e2e {
namespace {

TEST(Output, LineFeedsReachTheFrontEndUnchanged)
{
    live_session s({ "printf", "a\\nb\\n" });
    EXPECT_EQ(fetch_until_end(s.paths, *s.run), "a\nb\n");
    s.expect_ends_by(SIGTERM);
}

TEST(Output, WaitingOutputComesInFullBatchesAndARest)
{
    live_session s({ "sh", "-c", "head -c 2500 /dev/zero | tr '\\0' x; exec sleep 60" });
    ASSERT_TRUE(wait_until([&] { return read_file(s.paths.buf).size() == 2500; }, 5000ms));
    std::vector<std::size_t> sizes;
    for (int i = 0; i < 3; ++i) {
        auto batch = s.fetch_once();
        ASSERT_TRUE(batch);
        sizes.push_back(batch->size());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t> { 1000, 1000, 500 }));
    s.end_and_check();
}

// A fetch that finds nothing waits: for output that comes meanwhile, which it
// returns at once, or for about ten seconds, after which it returns empty.
struct waiting_fetch_case {
    const char* name;
    std::vector<std::string> app;
    const char* batch;
    double min_seconds, max_seconds; // tolerant: a shared, noisy machine
};
void PrintTo(const waiting_fetch_case& c, std::ostream* out)
{
    *out << c.name;
}

class WaitingFetch : public ::testing::TestWithParam<waiting_fetch_case> { };

TEST_P(WaitingFetch, EndsWithTheFirstOutputOrEmptyAfterAboutTenSeconds)
{
    const waiting_fetch_case& c = GetParam();
    live_session s(c.app);
    auto start = steady::now();
    auto batch = s.fetch_once(20000ms);
    double took = seconds_since(start);
    ASSERT_TRUE(batch);
    EXPECT_EQ(*batch, c.batch);
    EXPECT_GT(took, c.min_seconds);
    EXPECT_LT(took, c.max_seconds);
    s.end_and_check();
}

INSTANTIATE_TEST_SUITE_P(Cases, WaitingFetch,
    ::testing::Values(waiting_fetch_case { "SilentApplicationGivesAnEmptyBatch", { "sleep", "60" },
                          "", 9.0, 14.0 },
        waiting_fetch_case { "OutputArrivingMeanwhileIsReturnedAtOnce",
            { "sh", "-c", "sleep 3; printf late; exec sleep 60" }, "late", 2.0, 6.0 }),
    ::testing::PrintToStringParamName());

struct unfetched_case {
    const char* name;
    std::string prelude;
    double earliest, latest; // seconds: the idle limit, then the grace pause
};
void PrintTo(const unfetched_case& c, std::ostream* out)
{
    *out << c.name;
}

// The relay sleeps in its open of <id>_out and only its own alarm ends the
// wait, after the idle limit, also when the starter had that alarm ignored.
class WithoutAnyFetch : public ::testing::TestWithParam<unfetched_case> { };

TEST_P(WithoutAnyFetch, TheSessionEndsAndTheApplicationGetsSigterm)
{
    const auto& c = GetParam();
    live_session s({ SIGNAL_RECORDER }, { c.prelude });
    auto start = steady::now();
    auto status = s.run->wait_exit(30000ms);
    double took = seconds_since(start);
    ASSERT_TRUE(status);
    EXPECT_EQ(signal_of(*status), SIGTERM) << describe_status(*status);
    EXPECT_GT(took, c.earliest);
    EXPECT_LT(took, c.latest);
    EXPECT_TRUE(wait_until(
        [&] { return read_file(s.dir / "got").find("TERM\n") != std::string::npos; }, 3000ms))
        << read_file(s.dir / "got");
    EXPECT_EQ(leftovers(s.dir.path(), "s"), "");
}

INSTANTIATE_TEST_SUITE_P(Starters, WithoutAnyFetch,
    ::testing::Values(unfetched_case { "Plain", ":", 13.0, 22.0 },
        unfetched_case { "AlarmIgnored", "trap '' ALRM", 13.0, 22.0 },
        unfetched_case { "ShortIdleLimit", "export QORVEL_IDLE_LIMIT=2", 6.0, 10.5 }),
    ::testing::PrintToStringParamName());

TEST(Output, AReaderThatGivesUpEarlyLosesNothingAndEndsNothing)
{
    // The output comes once the test has made the file "go".
    live_session s(
        { "sh", "-c", "until [ -e go ]; do sleep 0.05; done; printf kept; exec sleep 60" });
    pid_t relay = worker_of(s.run->pid(), "qorvel-relay");
    ASSERT_NE(relay, 0);
    {
        // Open as a reader, let the relay attach, then leave before the output.
        qorvel::posix::unique_fd early(
            ::open(s.paths.out.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(early);
        ASSERT_TRUE(wait_until([&] { return holds_open(relay, s.paths.out); }, 5000ms))
            << "the relay never opened <id>_out for the reader";
    }
    write_file(s.dir / "go", "");
    // The bell wakes the relay as soon as the output is stored, and it hands
    // the batch to the reader that has gone well before the fetch below opens
    // (it reads the transcript with pread, so /proc shows no offset to wait
    // on): the batch must come back to the next fetch, and the relay live on.
    ASSERT_TRUE(wait_until([&] { return read_file(s.paths.buf) == "kept"; }, 5000ms))
        << read_file(s.paths.buf);
    EXPECT_TRUE(process_running(relay));
    auto batch = s.fetch_once();
    ASSERT_TRUE(batch);
    EXPECT_EQ(*batch, "kept");
    EXPECT_TRUE(s.run->running());
    s.end_and_check();
}

TEST(Output, OutputWrittenWhileFetchingArrivesWholeAndInOrder)
{
    // Thousands of small writes: batches end at gaps all the time, and every
    // byte must still come exactly once.
    live_session s({ "awk", "BEGIN { for (i = 0; i < 6000; i++) { print i; fflush() } }" });
    std::string expected;
    for (int i = 0; i < 6000; ++i)
        expected += std::to_string(i) + "\n";
    std::string fetched = fetch_until_end(s.paths, *s.run);
    EXPECT_EQ(fetched.size(), expected.size());
    EXPECT_TRUE(fetched == expected);
    s.expect_ends_by(SIGTERM);
}

TEST(Output, AStarterWithoutStandardDescriptorsStillGetsExactOutput)
{
    live_session s({ "printf", "clean\\n" }, { "exec 0<&- 1>&- 2>&-" });
    EXPECT_EQ(fetch_until_end(s.paths, *s.run), "clean\n");
    s.expect_ends_by(SIGTERM);
}

TEST(Output, TheTerminalIs24By80)
{
    live_session s({ "stty", "size" });
    EXPECT_EQ(fetch_until_end(s.paths, *s.run), "24 80\n");
    s.expect_ends_by(SIGTERM);
}

struct unrunnable_case {
    std::string name;
    std::vector<std::string> app;
    std::string line;
};
void PrintTo(const unrunnable_case& c, std::ostream* out)
{
    *out << c.name;
}

class Unrunnable : public ::testing::TestWithParam<unrunnable_case> { };

// The front-end learns why, and the session ends as after any application.
TEST_P(Unrunnable, ApplicationReportsWhyAndTheSessionEnds)
{
    live_session s(GetParam().app);
    auto start = steady::now();
    EXPECT_EQ(fetch_until_end(s.paths, *s.run), GetParam().line);
    s.expect_ends_by(SIGTERM);
    EXPECT_GT(seconds_since(start), 3.5);
}

INSTANTIATE_TEST_SUITE_P(Cases, Unrunnable,
    ::testing::Values(
        unrunnable_case { "Missing", { "no-such-program-here" },
            "failed - cannot run no-such-program-here: No such file or directory\r\n" },
        unrunnable_case {
            "NotExecutable", { "/" }, "failed - cannot run /: Permission denied\r\n" },
        unrunnable_case { "NoneNamed", {}, "failed - no application named\r\n" }),
    ::testing::PrintToStringParamName());

TEST(Output, MegabytesOfBinaryOutputLandInTheBufferUnchanged)
{
    scratch_dir data;
    std::string bytes = random_bytes(6 << 20, 7);
    write_file(data / "blob", bytes);
    live_session s({ "cat", data / "blob" });
    ASSERT_TRUE(wait_until([&] { return read_file(s.paths.buf).size() >= bytes.size(); }, 20000ms))
        << "only " << read_file(s.paths.buf).size() << " bytes arrived";
    std::string stored = read_file(s.paths.buf);
    EXPECT_EQ(stored.size(), bytes.size());
    EXPECT_TRUE(stored == bytes) << "the buffer differs from what the application wrote";
    // cat has exited: the session ends after the grace pause.
    s.expect_ends_by(SIGTERM, 30000ms);
}

TEST(Output, AMegabyteOfBinaryOutputReachesTheFrontEndUnchanged)
{
    scratch_dir data;
    std::string bytes = random_bytes(1000000, 11);
    write_file(data / "blob", bytes);
    live_session s({ "sh", "-c", "cat \"$0\"; exec sleep 600", data / "blob" });
    std::string fetched;
    std::size_t short_batches = 0;
    while (fetched.size() < bytes.size()) {
        auto batch = s.fetch_once();
        ASSERT_TRUE(batch) << "session ended after " << fetched.size() << " bytes";
        ASSERT_LE(batch->size(), 1000u);
        short_batches += batch->size() < 1000;
        fetched += *batch;
    }
    EXPECT_EQ(fetched.size(), bytes.size());
    EXPECT_TRUE(fetched == bytes) << "fetched bytes differ";
    EXPECT_LE(short_batches, 3u) << "waiting output should come in full batches";
    s.end_and_check();
}

} // namespace
} // namespace e2e
