/*
 * Exercises the signal functions against real processes. Scenarios that change handlers or masks
 * run as a body handed to in_child, because that state belongs to the whole process, and the test
 * then judges the wait status that comes back. A body reports a failed step with its own nonzero
 * _exit code; one that runs to its end is expected to show as exit status 0. Where death by a
 * signal is the wanted outcome, the status must name that signal.
 */
#include "child_for_test.h"
#include "posix/deadline.h"
#include "posix/signals.h"

#include <cerrno>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// volatile sig_atomic_t is the type a handler may write and the interrupted code may read back.
volatile sig_atomic_t caught = 0;
void note_signal(int sig)
{
    caught = sig;
}

using posix_test::in_child;

TEST(InstallHandler, ReturnsThePreviousDispositionAndKeepsTheHandler)
{
    int status = in_child([] {
        if (qorvel::posix::install_handler(SIGUSR1, note_signal) != SIG_DFL)
            _exit(2);
        // Clearing caught makes the second round count: a one-shot handler would be gone by then,
        // and SIGUSR1's default action would kill the child.
        for (int round = 0; round < 2; ++round) { // still installed after the first
            caught = 0;
            ::raise(SIGUSR1);
            if (caught != SIGUSR1)
                _exit(3);
        }
        if (qorvel::posix::install_handler(SIGUSR1, SIG_IGN) != note_signal)
            _exit(4);
        if (!qorvel::posix::is_ignored(SIGUSR1) || qorvel::posix::is_ignored(SIGUSR2))
            _exit(5);
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(InstallHandler, FailingCallsSeeEintrWhenAskedTo)
{
    int status = in_child([] {
        (void)qorvel::posix::install_handler(
            SIGALRM, note_signal, qorvel::posix::on_interrupt::fail);
        // The write end stays open in this process. Were it closed, read would return 0 for end of
        // file at once instead of blocking until the alarm.
        int fds[2];
        if (::pipe(fds) != 0)
            _exit(2);
        ::alarm(1);
        char byte;
        ssize_t got = ::read(fds[0], &byte, 1); // nothing ever comes: only the alarm ends it
        if (got != -1 || errno != EINTR)
            _exit(3);
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(InstallHandler, RefusesSignalsThatCannotBeCaught)
{
    // Needs no child: sigaction refuses SIGKILL, so no disposition changes in the test process.
    EXPECT_EQ(qorvel::posix::install_handler(SIGKILL, note_signal), SIG_ERR);
}

TEST(ResetSignals, GivesTheDefaultsBackAndUnblocksAll)
{
    int status = in_child([] {
        (void)qorvel::posix::install_handler(SIGTERM, SIG_IGN);
        (void)qorvel::posix::install_handler(SIGINT, note_signal);
        sigset_t all;
        sigfillset(&all);
        sigprocmask(SIG_BLOCK, &all, nullptr);
        qorvel::posix::reset_signals();
        sigset_t now;
        sigprocmask(SIG_SETMASK, nullptr, &now);
        if (sigismember(&now, SIGTERM) || sigismember(&now, SIGINT))
            _exit(2);
        ::raise(SIGTERM); // ignored no longer: the child dies of it
        // Reached if SIGTERM were still ignored or blocked; the normal exit then fails the
        // WIFSIGNALED check.
        _exit(3);
    });
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

TEST(ResetSignals, DropsWhatCameWhileHeldAndIgnored)
{
    int status = in_child([] {
        (void)qorvel::posix::install_handler(SIGTERM, SIG_IGN);
        sigset_t all;
        sigfillset(&all);
        // Must come before the raise: an ignored signal that is not blocked is discarded at once,
        // which would leave nothing pending to drop.
        sigprocmask(SIG_BLOCK, &all, nullptr);
        ::raise(SIGTERM); // held, so kept pending although ignored
        // Going straight to SIG_DFL would keep the SIGTERM pending, and the unblock would then
        // kill the child. Setting SIG_IGN first discards it, so the body returns.
        qorvel::posix::reset_signals();
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A table: each signal, held or not, with or without a handler before.
struct end_case {
    const char* name;
    int sig;
    bool blocked;
    bool handled;
};
// GoogleTest finds this by argument-dependent lookup and PrintToStringParamName takes the test's
// name from it, so a name has to be unique and made of letters, digits or underscores.
void PrintTo(const end_case& c, std::ostream* out)
{
    *out << c.name;
}

class EndBySignal : public testing::TestWithParam<end_case> { };

TEST_P(EndBySignal, EndsByThatSignal)
{
    end_case c = GetParam();
    int status = in_child([c] {
        if (c.handled)
            (void)qorvel::posix::install_handler(c.sig, note_signal);
        if (c.blocked) {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, c.sig);
            sigprocmask(SIG_BLOCK, &set, nullptr);
        }
        // For hup_blocked_and_handled, note_signal gives way to SIG_DFL, the raised SIGHUP waits
        // behind the mask, and the unblock delivers it.
        qorvel::posix::end_by_signal(c.sig);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), c.sig);
}

INSTANTIATE_TEST_SUITE_P(Cases, EndBySignal,
    testing::Values(end_case { "term", SIGTERM, false, false },
        end_case { "term_blocked", SIGTERM, true, false },
        end_case { "int_handled", SIGINT, false, true },
        end_case { "hup_blocked_and_handled", SIGHUP, true, true }),
    ::testing::PrintToStringParamName());

TEST(EndBySignal, ExitsWithStatus128PlusSignalWhereTheDefaultIsToGoOn)
{
    // SIGCHLD's default action is to do nothing, so control gets past the raise and the unblock to
    // _exit. Where SIGCHLD is 17 the status is 145, which fits the eight bits WEXITSTATUS keeps.
    int status = in_child([] { qorvel::posix::end_by_signal(SIGCHLD); });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGCHLD);
}

} // namespace
