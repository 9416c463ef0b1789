// Attempts to take a session over: names planted by another user in a shared
// directory, leftovers of our own that others could open or that are linked
// elsewhere, and a second start on an id whose session is alive.

#include "harness.h"
#include "posix/unique_fd.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace e2e {
namespace {

constexpr const char* REFUSED = "failed - s_pid: a session of this id is running\n";

struct stat stat_of(const std::string& path)
{
    struct stat info { };
    if (::lstat(path.c_str(), &info) != 0)
        info.st_ino = 0;
    return info;
}

// Reads what is waiting in a FIFO without blocking.
std::string drain(int fd)
{
    std::string got;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0)
        got.append(chunk, static_cast<std::size_t>(n));
    return got;
}

// A user other than the one running the tests.
uid_t another_user()
{
    const passwd* nobody = ::getpwnam("nobody");
    return nobody != nullptr && nobody->pw_uid != ::geteuid() ? nobody->pw_uid : 65534;
}

enum class kind { fifo, regular };

struct planted_case {
    const char* name;
    const char* suffix;
    kind what;
};
void PrintTo(const planted_case& c, std::ostream* out)
{
    *out << c.name;
}

class PlantedByAnotherUser : public ::testing::TestWithParam<planted_case> { };

// In a shared (sticky, world-writable) directory another user made one of the
// names first, open to everybody: the start is refused before anything is
// made, and the planted file is left as it was.
TEST_P(PlantedByAnotherUser, IsRefusedBeforeAnythingIsMade)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "making a file owned by another user needs root";
    const auto& c = GetParam();
    scratch_dir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
    std::string planted = dir / (std::string("s") + c.suffix);
    if (c.what == kind::fifo) {
        ASSERT_EQ(::mkfifo(planted.c_str(), 0666), 0);
    } else {
        write_file(planted, "planted");
    }
    ASSERT_EQ(::chmod(planted.c_str(), 0666), 0);
    uid_t other = another_user();
    ASSERT_EQ(::lchown(planted.c_str(), other, other), 0);
    struct stat before = stat_of(planted);

    qorvel_run run(dir.path(), { "s", "sh", "-c", "echo started > started" });
    auto status = run.wait_exit(5000ms);
    ASSERT_TRUE(status);
    EXPECT_EQ(describe_status(*status), "exited 1");
    // Each starts from a std::string: g++ 12's -O2 -Wrestrict check (an error
    // here) misreads "literal" + std::string(...).
    EXPECT_EQ(run.standard_error(),
        std::string("failed - s") + c.suffix + ": belongs to another user (uid "
            + std::to_string(other) + ")\n");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string> { std::string("s") + c.suffix });
    EXPECT_EQ(stat_of(planted).st_ino, before.st_ino);
    EXPECT_EQ(c.what == kind::regular ? read_file(planted) : "planted", "planted");
    EXPECT_TRUE(wait_until([&] { return processes_in(dir.path()).empty(); }, 5000ms));
}

INSTANTIATE_TEST_SUITE_P(Names, PlantedByAnotherUser,
    ::testing::Values(planted_case { "Pid", "_pid", kind::regular },
        planted_case { "Buf", "_buf", kind::regular }, planted_case { "Out", "_out", kind::fifo },
        planted_case { "Ctl", "_ctl", kind::fifo }, planted_case { "In", "_in", kind::fifo }),
    ::testing::PrintToStringParamName());

enum class leftover { open_to_others, hard_linked };

struct own_leftover_case {
    const char* name;
    const char* suffix;
    kind what;
    leftover how;
};
void PrintTo(const own_leftover_case& c, std::ostream* out)
{
    *out << c.name;
}

class OwnLeftover : public ::testing::TestWithParam<own_leftover_case> { };

