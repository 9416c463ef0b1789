// The child that start_session() forks, as a host program sees it: none of
// the host's signal handlers runs in it, the session starts with every
// signal at its default whatever the host set, the host's own signals are
// as they were, and a program that cannot be run is one line with the reason.

#include "fixture.h"
#include "posix/io.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace client_test {
namespace {

// The host: a handler that, run anywhere but in the host process itself,
// leaves a mark on a pipe.
pid_t host_pid = 0;
int marks_fd = -1;
extern "C" void mark_if_in_a_child(int)
{
    if (::getpid() != host_pid)
        (void)!::write(marks_fd, "x", 1);
}

// A signal can reach the child at any moment between fork and exec: the
// terminal's SIGWINCH, a kill to the host's process group. A fork handler
// sends them at the first moment, so every start meets that window.
volatile sig_atomic_t signal_the_children = 0;
extern "C" void signal_the_new_child()
{
    if (signal_the_children) {
        (void)::raise(SIGWINCH); // the host handles it
        (void)::raise(SIGTERM); // the host ignores it
    }
}

// The host's signals for one test: a handler for SIGWINCH and SIGUSR1,
// SIGTERM ignored, SIGUSR2 held; all as they were afterwards.
class host_signals {
public:
    host_signals()
    {
        host_pid = ::getpid();
        marks_ = qorvel::posix::open_pipe(O_NONBLOCK);
        marks_fd = marks_.write_end.get();
        struct sigaction marking { };
        marking.sa_handler = mark_if_in_a_child;
        sigemptyset(&marking.sa_mask);
        ::sigaction(SIGWINCH, &marking, &old_winch_);
        ::sigaction(SIGUSR1, &marking, &old_usr1_);
        struct sigaction ignoring { };
        ignoring.sa_handler = SIG_IGN;
        sigemptyset(&ignoring.sa_mask);
        ::sigaction(SIGTERM, &ignoring, &old_term_);
        sigset_t usr2;
        sigemptyset(&usr2);
        sigaddset(&usr2, SIGUSR2);
        ::pthread_sigmask(SIG_BLOCK, &usr2, &old_mask_);
    }
    ~host_signals()
    {
        signal_the_children = 0;
        ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
        ::sigaction(SIGTERM, &old_term_, nullptr);
        ::sigaction(SIGUSR1, &old_usr1_, nullptr);
        ::sigaction(SIGWINCH, &old_winch_, nullptr);
        marks_fd = -1;
    }
    host_signals(const host_signals&) = delete;
    host_signals& operator=(const host_signals&) = delete;

    // How many times a handler ran outside the host.
    std::size_t marks()
    {
        char got[64];
        ssize_t n = ::read(marks_.read_end.get(), got, sizeof got);
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }

private:
    qorvel::posix::pipe_ends marks_;
    struct sigaction old_winch_ {
    }, old_usr1_ {}, old_term_ {};
    sigset_t old_mask_ {};
};

// "SigBlk", "SigIgn" or "SigCgt" of /proc/PID/status: the signals held,
// ignored, handled.
std::string signal_set_of(pid_t pid, const std::string& field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0)
            return line.substr(line.find_first_not_of(" \t", field.size() + 1));
    return "(no " + field + ")";
}

constexpr const char* NO_SIGNALS = "0000000000000000";

TEST(StartedChild, RunsNoneOfTheHostsHandlers)
{
    host_signals host;
    static const bool hooked = ::pthread_atfork(nullptr, nullptr, signal_the_new_child) == 0;
    ASSERT_TRUE(hooked);
    scratch_dir dir("qorvel-client");
    for (const char* id : { "s0", "s1", "s2" }) {
        signal_the_children = 1;
        started_session session(dir / id, { "sleep", "60" });
        signal_the_children = 0;
        EXPECT_EQ(host.marks(), 0u) << "a handler of the host ran in its child";
        EXPECT_TRUE(qorvel::session_alive(session.paths())); // the signals did not end it
    }
}

TEST(StartedChild, StartsTheSessionWithEverySignalAtItsDefault)
{
    host_signals host;
    scratch_dir dir("qorvel-client");
    started_session session(dir / "s", { "sleep", "60" });
    // The application gets what the session program was given: nothing
    // ignored, nothing held.
    ASSERT_GT(session.app_pid(), 0);
    EXPECT_EQ(signal_set_of(session.app_pid(), "SigIgn"), NO_SIGNALS);
    EXPECT_EQ(signal_set_of(session.app_pid(), "SigBlk"), NO_SIGNALS);
    EXPECT_EQ(signal_set_of(session.app_pid(), "SigCgt"), NO_SIGNALS);
}

TEST(StartedChild, LeavesTheHostsSignalsAsTheyWere)
{
    host_signals host;
    scratch_dir dir("qorvel-client");
    started_session session(dir / "s", { "sleep", "60" });
    sigset_t mask;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_EQ(sigismember(&mask, SIGUSR2), 1);
    EXPECT_EQ(sigismember(&mask, SIGUSR1), 0);
    EXPECT_EQ(sigismember(&mask, SIGTERM), 0);
    struct sigaction now { };
    ::sigaction(SIGTERM, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    ::sigaction(SIGUSR1, nullptr, &now);
    EXPECT_EQ(now.sa_handler, mark_if_in_a_child);
    ::raise(SIGUSR1); // still the host's: it runs, in the host, and marks nothing
    EXPECT_EQ(host.marks(), 0u);
}

TEST(StartedChild, AProgramThatCannotBeRunIsOneLineWithTheReason)
{
    scratch_dir programs("qorvel-client");
    std::string not_a_program = programs / "qorvel";
    std::ofstream(not_a_program) << "neither a script nor a binary\n";
    ASSERT_EQ(::chmod(not_a_program.c_str(), 0755), 0);
    scratch_dir dir("qorvel-client");
    qorvel::start_options options;
    options.program = not_a_program;
    qorvel::session_paths paths(dir / "s");
    std::string message = error_of([&] {
        (void)qorvel::start_session(paths, { "sleep", "60" }, options);
    });
    EXPECT_EQ(message,
        "cannot start session " + paths.id + ": cannot run the session program " + not_a_program
            + ": " + std::strerror(ENOEXEC));
    EXPECT_TRUE(names_in(dir.path()).empty());
}

} // namespace
} // namespace client_test
