// How a session ends: by its application, by a signal to the main process,
// by signals that arrive during the grace pause, by signals its starter had
// ignored, and by the death of the main process itself.

#include "harness.h"
#include "posix/signals.h"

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

// A session of the recording application: it tells which signals reached it.
struct recorded_session : live_session {
    using live_session::live_session;
    bool app_ready()
    {
        return wait_until([&] { return exists(dir / "ready"); }, 5000ms);
    }
    std::string app_got() { return read_file(dir / "got"); }
    // The application has received the signal (the terminal's hang-up may come too).
    bool app_received(const std::string& name)
    {
        return wait_until([&] { return app_got().find(name + "\n") != std::string::npos; }, 3000ms);
    }
};

// Keeps fetching in the background so the relay's own time limit never ends
// the session during a test about something else.
class keep_fetching {
public:
    explicit keep_fetching(const session_paths& paths)
        : thread_([this, paths] {
            while (!stop_)
                if (!fetch(paths, 500ms, [this] { return stop_.load(); }))
                    std::this_thread::sleep_for(20ms);
        })
    { }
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
    live_session s({ "sh", "-c", "sleep 0.5; echo bye" });
    auto start = steady::now();
    std::string output = fetch_until_end(s.paths, *s.run);
    auto status = s.run->wait_exit(15000ms);
    double took = seconds_since(start);
    ASSERT_TRUE(status);
    EXPECT_EQ(signal_of(*status), SIGTERM) << describe_status(*status);
    EXPECT_EQ(output, "bye\n");
    EXPECT_GT(took, 4.5);
    EXPECT_LT(took, 9.0);
    EXPECT_EQ(leftovers(s.dir.path(), "s"), "");
}

// An interactive shell ignores SIGTERM; the terminal's hang-up, once the
// session has let go of the master side, still ends it.
TEST(Termination, AnInteractiveShellIgnoringSigtermIsEndedByTheHangUp)
{
    live_session s({ "bash", "--norc", "--noprofile", "-i" });
    ASSERT_TRUE(type(s.paths, "echo shell-$((6*7))\r"));
    EXPECT_NE(s.fetch_until("shell-42").find("shell-42"), std::string::npos);
    s.end_and_check(SIGTERM); // includes: no process left, the shell too
}

class EndingSignal : public ::testing::TestWithParam<int> { };

TEST_P(EndingSignal, ReachesTheWorkersAfterTheGraceAndEndsTheProgram)
{
    int sig = GetParam();
    recorded_session s(RECORDING_APP);
    ASSERT_TRUE(s.app_ready());
    keep_fetching fetcher(s.paths);
    auto start = steady::now();
    ASSERT_EQ(::kill(s.run->pid(), sig), 0);
    std::this_thread::sleep_for(3000ms);
    EXPECT_EQ(s.app_got(), "") << "the application was signalled before the grace pause ended";
    for (const auto& p : files_of(s.paths))
        EXPECT_TRUE(exists(p)) << p << " removed during the grace pause";
    auto status = s.run->wait_exit(15000ms);
    double took = seconds_since(start);
    ASSERT_TRUE(status);
    EXPECT_EQ(signal_of(*status), sig) << describe_status(*status);
    EXPECT_GT(took, 4.5);
    EXPECT_LT(took, 9.0);
    EXPECT_TRUE(s.app_received(sig == SIGINT ? "INT"
            : sig == SIGHUP                  ? "HUP"
                                             : "TERM"))
        << s.app_got();
    EXPECT_EQ(leftovers(s.dir.path(), "s"), "");
}

// INT, HUP and TERM are passed on as they are; every other signal whose
// default would end the program ends the session the same way, passes SIGTERM
// on to the application and still ends the program by itself.
INSTANTIATE_TEST_SUITE_P(Signals, EndingSignal,
    ::testing::Values(SIGINT, SIGHUP, SIGTERM, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
        SIGPROF, SIGPIPE, SIGXCPU, SIGRTMIN + 3),
    [](const auto& param_info) {
        const char* name = sigabbrev_np(param_info.param);
        return name != nullptr ? std::string(name)
                               : "RealTime" + std::to_string(param_info.param - SIGRTMIN);
    });

