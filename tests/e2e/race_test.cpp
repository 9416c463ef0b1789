// Many short sessions side by side in one directory, as a back-end keeps
// them: each delivers its whole output, and together they leave nothing.

#include "harness.h"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

namespace e2e {
namespace {

// Runs forty sessions at once in one shared directory, each driven by its own thread, which
// fetches the output to its end and then waits for the exit. The threads only note failures as
// text; the main thread joins them before it asserts on those notes and on what is left.
TEST(Race, ManyShortSessionsInOneDirectoryEachDeliverTheirLine)
{
    constexpr int SESSIONS = 40;
    scratch_dir dir;
    // Sized up front and indexed by session, so the threads write to separate elements and need no
    // lock.
    std::vector<std::string> problems(SESSIONS);
    std::vector<std::thread> front_ends;
    for (int i = 0; i < SESSIONS; ++i) {
        // i is copied because the loop goes on changing it.
        front_ends.emplace_back([i, &dir, &problems] {
            std::string id = "race" + std::to_string(i);
            std::string line = "line-" + std::to_string(i) + "-" + std::string(60, 'z');
            qorvel_run run(dir.path(), { id, "echo", line });
            session_paths paths = session_in(dir.path(), id);
            if (!wait_for_session(paths, 10000ms)) {
                problems[i] = "no session files";
                return;
            }
            std::string output = fetch_until_end(paths, run);
            auto status = run.wait_exit(20000ms);
            if (output != line + "\n")
                problems[i] += "output '" + output + "'; ";
            // Even with echo finished, a session is expected to end by SIGTERM, not by a plain
            // exit.
            if (!status || signal_of(*status) != SIGTERM)
                problems[i]
                    += "ended as " + (status ? describe_status(*status) : "still running") + "; ";
            for (const auto& p : files_of(paths))
                if (exists(p))
                    problems[i] += "left " + p + "; ";
        });
    }
    for (auto& f : front_ends)
        f.join();
    for (int i = 0; i < SESSIONS; ++i)
        EXPECT_EQ(problems[i], "") << "session " << i;
    EXPECT_TRUE(wait_until([&] { return processes_in(dir.path()).empty(); }, 8000ms))
        << processes_in(dir.path()).size() << " processes left";
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

} // namespace
} // namespace e2e
