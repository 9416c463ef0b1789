// The session files as a front-end meets them: made in a fixed order, private
// to the user, the pid file naming the application, all gone at the end.

#include "harness.h"
#include "posix/unique_fd.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace e2e {
namespace {

// Names created (or, with IN_DELETE, removed) in dir, in the order the
// kernel reports them.
class creation_log {
public:
    explicit creation_log(const std::string& dir, uint32_t events = IN_CREATE | IN_MOVED_TO)
        : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        EXPECT_GE(inotify_add_watch(fd_.get(), dir.c_str(), events), 0);
    }
    std::vector<std::string> names()
    {
        alignas(inotify_event) char events[8192];
        ssize_t n;
        while ((n = ::read(fd_.get(), events, sizeof events)) > 0) {
            for (char* p = events; p < events + n;) {
                auto* event = reinterpret_cast<inotify_event*>(p);
                // FIFOs are made under a temporary name and renamed into place.
                if (event->len > 0 && std::string(event->name).rfind(".qorvel-", 0) != 0)
                    names_.emplace_back(event->name);
                p += sizeof(inotify_event) + event->len;
            }
        }
        return names_;
    }

private:
    qorvel::posix::unique_fd fd_;
    std::vector<std::string> names_;
};

TEST(SessionFiles, AppearInOrderPrivateAndThePidFileNamesTheApplication)
{
    scratch_dir dir;
    session_paths paths = session_in(dir.path(), "s");
    creation_log log(dir.path());
    qorvel_run run(dir.path(), { "s", "sh", "-c", "echo $$ > own_pid; exec sleep 30" });
    ASSERT_TRUE(wait_for_session(paths));
    ASSERT_TRUE(wait_until([&] { return exists(dir / "own_pid"); }, 5000ms));

    std::vector<std::string> order = log.names();
    order.erase(std::remove(order.begin(), order.end(), "own_pid"), order.end());
    EXPECT_EQ(order, (std::vector<std::string> { "s_pid", "s_buf", "s_out", "s_ctl", "s_in" }));

    for (const auto& p : files_of(paths)) {
        struct stat info { };
        ASSERT_EQ(::lstat(p.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u) << p;
    }
    struct stat out_info {
    }, in_info {}, buf_info {};
    ::lstat(paths.out.c_str(), &out_info);
    ::lstat(paths.in.c_str(), &in_info);
    ::lstat(paths.buf.c_str(), &buf_info);
    EXPECT_TRUE(S_ISFIFO(out_info.st_mode));
    EXPECT_TRUE(S_ISFIFO(in_info.st_mode));
    EXPECT_TRUE(S_ISREG(buf_info.st_mode));

    EXPECT_EQ(read_file(paths.pid), read_file(dir / "own_pid"));

    ::kill(run.pid(), SIGTERM);
    expect_ends_by(run, dir.path(), "s", SIGTERM);
}

TEST(SessionFiles, AreRemovedInOrderAtTheEnd)
{
    scratch_dir dir;
    session_paths paths = session_in(dir.path(), "s");
    qorvel_run run(dir.path(), { "s", "true" });
    ASSERT_TRUE(wait_for_session(paths));
    creation_log removals(dir.path(), IN_DELETE);
    auto status = run.wait_exit(15000ms);
    ASSERT_TRUE(status);
    EXPECT_EQ(removals.names(),
        (std::vector<std::string> { "s_buf", "s_in", "s_ctl", "s_out", "s_pid" }));
}

// A front-end that opens <id>_in for writing the moment the name appears
// must find the session holding it: the name never exists unopened, when a
// non-blocking open would fail with ENXIO and look like a session gone.
TEST(SessionFiles, TheInputPipeTakesWritersFromTheMomentItAppears)
{
    constexpr int SESSIONS = 12;
    std::vector<std::string> problems(SESSIONS);
    std::vector<std::thread> front_ends;
    for (int i = 0; i < SESSIONS; ++i) {
        front_ends.emplace_back([i, &problems] {
            scratch_dir dir;
            session_paths paths = session_in(dir.path(), "s");
            qorvel_run run(dir.path(), { "s", "sleep", "30" });
            auto deadline = steady::now() + 10s;
            qorvel::posix::unique_fd writer;
            while (!writer && steady::now() < deadline) {
                writer.reset(::open(paths.in.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
                if (!writer && errno != ENOENT) {
                    problems[i] = std::string("first open failed: ") + std::strerror(errno);
                    return;
                }
            }
            if (!writer)
                problems[i] = "no <id>_in within 10 s";
            ::kill(run.pid(), SIGKILL);
        });
    }
    for (auto& f : front_ends)
        f.join();
    for (int i = 0; i < SESSIONS; ++i)
        EXPECT_EQ(problems[i], "") << "session " << i;
}

} // namespace
} // namespace e2e
