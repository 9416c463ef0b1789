// The command line: the usage text, the session names an id gives, and ids
// whose names are held by something the session must not touch.

#include "harness.h"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace e2e {
namespace {

const char* const USAGE = "Usage:\n"
                          "  qorvel <id> <application> [parameters]\n\n"
                          "Example:\n"
                          "  qorvel sid7095 bash\n"
                          "  qorvel sid7095 traceroute example.com\n";

// Hidden files count as well, so even a dotfile left behind fails the check. A missing directory
// throws and fails the test rather than passing for an empty one.
bool directory_is_empty(const std::string& dir)
{
    return std::filesystem::is_empty(dir);
}

struct usage_case {
    const char* name;
    std::vector<std::string> args;
};
// PrintToStringParamName builds the test's name from this output, so each name must be unique in
// its suite and hold only characters gtest allows in a test name.
void PrintTo(const usage_case& c, std::ostream* out)
{
    *out << c.name;
}

class Usage : public ::testing::TestWithParam<usage_case> { };

TEST_P(Usage, IsPrintedWithStatus1AndNothingElseHappens)
{
    scratch_dir dir;
    qorvel_run run(dir.path(), GetParam().args);
    auto status = run.wait_exit(5000ms);
    ASSERT_TRUE(status);
    EXPECT_EQ(describe_status(*status), "exited 1");
    EXPECT_EQ(run.standard_output(), USAGE);
    EXPECT_EQ(run.standard_error(), "");
    EXPECT_TRUE(directory_is_empty(dir.path()));
}

// The last case has enough arguments to start bash and carries the three help spellings in the
// middle of its id, so it passes only if they are looked for anywhere in the first argument, not
// just as a whole word.
INSTANTIATE_TEST_SUITE_P(Requests, Usage,
    ::testing::Values(usage_case { "NoArguments", {} }, usage_case { "Short", { "-h" } },
        usage_case { "Long", { "--help" } }, usage_case { "QuestionMark", { "-?", "bash" } },
        usage_case { "AllThreeInside", { "x--help-?-hy", "bash" } }),
    ::testing::PrintToStringParamName());

// A session whose application prints a marker and exits; returns what a
// front-end fetched from it, after checking that it ended cleanly.
std::string run_marker_session(const std::string& dir, const std::string& id)
{
    qorvel_run run(dir, { id, "echo", "marker-line" });
    // The wait has to come before the fetch: fetch_until_end stops with an empty string when it
    // cannot open the output FIFO.
    session_paths paths = session_in(dir, id);
    EXPECT_TRUE(wait_for_session(paths)) << "session files did not appear";
    std::string output = fetch_until_end(paths, run);
    auto status = run.wait_exit(15000ms);
    EXPECT_TRUE(status);
    if (status) {
        // The application exits by itself, yet the program is expected to die of SIGTERM, so a
        // plain exit status, even 0, fails here.
        EXPECT_EQ(signal_of(*status), SIGTERM) << describe_status(*status);
    }
    EXPECT_EQ(leftovers(dir, id), "");
    return output;
}

// The empty id is a valid one: its files are then just the suffixes, such as _pid, directly in the
// directory.
TEST(SessionNames, FollowTheIdVerbatim)
{
    // Each id's files must appear exactly as the id followed by the suffix,
    // relative to the directory the program runs in.
    for (std::string id : { "plain", "", "with space", "new\nline", "sub/deeper/s1" }) {
        SCOPED_TRACE("id '" + id + "'");
        scratch_dir dir;
        // The id sub/deeper/s1 names a path, and the directories in it have to be there before the
        // program starts.
        std::filesystem::create_directories(dir / "sub/deeper");
        std::string output = run_marker_session(dir.path(), id);
        EXPECT_NE(output.find("marker-line\n"), std::string::npos) << output;
    }
}

// With 300 characters the name is past the 255 bytes Linux file systems commonly allow, before a
// suffix is even added. The failure must come before any file or process is left.
TEST(SessionNames, AnIdTooLongForAFileNameFailsCleanly)
{
    scratch_dir dir;
    qorvel_run run(dir.path(), { std::string(300, 'x'), "echo", "never" });
    expect_failed_start(run, "File name too long");
    EXPECT_TRUE(directory_is_empty(dir.path()));
    EXPECT_TRUE(processes_in(dir.path()).empty());
}

enum class holder { symlink, directory, regular_file, fifo };

constexpr const char* FOLLOWED = "is a symbolic link; session files are never followed";
constexpr const char* NOT_REGULAR = "exists and is not a regular file";
constexpr const char* NOT_FIFO = "exists and is not a FIFO";
constexpr const char* NOT_FIFO_BUT_REGULAR = "exists and is not a FIFO: a regular file, as writing "
                                             "to a session that had ended leaves; remove it and "
                                             "start again";

// One name taken in advance: the file is the id s plus suffix, and message is the text expected
// after that file's name on standard error.
struct held_case {
    const char* name;
    std::string suffix;
    holder what;
    std::string message;
};
void PrintTo(const held_case& c, std::ostream* out)
{
    *out << c.name;
}

class HeldName : public ::testing::TestWithParam<held_case> { };

// Nothing is created, changed or started, and the holder is left as it was.
TEST_P(HeldName, StopsTheProgramBeforeAnythingStarts)
{
    const held_case& c = GetParam();
    scratch_dir dir;
    std::string path = dir / ("s" + c.suffix);
    // The symbolic link cases point here. Had the program opened a session file through the link,
    // this content would be truncated or changed, which the read at the end would show.
    write_file(dir / "target", "precious");
    switch (c.what) {
    case holder::symlink:
        ASSERT_EQ(::symlink("target", path.c_str()), 0);
        break;
    case holder::directory:
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
        break;
    case holder::regular_file:
        write_file(path, "precious");
        break;
    case holder::fifo:
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        break;
    }
    // Counted after the holder is in place, so it stands for target and the holder, 2 entries. The
    // same count afterwards means no session file was added and the holder was not removed.
    auto before = std::distance(std::filesystem::directory_iterator(dir.path()), {});

    qorvel_run run(dir.path(), { "s", "sh", "-c", "echo started > started" });
    auto status = run.wait_exit(5000ms);
    ASSERT_TRUE(status);
    EXPECT_EQ(describe_status(*status), "exited 1");
    // The whole of standard error is compared, so a second message fails too. For PidSymlink it
    // must read "failed - s_pid: is a symbolic link; session files are never followed" and a
    // newline.
    EXPECT_EQ(run.standard_error(), "failed - s" + c.suffix + ": " + c.message + "\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), before);
    EXPECT_EQ(read_file(dir / "target"), "precious");
    EXPECT_FALSE(exists(dir / "started"));
    EXPECT_TRUE(processes_in(dir.path()).empty());
}

// A regular file at _pid or _buf and a FIFO at _out or _in are no cases here, because the program
// takes those over, as LeftOverFiles shows.
INSTANTIATE_TEST_SUITE_P(Holders, HeldName,
    ::testing::Values(held_case { "PidSymlink", "_pid", holder::symlink, FOLLOWED },
        held_case { "BufSymlink", "_buf", holder::symlink, FOLLOWED },
        held_case { "OutSymlink", "_out", holder::symlink, FOLLOWED },
        held_case { "CtlSymlink", "_ctl", holder::symlink, FOLLOWED },
        held_case { "InSymlink", "_in", holder::symlink, FOLLOWED },
        held_case { "PidDirectory", "_pid", holder::directory, NOT_REGULAR },
        held_case { "BufFifo", "_buf", holder::fifo, NOT_REGULAR },
        held_case { "OutRegularFile", "_out", holder::regular_file, NOT_FIFO_BUT_REGULAR },
        held_case { "CtlRegularFile", "_ctl", holder::regular_file, NOT_FIFO_BUT_REGULAR },
        held_case { "InDirectory", "_in", holder::directory, NOT_FIFO }),
    ::testing::PrintToStringParamName());

TEST(LeftOverFiles, FifosAreReusedAndOldOutputIsNeverDelivered)
{
    scratch_dir dir;
    session_paths paths = session_in(dir.path(), "s");
    // Files made here already count as present in wait_for_session, so its return does not prove
    // that the new session is up.
    ASSERT_EQ(::mkfifo(paths.out.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(paths.in.c_str(), 0600), 0);
    write_file(paths.buf, "OLD-OUTPUT-FROM-AN-EARLIER-RUN");
    write_file(paths.pid, "99999\n");

    // The pause before the output leaves time in which bytes of the old transcript would be
    // delivered first. The output is compared as a whole, so a single old byte in front of "fresh"
    // fails the test.
    qorvel_run run(dir.path(), { "s", "sh", "-c", "sleep 0.3; echo fresh" });
    ASSERT_TRUE(wait_for_session(paths));
    std::string output = fetch_until_end(paths, run);
    EXPECT_EQ(output, "fresh\n");
    expect_ends_by(run, dir.path(), "s", SIGTERM);
}

} // namespace
} // namespace e2e