struct second_signal_case {
    const char* name;
    int second;
    int ends_by;
    double earliest, latest; // seconds after the first signal
};
void PrintTo(const second_signal_case& c, std::ostream* out)
{
    *out << c.name;
}

class SecondSignal : public ::testing::TestWithParam<second_signal_case> { };

// SIGINT, then two seconds later another signal: a different one takes over
// with a fresh pause of its own; the same one again changes nothing.
TEST_P(SecondSignal, DuringTheGracePause)
{
    const auto& c = GetParam();
    recorded_session s(RECORDING_APP);
    ASSERT_TRUE(s.app_ready());
    keep_fetching fetcher(s.paths);
    auto start = steady::now();
    ::kill(s.run->pid(), SIGINT);
    std::this_thread::sleep_for(2000ms);
    ::kill(s.run->pid(), c.second);
    auto status = s.run->wait_exit(20000ms);
    double took = seconds_since(start);
    ASSERT_TRUE(status);
    EXPECT_EQ(signal_of(*status), c.ends_by) << describe_status(*status);
    EXPECT_GT(took, c.earliest);
    EXPECT_LT(took, c.latest);
    EXPECT_TRUE(s.app_received(c.ends_by == SIGINT ? "INT" : "TERM")) << s.app_got();
    EXPECT_EQ(leftovers(s.dir.path(), "s"), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, SecondSignal,
    ::testing::Values(second_signal_case { "DifferentTakesOver", SIGTERM, SIGTERM, 6.5, 11.0 },
        second_signal_case { "SameChangesNothing", SIGINT, SIGINT, 4.5, 6.8 }),
    ::testing::PrintToStringParamName());

TEST(Termination, WithSigtermIgnoredByTheStarterTheSessionStillEndsCleanly)
{
    // The workers inherit SIGTERM ignored, so only SIGKILL can end them.
    live_session s({ "sh", "-c", "sleep 0.3; echo done" }, { "trap '' TERM" });
    std::string output = fetch_until_end(s.paths, *s.run);
    auto status = s.run->wait_exit(15000ms);
    ASSERT_TRUE(status);
    EXPECT_EQ(signal_of(*status), SIGTERM) << describe_status(*status);
    EXPECT_EQ(output, "done\n");
    EXPECT_EQ(leftovers(s.dir.path(), "s"), "");
}

TEST(Termination, ASignalIgnoredByTheStarterStaysIgnored)
{
    live_session s({ "sleep", "60" }, { "trap '' HUP QUIT" });
    keep_fetching fetcher(s.paths);
    ::kill(s.run->pid(), SIGHUP);
    ::kill(s.run->pid(), SIGQUIT);
    std::this_thread::sleep_for(6000ms);
    EXPECT_TRUE(s.run->running());
    for (const auto& p : files_of(s.paths))
        EXPECT_TRUE(exists(p)) << p;
    s.end_and_check(SIGTERM);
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
        (void)qorvel::posix::install_handler(SIGPIPE, SIG_IGN);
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
    live_session s({ "sleep", "60" });
    // The feeder's end makes the session shut down; from then on nobody
    // reads <id>_in. Nobody fetched, so nobody serves <id>_out either once
    // the relay is gone.
    pid_t feeder = worker_of(s.run->pid(), "qorvel-feeder");
    pid_t relay = worker_of(s.run->pid(), "qorvel-relay");
    ASSERT_NE(feeder, 0);
    ASSERT_NE(relay, 0);
    // Each opener comes once the main process has reaped the worker (its pid
    // is gone), so nobody is left at the other end of that FIFO.
    auto reaped
        = [](pid_t pid) { return wait_until([&] { return process_name(pid).empty(); }, 5000ms); };
    ::kill(feeder, SIGKILL);
    ASSERT_TRUE(reaped(feeder));
    pid_t writer = blocked_opener(s.paths.in, false);
    ::kill(relay, SIGKILL);
    ASSERT_TRUE(reaped(relay));
    pid_t reader = blocked_opener(s.paths.out, true);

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
    recorded_session s(RECORDING_APP);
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
