// Many short sessions side by side: each delivers its whole output and
// leaves nothing behind.

#include "harness.h"

#include <csignal>
#include <gtest/gtest.h>
#include <thread>

namespace e2e {
namespace {

TEST(Race, ManyShortSessionsInParallelEachDeliverTheirLine)
{
    constexpr int SESSIONS = 40;
    std::vector<std::string> problems(SESSIONS);
    std::vector<std::thread> front_ends;
    for (int i = 0; i < SESSIONS; ++i) {
        front_ends.emplace_back([i, &problems] {
            scratch_dir dir;
            std::string id = "race" + std::to_string(i);
            std::string line = "line-" + std::to_string(i) + "-" + std::string(60, 'z');
            qorvel_run run(dir.path(), { id, "echo", line });
            session_paths paths(dir.path(), id);
            if (!wait_for_session(paths, 10000ms)) {
                problems[i] = "no session files";
                return;
            }
            std::string output = fetch_until_end(paths.out, run);
            auto status = run.wait_exit(20000ms);
            if (output != line + "\n")
                problems[i] += "output '" + output + "'; ";
            if (!status || signal_of(*status) != SIGTERM)
                problems[i]
                    += "ended as " + (status ? describe_status(*status) : "still running") + "; ";
            std::string left = leftovers(dir.path(), id);
            if (!left.empty())
                problems[i] += "left " + left;
        });
    }
    for (auto& f : front_ends)
        f.join();
    for (int i = 0; i < SESSIONS; ++i)
        EXPECT_EQ(problems[i], "") << "session " << i;
}

} // namespace
} // namespace e2e