// A leftover of our own that others could have opened, or that is linked to
// another name, is replaced by a new private file: whoever holds the old one
// sees nothing of the new session, and the linked file is not overwritten.
TEST_P(OwnLeftover, OpenToOthersOrLinkedIsReplacedByAPrivateFile)
{
    const auto& c = GetParam();
    scratch_dir dir;
    std::string name = dir / (std::string("s") + c.suffix);
    if (c.what == kind::fifo) {
        ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0);
    } else if (c.how == leftover::hard_linked) {
        write_file(dir / "precious", "precious");
        ASSERT_EQ(::chmod((dir / "precious").c_str(), 0600), 0);
        ASSERT_EQ(::link((dir / "precious").c_str(), name.c_str()), 0);
    } else {
        write_file(name, "precious");
    }
    if (c.how == leftover::open_to_others) {
        ASSERT_EQ(::chmod(name.c_str(), 0666), 0);
    }
    struct stat before = stat_of(name);
    // What someone who opened the old file holds.
    qorvel::posix::unique_fd held(::open(name.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(held);

    session_paths paths = session_in(dir.path(), "s");
    qorvel_run run(dir.path(), { "s", "cat" });
    ASSERT_TRUE(wait_for_session(paths));
    ASSERT_TRUE(type(paths, "typed-by-the-owner\n"));
    std::string seen;
    for (int i = 0; i < 10 && seen.find("typed-by-the-owner") == std::string::npos; ++i)
        seen += fetch(paths, 5000ms).value_or("");
    EXPECT_NE(seen.find("typed-by-the-owner"), std::string::npos) << seen;

    struct stat now = stat_of(name);
    EXPECT_NE(now.st_ino, before.st_ino) << "the old file was reused";
    EXPECT_EQ(now.st_mode & 0777, 0600u);
    EXPECT_EQ(now.st_nlink, 1u);
    if (c.what == kind::fifo) {
        // Nobody took what the holder wrote, and nothing was added to it.
        ASSERT_EQ(::write(held.get(), "by-the-holder\n", 14), 14);
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(drain(held.get()), "by-the-holder\n");
    } else {
        char old[64] = {};
        EXPECT_EQ(::pread(held.get(), old, sizeof old - 1, 0), 8);
        EXPECT_EQ(std::string(old), "precious") << "the old file was written to";
    }
    held.reset();
    ::kill(run.pid(), SIGTERM);
    expect_ends_by(run, dir.path(), "s", SIGTERM);
    EXPECT_EQ(
        c.how == leftover::hard_linked ? read_file(dir / "precious") : "precious", "precious");
}

INSTANTIATE_TEST_SUITE_P(Leftovers, OwnLeftover,
    ::testing::Values(
        own_leftover_case { "PidOpenToOthers", "_pid", kind::regular, leftover::open_to_others },
        own_leftover_case { "PidLinked", "_pid", kind::regular, leftover::hard_linked },
        own_leftover_case { "BufOpenToOthers", "_buf", kind::regular, leftover::open_to_others },
        own_leftover_case { "BufLinked", "_buf", kind::regular, leftover::hard_linked },
        own_leftover_case { "OutOpenToOthers", "_out", kind::fifo, leftover::open_to_others },
        own_leftover_case { "CtlOpenToOthers", "_ctl", kind::fifo, leftover::open_to_others },
        own_leftover_case { "InOpenToOthers", "_in", kind::fifo, leftover::open_to_others }),
    ::testing::PrintToStringParamName());

// What "printf 'ls\r' > s_in" leaves once the session has gone, and the
// files that only look like it.
struct redirected_case {
    const char* name;
    const char* suffix;
    const char* contents;
    mode_t mode;
    bool linked; // a second name points at it
    bool replaced; // else refused, and left as it was
};
void PrintTo(const redirected_case& c, std::ostream* out)
{
    *out << c.name;
}

class RedirectionLeftover : public ::testing::TestWithParam<redirected_case> { };

constexpr const char* SAY_REMOVE = ": exists and is not a FIFO: a regular file, as writing to a "
                                   "session that had ended leaves; remove it and start again\n";

// An empty regular file of ours where a FIFO belongs, writable by nobody
// else and under no other name, is what a shell's redirection into a
// session that had ended leaves: the start replaces it with the FIFO. Data,
// a second name or a mode such a redirection never leaves make it refuse,
// saying what to do, with the file untouched.
TEST_P(RedirectionLeftover, OnlyAnEmptyPrivateOneIsReplaced)
{
    const auto& c = GetParam();
    scratch_dir dir;
    std::string name = dir / (std::string("s") + c.suffix);
    write_file(name, c.contents);
    ASSERT_EQ(::chmod(name.c_str(), c.mode), 0);
    if (c.linked) {
        ASSERT_EQ(::link(name.c_str(), (dir / "other-name").c_str()), 0);
    }
    struct stat before = stat_of(name);

    session_paths paths = session_in(dir.path(), "s");
    qorvel_run run(dir.path(), { "s", "cat" });
    if (!c.replaced) {
        auto status = run.wait_exit(5000ms);
        ASSERT_TRUE(status);
        EXPECT_EQ(describe_status(*status), "exited 1");
        EXPECT_EQ(run.standard_error(), std::string("failed - s") + c.suffix + SAY_REMOVE);
        EXPECT_EQ(stat_of(name).st_ino, before.st_ino);
        EXPECT_EQ(read_file(name), c.contents);
        EXPECT_EQ(names_in(dir.path()).size(), c.linked ? 2u : 1u);
        return;
    }
    ASSERT_TRUE(wait_for_session(paths));
    struct stat now = stat_of(name);
    EXPECT_TRUE(S_ISFIFO(now.st_mode));
    EXPECT_EQ(now.st_mode & 0777, 0600u);
    ASSERT_TRUE(type(paths, "typed-after-the-leftover\n"));
    std::string seen;
    for (int i = 0; i < 10 && seen.find("typed-after-the-leftover") == std::string::npos; ++i)
        seen += fetch(paths, 5000ms).value_or("");
    EXPECT_NE(seen.find("typed-after-the-leftover"), std::string::npos) << seen;
    ::kill(run.pid(), SIGTERM);
    expect_ends_by(run, dir.path(), "s", SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(Leftovers, RedirectionLeftover,
    ::testing::Values(redirected_case { "EmptyInUnderUmask022", "_in", "", 0644, false, true },
        redirected_case { "EmptyOutUnderUmask077", "_out", "", 0600, false, true },
        redirected_case { "EmptyCtlReadableByAll", "_ctl", "", 0444, false, true },
        redirected_case { "InWithTheTypedLine", "_in", "ls\r", 0644, false, false },
        redirected_case { "InWritableByTheGroup", "_in", "", 0664, false, false },
        redirected_case { "InWritableByAll", "_in", "", 0666, false, false },
        redirected_case { "InExecutable", "_in", "", 0755, false, false },
        redirected_case { "InWithASecondName", "_in", "", 0644, true, false }),
    ::testing::PrintToStringParamName());

// Another user's empty file at the name is never replaced, whatever its mode.
TEST(RedirectionLeftover, OfAnotherUserIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "making a file owned by another user needs root";
    scratch_dir dir;
    std::string name = dir / "s_in";
    write_file(name, "");
    ASSERT_EQ(::chmod(name.c_str(), 0644), 0);
    uid_t other = another_user();
    ASSERT_EQ(::lchown(name.c_str(), other, other), 0);
    qorvel_run run(dir.path(), { "s", "cat" });
    auto status = run.wait_exit(5000ms);
    ASSERT_TRUE(status);
    EXPECT_EQ(describe_status(*status), "exited 1");
    EXPECT_EQ(run.standard_error(),
        "failed - s_in: belongs to another user (uid " + std::to_string(other) + ")\n");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string> { "s_in" });
}

// A session killed outright leaves its files; the next start on its id
// takes them over and runs as usual.
TEST(OwnLeftover, TheFilesOfAKilledSessionAreReused)
{
    scratch_dir dir;
    session_paths paths = session_in(dir.path(), "s");
    {
        qorvel_run killed(dir.path(), { "s", "cat" });
        ASSERT_TRUE(wait_for_session(paths));
        ::kill(killed.pid(), SIGKILL);
        ASSERT_TRUE(killed.wait_exit(5000ms));
        ASSERT_TRUE(wait_until([&] { return processes_in(dir.path()).empty(); }, 5000ms));
    }
    for (const auto& p : files_of(paths))
        ASSERT_TRUE(exists(p)) << p;

    qorvel_run again(dir.path(), { "s", "cat" });
    // The old names are there from the start: the new session is ready once
    // its own <id>_in takes input.
    ASSERT_TRUE(wait_until([&] { return type(paths, "after-the-kill\n"); }, 5000ms));
    std::string seen;
    for (int i = 0; i < 20 && seen.find("after-the-kill") == std::string::npos; ++i)
        seen += fetch(paths, 5000ms).value_or("");
    EXPECT_NE(seen.find("after-the-kill"), std::string::npos) << seen;
    ::kill(again.pid(), SIGTERM);
    expect_ends_by(again, dir.path(), "s", SIGTERM);
}

enum class phase { running, grace_pause };

struct second_start_case {
    const char* name;
    phase when;
};
void PrintTo(const second_start_case& c, std::ostream* out)
{
    *out << c.name;
}

class SecondStart : public ::testing::TestWithParam<second_start_case> { };

// A second start on a live id is refused before it touches anything: the
// first session's pid file, transcript and input stay its own, and its end
// is as usual.
TEST_P(SecondStart, OnALiveIdIsRefusedAndTheFirstSessionIsIntact)
{
    const auto& c = GetParam();
    live_session first(c.when == phase::running
            ? std::vector<std::string> { "cat" }
            : std::vector<std::string> { "sh", "-c", "echo first-output" });
    pid_t app = static_cast<pid_t>(std::stol(read_file(first.paths.pid)));
    if (c.when == phase::grace_pause) {
        EXPECT_NE(first.fetch_until("first-output").find("first-output"), std::string::npos);
        ASSERT_TRUE(wait_until([&] { return !process_running(app); }, 5000ms));
    } else {
        ASSERT_TRUE(type(first.paths, "before\n"));
        EXPECT_NE(first.fetch_until("before\nbefore\n").find("before"), std::string::npos);
    }
    std::string pid_before = read_file(first.paths.pid);
    std::string buf_before = read_file(first.paths.buf);

    qorvel_run second(first.dir.path(), { "s", "sh", "-c", "echo ran > second-ran" });
    auto status = second.wait_exit(5000ms);
    ASSERT_TRUE(status);
    EXPECT_EQ(describe_status(*status), "exited 1");
    EXPECT_EQ(second.standard_error(), REFUSED);
    EXPECT_FALSE(exists(first.dir / "second-ran"));
    EXPECT_EQ(read_file(first.paths.pid), pid_before);
    EXPECT_EQ(read_file(first.paths.buf), buf_before);
    for (const auto& p : files_of(first.paths))
        EXPECT_TRUE(exists(p)) << p;

    if (c.when == phase::running) {
        ASSERT_TRUE(type(first.paths, "after\n"));
        EXPECT_NE(first.fetch_until("after\nafter\n").find("after\nafter\n"), std::string::npos);
        first.end_and_check();
    } else {
        first.expect_ends_by(SIGTERM);
    }
}

INSTANTIATE_TEST_SUITE_P(Phases, SecondStart,
    ::testing::Values(second_start_case { "WhileRunning", phase::running },
        second_start_case { "InTheGracePause", phase::grace_pause }),
    ::testing::PrintToStringParamName());

TEST(SecondStart, OfSeveralStartsAtOnceExactlyOneWins)
{
    constexpr int STARTS = 8;
    scratch_dir dir;
    std::vector<std::unique_ptr<qorvel_run>> runs;
    for (int i = 0; i < STARTS; ++i)
        runs.push_back(
            std::make_unique<qorvel_run>(dir.path(), std::vector<std::string> { "s", "cat" }));
    session_paths paths = session_in(dir.path(), "s");
    ASSERT_TRUE(wait_for_session(paths));

    qorvel_run* winner = nullptr;
    for (auto& run : runs) {
        auto status = run->wait_exit(3000ms);
        if (!status) {
            EXPECT_EQ(winner, nullptr) << "two starts are running";
            winner = run.get();
            continue;
        }
        EXPECT_EQ(describe_status(*status), "exited 1");
        EXPECT_EQ(run->standard_error(), REFUSED);
    }
    ASSERT_NE(winner, nullptr);
    pid_t app = static_cast<pid_t>(std::stol(read_file(paths.pid)));
    auto kids = children_of(winner->pid());
    EXPECT_NE(std::find(kids.begin(), kids.end(), app), kids.end())
        << "the pid file names another start's application";
    ::kill(winner->pid(), SIGTERM);
    expect_ends_by(*winner, dir.path(), "s", SIGTERM);
}

// While a session ends, starts on its id keep coming. Each is refused until
// the last file of the ending session is gone; the one that then starts is
// left alone by the end of the first.
TEST(SecondStart, StartsDuringTheEndNeverShareTheId)
{
    live_session first({ "cat" });
    ::kill(first.run->pid(), SIGTERM);
    std::unique_ptr<qorvel_run> second;
    auto deadline = steady::now() + 15s;
    while (!second && steady::now() < deadline) {
        auto attempt = std::make_unique<qorvel_run>(first.dir.path(),
            std::vector<std::string> { "s", "sh", "-c", "echo second; exec cat" });
        auto status = attempt->wait_exit(500ms);
        if (!status) {
            second = std::move(attempt);
            break;
        }
        ASSERT_EQ(describe_status(*status), "exited 1");
        ASSERT_EQ(attempt->standard_error(), REFUSED);
    }
    ASSERT_TRUE(second) << "no start succeeded after the first session ended";
    auto first_status = first.run->wait_exit(3000ms);
    ASSERT_TRUE(first_status) << "a start succeeded while the first session was alive";
    EXPECT_EQ(signal_of(*first_status), SIGTERM);
    ASSERT_TRUE(wait_for_session(first.paths));
    std::this_thread::sleep_for(200ms);
    for (const auto& p : files_of(first.paths))
        EXPECT_TRUE(exists(p)) << p << " of the second session was removed by the first";
    std::string seen;
    for (int i = 0; i < 10 && seen.find("second") == std::string::npos; ++i)
        seen += fetch(first.paths, 5000ms).value_or("");
    EXPECT_NE(seen.find("second"), std::string::npos) << seen;
    ::kill(second->pid(), SIGTERM);
    expect_ends_by(*second, first.dir.path(), "s", SIGTERM);
}

} // namespace
} // namespace e2e
