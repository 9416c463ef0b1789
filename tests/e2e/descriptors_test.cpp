// What each process of a session holds open: the application only its
// terminal, whatever its starter left open; each worker only what its role
// needs.

#include "harness.h"

#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <unistd.h>

namespace e2e {
namespace {

namespace fs = std::filesystem;

// fd number -> what it refers to, as /proc shows it.
std::map<int, std::string> descriptors_of(pid_t pid)
{
    std::map<int, std::string> held;
    std::error_code error;
    for (const auto& entry :
        fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code unreadable;
        auto target = fs::read_symlink(entry.path(), unreadable);
        held[std::stoi(entry.path().filename().string())] = target.string();
    }
    return held;
}

// The access mode an fd was opened with ("flags:" in fdinfo, octal).
int access_mode_of(pid_t pid, int fd)
{
    std::string info = read_file("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
    auto at = info.find("flags:");
    return at == std::string::npos ? -1 : std::stoi(info.substr(at + 6), nullptr, 8) & O_ACCMODE;
}

TEST(Descriptors, TheApplicationGetsOnlyItsTerminalWhateverTheStarterLeftOpen)
{
    launch_options careless;
    careless.open_fds = { 3, 10, 251 };
    live_session s({ "sleep", "30" }, careless);
    pid_t app = static_cast<pid_t>(std::stol(read_file(s.paths.pid)));
    ASSERT_TRUE(wait_until([&] { return process_name(app) == "sleep"; }, 5000ms))
        << "the application did not start";
    // The program's own start-up holds files open for moments (the loader's
    // libraries, sleep's locale), and between them it holds three, which is
    // why counting cannot tell it is done: look once it sleeps. (Where the
    // kernel names no wait channel, a sleeping state stands in.)
    auto asleep = [&] {
        std::string wchan = read_file("/proc/" + std::to_string(app) + "/wchan");
        if (wchan.empty() || wchan == "0")
            return test_support::process_state(app) == 'S';
        return wchan.find("nanosleep") != std::string::npos;
    };
    ASSERT_TRUE(wait_until(asleep, 5000ms)) << "the application did not go to sleep";
    auto held = descriptors_of(app);
    ASSERT_EQ(held.size(), 3u) << "the application holds more than its terminal";
    for (int fd : { 0, 1, 2 })
        EXPECT_EQ(held[fd].rfind("/dev/pts/", 0), 0u) << fd << " -> " << held[fd];
    s.end_and_check();
}

TEST(Descriptors, EachWorkerHoldsOnlyWhatItsRoleNeeds)
{
    launch_options careless;
    careless.open_fds = { 10, 251 };
    live_session s({ "sleep", "30" }, careless);
    pid_t capture = worker_of(s.run->pid(), "qorvel-capture");
    pid_t relay = worker_of(s.run->pid(), "qorvel-relay");
    pid_t feeder = worker_of(s.run->pid(), "qorvel-feeder");
    ASSERT_GT(capture, 0);
    ASSERT_GT(relay, 0);
    ASSERT_GT(feeder, 0);

    for (pid_t worker : { capture, relay, feeder }) {
        auto held = descriptors_of(worker);
        EXPECT_EQ(held.count(10) + held.count(251), 0u)
            << process_name(worker) << " kept what the starter left open";
        for (const auto& [fd, target] : held) {
            EXPECT_EQ(target.find("signalfd"), std::string::npos)
                << process_name(worker) << " holds the main process's signalfd as fd " << fd;
        }
    }
    for (const auto& [fd, target] : descriptors_of(relay)) {
        EXPECT_EQ(target.find("ptmx"), std::string::npos)
            << "the relay holds the terminal's master as fd " << fd;
    }
    for (const auto& [fd, target] : descriptors_of(capture)) {
        bool pipe_end = target.rfind("pipe:", 0) == 0;
        EXPECT_TRUE(!pipe_end || access_mode_of(capture, fd) == O_WRONLY)
            << "the capture holds the bell's listening end as fd " << fd;
    }
    s.end_and_check();
}

} // namespace
} // namespace e2e
