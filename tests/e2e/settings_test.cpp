// The settings a front-end passes in the environment: QORVEL_SIZE (see the
// window size scenarios), QORVEL_IDLE_LIMIT, how long the session waits for
// a fetch, QORVEL_BUF_LIMIT and QORVEL_TIMING (see the bounded transcript's
// and the timing file's scenarios).
// Bad values stop the program before anything is made.

#include "harness.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

namespace e2e {
namespace {

constexpr const char* SIZE_LINE = "failed - QORVEL_SIZE must be COLSxROWS, columns and rows each "
                                  "from 1 to 10000 (such as 80x24)\n";
constexpr const char* BUF_LIMIT_LINE = "failed - QORVEL_BUF_LIMIT must be a size from 1M to 1024G "
                                       "in bytes or with K, M or G (binary), or 0 for no limit\n";
constexpr const char* TIMING_LINE = "failed - QORVEL_TIMING must be 1 (keep <id>_time) or 0\n";
constexpr const char* IDLE_LINE = "failed - QORVEL_IDLE_LIMIT must be a whole number of seconds "
                                  "from 0 to 2000000 (0: no limit)\n";

struct bad_setting_case {
    const char* name;
    std::string assignment;
    const char* line;
};
void PrintTo(const bad_setting_case& c, std::ostream* out)
{
    *out << c.name;
}

class BadSetting : public ::testing::TestWithParam<bad_setting_case> { };

TEST_P(BadSetting, IsRefusedBeforeAnythingIsMade)
{
    scratch_dir dir;
    qorvel_run run(dir.path(), { "s", "sh", "-c", "echo started > started" },
        { "export " + GetParam().assignment });
    auto status = run.wait_exit(5000ms);
    ASSERT_TRUE(status);
    EXPECT_EQ(describe_status(*status), "exited 1");
    EXPECT_EQ(run.standard_error(), GetParam().line);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    EXPECT_TRUE(processes_in(dir.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Values, BadSetting,
    ::testing::Values(bad_setting_case { "SizeOneNumber", "QORVEL_SIZE=80", SIZE_LINE },
        bad_setting_case { "SizeZeroColumns", "QORVEL_SIZE=0x24", SIZE_LINE },
        bad_setting_case { "SizeThreeNumbers", "QORVEL_SIZE=80x24x1", SIZE_LINE },
        bad_setting_case { "SizeLetters", "QORVEL_SIZE=abc", SIZE_LINE },
        bad_setting_case { "SizeTooWide", "QORVEL_SIZE=100000x24", SIZE_LINE },
        bad_setting_case { "SizeEmpty", "QORVEL_SIZE=", SIZE_LINE },
        bad_setting_case { "IdleNegative", "QORVEL_IDLE_LIMIT=-1", IDLE_LINE },
        bad_setting_case { "IdleFraction", "QORVEL_IDLE_LIMIT=1.5", IDLE_LINE },
        bad_setting_case { "IdleWithUnit", "QORVEL_IDLE_LIMIT=10s", IDLE_LINE },
        bad_setting_case { "IdleTooLarge", "QORVEL_IDLE_LIMIT=2000001", IDLE_LINE },
        bad_setting_case { "IdleEmpty", "QORVEL_IDLE_LIMIT=", IDLE_LINE },
        bad_setting_case { "IdleLetters", "QORVEL_IDLE_LIMIT=never", IDLE_LINE },
        bad_setting_case { "BufLimitTooSmall", "QORVEL_BUF_LIMIT=1023K", BUF_LIMIT_LINE },
        bad_setting_case { "BufLimitTooLarge", "QORVEL_BUF_LIMIT=1025G", BUF_LIMIT_LINE },
        bad_setting_case { "BufLimitDecimalUnit", "QORVEL_BUF_LIMIT=64MB", BUF_LIMIT_LINE },
        bad_setting_case { "BufLimitNegative", "QORVEL_BUF_LIMIT=-8M", BUF_LIMIT_LINE },
        bad_setting_case { "BufLimitEmpty", "QORVEL_BUF_LIMIT=", BUF_LIMIT_LINE },
        bad_setting_case { "TimingYes", "QORVEL_TIMING=yes", TIMING_LINE },
        bad_setting_case { "TimingTwo", "QORVEL_TIMING=2", TIMING_LINE },
        bad_setting_case { "TimingEmpty", "QORVEL_TIMING=", TIMING_LINE }),
    ::testing::PrintToStringParamName());

// The one scenario that waits out the default limit: the client library and
// qorvel-attach only check that they ask the session program for none.
TEST(IdleLimit, ZeroKeepsAnUnfetchedSessionAndIsNotPassedOn)
{
    live_session s({ "sh", "-c", "echo \"[${QORVEL_IDLE_LIMIT-unset}]\"; exec cat" },
        { "export QORVEL_IDLE_LIMIT=0" });
    // With a limit, the relay ends when it runs out: past the default one and
    // its slack, it still waits for a reader.
    pid_t relay = worker_of(s.run->pid(), "qorvel-relay");
    ASSERT_NE(relay, 0);
    const std::chrono::seconds past_the_default(qorvel::DEFAULT_IDLE_LIMIT_SECONDS + 3);
    EXPECT_FALSE(wait_until([&] { return !process_running(relay); }, past_the_default))
        << "the relay ended although the session has no idle limit";
    EXPECT_TRUE(s.run->running());
    ASSERT_TRUE(type(s.paths, "still-here\n"));
    std::string seen = s.fetch_until("still-here\nstill-here\n");
    EXPECT_EQ(seen, "[unset]\nstill-here\nstill-here\n");
    s.end_and_check();
}

// The limit runs from the end of the last fetch. (A fetch that finds no
// output is answered only after about ten seconds, so every fetch here has
// something waiting.)
TEST(IdleLimit, CountsFromTheLastFetch)
{
    live_session s({ "cat" }, { "export QORVEL_IDLE_LIMIT=3" });
    // Keep the session alive well past its limit, then stop fetching.
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(1s);
        ASSERT_TRUE(type(s.paths, "x\n"));
        ASSERT_NE(s.fetch_until("x\nx\n"), "");
    }
    EXPECT_TRUE(s.run->running());
    auto last_fetch = steady::now();
    auto status = s.run->wait_exit(20000ms);
    double took = seconds_since(last_fetch);
    ASSERT_TRUE(status);
    EXPECT_EQ(signal_of(*status), SIGTERM) << describe_status(*status);
    EXPECT_GT(took, 6.5); // three seconds, then the grace pause
    EXPECT_LT(took, 11.0);
    EXPECT_EQ(leftovers(s.dir.path(), "s"), "");
}

} // namespace
} // namespace e2e
