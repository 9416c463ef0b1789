// A start-up that fails part way: one line, status 1, and nothing left of
// what was already started or made.

#include "harness.h"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

namespace e2e {
namespace {

// Directories the pid file cannot be made in; the application has already
// started by then and must not survive.
TEST(StartupFailure, AnUnusableDirectoryFailsWithOneLineAndLeavesNothing)
{
    struct {
        std::string id;
        std::string line;
    } cases[] = {
        { "missing/s",
            "failed - missing/s_pid: cannot create the pid file: No such file or directory\n" },
        { "/sys/s", "failed - /sys/s_pid: cannot create the pid file: Permission denied\n" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        scratch_dir dir;
        qorvel_run run(dir.path(), { c.id, "sleep", "60" });
        auto status = run.wait_exit(5000ms);
        ASSERT_TRUE(status);
        EXPECT_EQ(describe_status(*status), "exited 1");
        EXPECT_EQ(run.standard_error(), c.line);
        EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
        EXPECT_TRUE(wait_until([&] { return processes_in(dir.path()).empty(); }, 5000ms))
            << "the application must not survive";
    }
}

// With few descriptors to spare, start-up breaks off at a different step for
// each limit. Whatever the step, the rule holds: either a session that runs,
// or one failure line, status 1 and nothing left.
TEST(StartupFailure, RunningOutOfDescriptorsAtAnyStepLeavesNothing)
{
    struct outcome {
        std::optional<int> status;
        std::string err;
        std::string left;
        bool dir_empty = false;
    };
    constexpr int LOWEST = 4, HIGHEST = 16;
    std::vector<outcome> outcomes(HIGHEST + 1);
    std::vector<std::thread> runs;
    for (int limit = LOWEST; limit <= HIGHEST; ++limit)
        runs.emplace_back([limit, &outcomes] {
            scratch_dir dir;
            qorvel_run run(dir.path(), { "s", "sh", "-c", "echo up" },
                { "ulimit -n " + std::to_string(limit) });
            outcome& o = outcomes[limit];
            o.status = run.wait_exit(20000ms);
            o.err = run.standard_error();
            o.left = leftovers(dir.path(), "s");
            o.dir_empty = std::filesystem::is_empty(dir.path());
        });
    for (auto& r : runs)
        r.join();

    int failures = 0;
    for (int limit = LOWEST; limit <= HIGHEST; ++limit) {
        SCOPED_TRACE("descriptor limit " + std::to_string(limit));
        const outcome& o = outcomes[limit];
        ASSERT_TRUE(o.status);
        if (signal_of(*o.status) == SIGTERM) {
            EXPECT_EQ(o.err, ""); // it ran, and ended as any session does
        } else {
            ++failures;
            EXPECT_EQ(describe_status(*o.status), "exited 1");
            EXPECT_EQ(o.err.rfind("failed - ", 0), 0u) << o.err;
            EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
        }
        EXPECT_EQ(o.left, "");
        EXPECT_TRUE(o.dir_empty);
    }
    EXPECT_GT(failures, 0) << "no limit was low enough to make start-up fail";
}

} // namespace
} // namespace e2e
