// How a session ends: by its application, by a signal to the main process,
// by signals that arrive during the grace pause, by signals its starter had
// ignored, and by the death of the main process itself.

#include "harness.h"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace e2e {
namespace {

// An application that records which termination signal reached it.
const std::vector<std::string> RECORDING_APP = { SIGNAL_RECORDER };

struct ending_session {
    scratch_dir dir;
    session_paths paths { dir.path(), "s" };
    std::unique_ptr<qorvel_run> run;

    ending_session(const std::vector<std::string>& app, const launch_options& options = {})
    {
        std::vector<std::string> args = { "s" };
        args.insert(args.end(), app.begin(), app.end());
        run = std::make_unique<qorvel_run>(dir.path(), args, options);
        EXPECT_TRUE(wait_for_session(paths));
    }
    bool app_ready() { return wait_until([&] { return exists(dir / "ready"); }, 5000ms); }
    std::string app_got() { return read_file(dir / "got"); }
    // The application has received sig (the terminal's hang-up may come too).
    bool app_received(const std::string& name)
    {
        return wait_until([&] { return app_got().find(name + "\n") != std::string::npos; }, 3000ms);
    }
};

// Keeps fetching in the background so the relay's own time limit never ends
// the session during a test about something else.
class keep_fetching {
public:
    explicit keep_fetching(const std::string& out_path)
        : thread_([this, out_path] {
            while (!stop_)
                if (!fetch(out_path, 500ms, [this] { return stop_.load(); }))
                    std::this_thread::sleep_for(20ms);
        })
    {
    }
    ~keep_fetching()
    {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_ { false };
    std::thread thread_;
};

TEST(Termination, TheApplicationExitingEndsTheSessionAfterTheGracePause)
{
    ending_session s({ "sh", "-c", "sleep 0.5; echo bye" });
    auto start = steady::now();
    std::string output = fetch_until_end(s.paths.out, *s.run);
    auto status = s.run->wait_exit(15000ms);
    double took = seconds_since(start);
    ASSERT_TRUE(status);
    EXPECT_EQ(signal_of(*status), SIGTERM) << describe_status(*status);
    EXPECT_EQ(output, "bye\n");
    EXPECT_GT(took, 4.5);
    EXPECT_LT(took, 9.0);
    EXPECT_EQ(leftovers(s.dir.path(), "s"), "");
}

class EndingSignal : public ::testing::TestWithParam<int> { };

TEST_P(EndingSignal, ReachesTheWorkersAfterTheGraceAndEndsTheProgram)
{
    int sig = GetParam();
    ending_session s(RECORDING_APP);
    ASSERT_TRUE(s.app_ready());
    keep_fetching fetcher(s.paths.out);
    auto start = steady::now();
    ASSERT_EQ(::kill(s.run->pid(), sig), 0);
    std::this_thread::sleep_for(3000ms);
    EXPECT_EQ(s.app_got(), "") << "the application was signalled before the grace pause ended";
    for (const auto& p : s.paths.all())
        EXPECT_TRUE(exists(p)) << p << " removed during the grace pause";
    auto status = s.run->wait_exit(15000ms);
    double took = seconds_since(start);
    ASSERT_TRUE(status);
    EXPECT_EQ(signal_of(*status), sig) << describe_status(*status);
    EXPECT_GT(took, 4.5);
    EXPECT_LT(took, 9.0);
    EXPECT_TRUE(s.app_received(sig == SIGINT ? "INT" : sig == SIGHUP ? "HUP" : "TERM")) << s.app_got();
    EXPECT_EQ(leftovers(s.dir.path(), "s"), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, EndingSignal, ::testing::Values(SIGINT, SIGHUP, SIGTERM),
    [](const auto& param_info) { return std::string(sigabbrev_np(param_info.param)); });

TEST(Termination, ADifferentSignalDuringTheGraceTakesOverWithAPauseOfItsOwn)
{
    ending_session s(RECORDING_APP);
    ASSERT_TRUE(s.app_ready());
    keep_fetching fetcher(s.paths.out);
    auto start = steady::now();
    ::kill(s.run->pid(), SIGINT);
    std::this_thread::sleep_for(2000ms);
    ::kill(s.run->pid(), SIGTERM);
    auto status = s.run->wait_exit(20000ms);
    double took = seconds_since(start);
    ASSERT_TRUE(status);
    EXPECT_EQ(signal_of(*status), SIGTERM) << describe_status(*status);
    EXPECT_GT(took, 6.5); // two seconds, then a fresh five
    EXPECT_LT(took, 11.0);
    EXPECT_TRUE(s.app_received("TERM")) << s.app_got();
    EXPECT_EQ(leftovers(s.dir.path(), "s"), "");
}

TEST(Termination, TheSameSignalAgainDoesNotProlongTheGrace)
{
    ending_session s(RECORDING_APP);
    ASSERT_TRUE(s.app_ready());
    keep_fetching fetcher(s.paths.out);
    auto start = steady::now();
    ::kill(s.run->pid(), SIGINT);
    std::this_thread::sleep_for(2000ms);
    ::kill(s.run->pid(), SIGINT);
    auto status = s.run->wait_exit(20000ms);
    double took = seconds_since(start);
    ASSERT_TRUE(status);
    EXPECT_EQ(signal_of(*status), SIGINT) << describe_status(*status);
    EXPECT_GT(took, 4.5);
    EXPECT_LT(took, 6.8);
    EXPECT_EQ(leftovers(s.dir.path(), "s"), "");
}

TEST(Termination, WithSigtermIgnoredByTheStarterTheSessionStillEndsCleanly)
{
    // The workers inherit SIGTERM ignored, so only SIGKILL can end them.
    ending_session s({ "sh", "-c", "sleep 0.3; echo done" }, { "trap '' TERM" });
    std::string output = fetch_until_end(s.paths.out, *s.run);
    auto status = s.run->wait_exit(15000ms);
    ASSERT_TRUE(status);
    EXPECT_EQ(signal_of(*status), SIGTERM) << describe_status(*status);
    EXPECT_EQ(output, "done\n");
    EXPECT_EQ(leftovers(s.dir.path(), "s"), "");
}

TEST(Termination, ASignalIgnoredByTheStarterStaysIgnored)
{
    ending_session s({ "sleep", "60" }, { "trap '' HUP" });
    keep_fetching fetcher(s.paths.out);
    ::kill(s.run->pid(), SIGHUP);
    std::this_thread::sleep_for(6000ms);
    EXPECT_TRUE(s.run->running());
    for (const auto& p : s.paths.all())
        EXPECT_TRUE(exists(p)) << p;
    ::kill(s.run->pid(), SIGTERM);
    auto status = s.run->wait_exit(15000ms);
    ASSERT_TRUE(status);
    EXPECT_EQ(signal_of(*status), SIGTERM);
    EXPECT_EQ(leftovers(s.dir.path(), "s"), "");
}

// A child that blocks in open() on a FIFO; reports how the open and a first
// read or write went, through its exit status.
pid_t blocked_opener(const std::string& path, bool reader)
{
    pid_t pid = ::fork();
    if (pid == 0) {
        alarm(30); // never outlive the test
        int fd = ::open(path.c_str(), reader ? O_RDONLY : O_WRONLY);
        if (fd < 0)
            _exit(10);
        if (reader) {
            char byte;
            _exit(::read(fd, &byte, 1) == 0 ? 0 : 11); // end-of-file
        }
        // Its first write may still slip into the pipe while the session
        // releases it; the next one has to meet the broken pipe.
        signal(SIGPIPE, SIG_IGN);
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (::write(fd, "x", 1) == -1)
                _exit(errno == EPIPE ? 0 : 12);
            ::usleep(100000);
        }
        _exit(13);
    }
    return pid;
}

std::optional<int> wait_child(pid_t pid, ms limit)
{
    auto deadline = steady::now() + limit;
    int status = 0;
    while (steady::now() < deadline) {
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return status;
        std::this_thread::sleep_for(10ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return std::nullopt;
}

TEST(Termination, FrontEndsBlockedOnTheFifosAreReleased)
{
    ending_session s({ "sleep", "60" });
    // The feeder's end makes the session shut down; from then on nobody
    // reads <id>_in. Nobody fetched, so nobody serves <id>_out either once
    // the relay is gone.
    pid_t feeder = 0;
    for (pid_t kid : children_of(s.run->pid()))
        if (process_name(kid) == "qorvel-feeder")
            feeder = kid;
    ASSERT_NE(feeder, 0);
    ::kill(feeder, SIGKILL);
    std::this_thread::sleep_for(500ms);
    pid_t writer = blocked_opener(s.paths.in, false);
    pid_t reader = 0;
    pid_t relay = 0;
    for (pid_t kid : children_of(s.run->pid()))
        if (process_name(kid) == "qorvel-relay")
            relay = kid;
    ASSERT_NE(relay, 0);
    ::kill(relay, SIGKILL);
    std::this_thread::sleep_for(200ms);
    reader = blocked_opener(s.paths.out, true);

    auto status = s.run->wait_exit(15000ms);
    ASSERT_TRUE(status);
    EXPECT_EQ(signal_of(*status), SIGTERM);
    auto writer_status = wait_child(writer, 3000ms);
    auto reader_status = wait_child(reader, 3000ms);
    ASSERT_TRUE(writer_status) << "a writer hangs on the ended session";
    ASSERT_TRUE(reader_status) << "a reader hangs on the ended session";
    EXPECT_EQ(describe_status(*writer_status), "exited 0");
    EXPECT_EQ(describe_status(*reader_status), "exited 0");
    EXPECT_EQ(leftovers(s.dir.path(), "s"), "");
}

TEST(Termination, WorkersDieWithAKilledMainProcessAndTheApplicationGetsTheHangUp)
{
    ending_session s(RECORDING_APP);
    ASSERT_TRUE(s.app_ready());
    ::kill(s.run->pid(), SIGKILL);
    auto status = s.run->wait_exit(5000ms);
    ASSERT_TRUE(status);
    EXPECT_TRUE(wait_until([&] { return processes_in(s.dir.path()).empty(); }, 5000ms))
        << processes_in(s.dir.path()).size() << " processes left";
    EXPECT_TRUE(s.app_received("HUP")) << s.app_got();
}

TEST(Termination, ASignalDuringStartUpStillLeadsToAnOrderlyEnd)
{
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        scratch_dir dir;
        qorvel_run run(dir.path(), { "s", "sleep", "60" });
        std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
        ::kill(run.pid(), SIGTERM);
        auto status = run.wait_exit(15000ms);
        ASSERT_TRUE(status);
        // Before the program took over its signals it dies at once; after,
        // it ends in order. Either way by SIGTERM, and nothing is left.
        EXPECT_EQ(signal_of(*status), SIGTERM) << describe_status(*status);
        EXPECT_EQ(leftovers(dir.path(), "s"), "");
    }
}

} // namespace
} // namespace e2e
