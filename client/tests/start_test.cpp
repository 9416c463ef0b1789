// Starting sessions through the library, and knowing whether they are alive:
// against the real session program.

#include "fixture.h"

#include <algorithm>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/wait.h>

namespace client_test {
namespace {

using qorvel::session_paths;

TEST(StartSession, ReturnsOnceReadyWithTheFilesInPlaceAndTheLockHeld)
{
    scratch_dir dir("qorvel-client");
    started_session session(dir / "s", { "sh", "-c", "exec sleep 60" });

    EXPECT_TRUE(qorvel::session_ready(session.paths()));
    EXPECT_TRUE(qorvel::session_alive(session.paths()));
    EXPECT_EQ(names_in(dir.path()),
        (std::vector<std::string> { "s_buf", "s_ctl", "s_in", "s_out", "s_pid" }));
    // The pid in s_pid is the application's, not the session program's.
    ASSERT_GT(session.app_pid(), 0);
    EXPECT_NE(session.app_pid(), session.main_pid());
    EXPECT_TRUE(process_running(session.app_pid()));
}

TEST(StartSession, PassesTheSizeAndTheIdleLimitToTheSession)
{
    scratch_dir dir("qorvel-client");
    qorvel::start_options options;
    options.size = qorvel::terminal_size { 100, 30 };
    options.idle_limit_seconds = 1;
    started_session session(dir / "s", { "sh", "-c", "stty size; exec sleep 60" }, options);

    EXPECT_NE(session.fetch_until("30 100").find("30 100"), std::string::npos);
    // No fetch from now on: an idle limit of one second ends the session
    // soon, after the grace pause, by SIGTERM.
    std::optional<int> status = session.wait_exit(15s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
    EXPECT_TRUE(names_in(dir.path()).empty());
}

// What a limit of zero does is the session program's (its end-to-end
// scenario waits it out); the library has only to ask for it.
TEST(StartSession, PassesAnIdleLimitOfZeroOn)
{
    scratch_dir dir("qorvel-client");
    qorvel::start_options options;
    options.idle_limit_seconds = 0;
    started_session session(dir / "s", { "sh", "-c", "exec sleep 60" }, options);
    std::ifstream environ_file("/proc/" + std::to_string(session.main_pid()) + "/environ");
    std::vector<std::string> entries;
    for (std::string entry; std::getline(environ_file, entry, '\0');)
        entries.push_back(entry);
    EXPECT_NE(std::find(entries.begin(), entries.end(), "QORVEL_IDLE_LIMIT=0"), entries.end());
}

// Failures to start: each leaves nothing running or made.
struct refused_start {
    const char* name;
    std::vector<std::string> application;
    std::vector<std::string> environment;
    std::optional<qorvel::terminal_size> size;
    const char* message; // a part of client_error's text
    std::optional<std::uint64_t> buf_limit = std::nullopt;
};
void PrintTo(const refused_start& c, std::ostream* out)
{
    *out << c.name;
}

class RefusedStart : public testing::TestWithParam<refused_start> { };

TEST_P(RefusedStart, ThrowsOneLineAndLeavesNothing)
{
    const refused_start& c = GetParam();
    scratch_dir dir("qorvel-client");
    qorvel::start_options options = built_program();
    options.environment = c.environment;
    options.size = c.size;
    options.buf_limit = c.buf_limit;
    std::string message = error_of(
        [&] { (void)qorvel::start_session(session_paths(dir / "s"), c.application, options); });
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    EXPECT_TRUE(names_in(dir.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedStart,
    testing::Values(refused_start { "NoApplication", {}, {}, {}, "no application to start" },
        refused_start { "UnknownApplication", { "no-such-program-here" }, {}, {},
            "cannot run no-such-program-here: no such program" },
        refused_start { "SizeOutOfRange", { "true" }, {}, qorvel::terminal_size { 0, 24 },
            "bad terminal size 0x24" },
        refused_start { "TranscriptLimitOutOfRange", { "true" }, {}, {},
            "bad transcript limit 1000: bytes from 1M to 1024G", 1000 },
        // The session program's own failure line is passed on.
        refused_start { "SessionProgramRefuses", { "true" }, { "QORVEL_IDLE_LIMIT=soon" }, {},
            "cannot start session " }),
    ::testing::PrintToStringParamName());

TEST(StartSession, TheSessionProgramsFailureLineIsTheReason)
{
    scratch_dir dir("qorvel-client");
    qorvel::start_options options = built_program();
    options.environment = { "QORVEL_IDLE_LIMIT=soon" };
    std::string message = error_of(
        [&] { (void)qorvel::start_session(session_paths(dir / "s"), { "true" }, options); });
    EXPECT_NE(message.find("failed - "), std::string::npos) << message;
    EXPECT_NE(message.find("QORVEL_IDLE_LIMIT"), std::string::npos) << message;
}

TEST(StartSession, RefusesAnIdThatIsAlive)
{
    scratch_dir dir("qorvel-client");
    started_session first(dir / "s", { "sh", "-c", "exec sleep 60" });
    std::string message = error_of([&] {
        (void)qorvel::start_session(session_paths(dir / "s"), { "true" }, built_program());
    });
    EXPECT_NE(message.find("is already running"), std::string::npos) << message;
    EXPECT_TRUE(qorvel::session_alive(first.paths())); // the first is untouched
}

TEST(Liveness, FollowsTheLockFromStartToEnd)
{
    scratch_dir dir("qorvel-client");
    session_paths paths(dir / "s");
    EXPECT_FALSE(qorvel::session_alive(paths));
    EXPECT_FALSE(qorvel::read_session_pid(paths));
    EXPECT_FALSE(qorvel::wait_until_ready(paths, 50ms));

    started_session session(dir / "s", { "sh", "-c", "read line" });
    EXPECT_TRUE(qorvel::session_alive(paths));
    EXPECT_EQ(qorvel::read_session_pid(paths), session.app_pid());
    ASSERT_TRUE(qorvel::type_bytes(paths, "\r")); // the application ends
    ASSERT_TRUE(session.wait_exit(15s));
    EXPECT_FALSE(qorvel::session_alive(paths));
    EXPECT_FALSE(qorvel::read_session_pid(paths));
}

// From the application's exit to the end of the grace pause the session is
// alive and ending; before, it is alive and not ending; after, neither.
TEST(Liveness, ASessionIsEndingFromItsApplicationsExitToItsEnd)
{
    scratch_dir dir("qorvel-client");
    session_paths paths(dir / "s");
    EXPECT_FALSE(qorvel::session_ending(paths));
    started_session session(dir / "s", { "sh", "-c", "read line" });
    EXPECT_FALSE(qorvel::session_ending(paths));
    ASSERT_TRUE(qorvel::type_bytes(paths, "\r"));
    ASSERT_TRUE(wait_until([&] { return qorvel::session_ending(paths); }, 5s));
    EXPECT_TRUE(qorvel::session_alive(paths));
    ASSERT_TRUE(session.wait_exit(15s));
    EXPECT_FALSE(qorvel::session_ending(paths));
}

TEST(Liveness, ASessionKilledOutrightIsNotAliveThoughItsFilesAreLeft)
{
    scratch_dir dir("qorvel-client");
    started_session session(dir / "s", { "sh", "-c", "exec sleep 60" });
    ASSERT_EQ(::kill(session.main_pid(), SIGKILL), 0);
    ASSERT_TRUE(session.wait_exit(5s));
    // The workers share the lock's open file until they have followed the
    // main process: a moment, longer on a loaded machine.
    EXPECT_TRUE(wait_until([&] { return !qorvel::session_alive(session.paths()); }, 5s));
    EXPECT_TRUE(qorvel::read_session_pid(session.paths())); // the file is still there
    // Nothing serves the reader any more, once the workers have followed the
    // main process (a relay still dying may end one batch): a fetch with a
    // deadline says so.
    EXPECT_TRUE(wait_until(
        [&] {
            return qorvel::fetch_batch(session.paths(), 300ms).status
                == qorvel::fetch_status::timed_out;
        },
        10s));
}

} // namespace
} // namespace client_test
