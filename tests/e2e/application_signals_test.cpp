// The application starts as a login would start it: every signal at its
// default action and none blocked, whatever the session program's starter
// left ignored or blocked (a script's "&" ignores INT and QUIT), so that
// Ctrl-C typed into <id>_in interrupts it.

#include "harness.h"

#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace e2e {
namespace {

// A starter that ignores INT and QUIT, as sh does for "cmd &", and blocks
// USR1 and TERM: the prelude execs a python that sets this up and then execs
// the session program with the harness's arguments.
const char* const CARELESS_STARTER
    = "trap '' INT QUIT; exec python3 -c 'import os, signal, sys; "
      "signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1, signal.SIGTERM}); "
      "os.execv(sys.argv[1], sys.argv[1:])' \"$0\" \"$@\"";

// The signals in a mask of a /proc/PID/status text ("SigIgn:\t...06": INT,
// QUIT) that a program can change: not the C library's own between 31 and
// SIGRTMIN, which a posix_spawn starter leaves ignored and nobody may touch.
std::vector<int> signals_in(const std::string& status, const std::string& field)
{
    std::size_t at = status.find(field + ":\t");
    if (at == std::string::npos)
        return { -1 };
    unsigned long long mask = std::stoull(status.substr(at + field.size() + 2, 16), nullptr, 16);
    std::vector<int> found;
    for (int sig = 1; sig <= 64; ++sig)
        if ((mask >> (sig - 1) & 1) && (sig < 32 || sig >= SIGRTMIN))
            found.push_back(sig);
    return found;
}

TEST(ApplicationSignals, AreAtTheirDefaultsAndNoneIsBlocked)
{
    if (std::system("command -v python3 >/dev/null") != 0)
        GTEST_SKIP() << "python3 is not installed";
    live_session s(
        { "sh", "-c", "cat /proc/self/status > status; exec sleep 30" }, { CARELESS_STARTER });
    ASSERT_TRUE(wait_until(
        [&] { return read_file(s.dir / "status").find("SigCgt") != std::string::npos; }, 5000ms));
    std::string status = read_file(s.dir / "status");
    EXPECT_EQ(signals_in(status, "SigIgn"), std::vector<int> {}) << "ignored signals reached cat";
    EXPECT_EQ(signals_in(status, "SigBlk"), std::vector<int> {}) << "blocked signals reached cat";
    // The session program itself keeps what its starter chose: SIGTERM, which
    // it cannot take while blocked, still ends it.
    s.end_and_check(SIGHUP);
}

TEST(ApplicationSignals, CtrlCInterruptsAnApplicationStartedInTheBackground)
{
    if (std::system("command -v python3 >/dev/null") != 0)
        GTEST_SKIP() << "python3 is not installed";
    live_session s({ "sleep", "30" }, { CARELESS_STARTER });
    auto typed = steady::now();
    ASSERT_TRUE(type(s.paths, "\x03"));
    // sleep dies of SIGINT; the session then ends by itself after its grace pause.
    auto status = s.run->wait_exit(12000ms);
    ASSERT_TRUE(status) << "Ctrl-C did not end sleep";
    EXPECT_LT(seconds_since(typed), 8.0);
    EXPECT_EQ(signal_of(*status), SIGTERM) << describe_status(*status);
    EXPECT_EQ(leftovers(s.dir.path(), "s"), "");
}

} // namespace
} // namespace e2e
