// Another local user against a session in a directory both may write: one
// without the sticky bit, where she can rename and replace the session's
// names, and a sticky one (like /tmp), where she cannot. Whatever she puts at
// a name, the session's output and what its front-end types never reach her,
// the session's clean-up removes only the files it made, and a front-end
// built on the client library refuses her files. Her steps run as nobody
// (setpriv), so these tests need root.

#include "harness.h"
#include "posix/io.h"
#include "qorvel/client.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace e2e {
namespace {

constexpr uid_t OTHER_UID = 65534; // nobody

// Starts script as the other user in dir, detached from the test's output.
pid_t start_as_other_user(const std::string& dir, const std::string& script)
{
    std::vector<std::string> words = { "setpriv", "--reuid=" + std::to_string(OTHER_UID),
        "--regid=" + std::to_string(OTHER_UID), "--clear-groups", "sh", "-c", script };
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "setpriv", &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void end_other_user(pid_t pid)
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

uid_t owner_of(const std::string& path)
{
    struct stat info { };
    return ::lstat(path.c_str(), &info) == 0 ? info.st_uid : static_cast<uid_t>(-1);
}

#define REQUIRE_ROOT()                                                                             \
    if (::geteuid() != 0)                                                                          \
        GTEST_SKIP() << "acting as a second user (setpriv) needs root";                            \
    if (std::system("command -v setpriv >/dev/null") != 0)                                         \
    GTEST_SKIP() << "setpriv (util-linux) is not installed"

std::string contents_of(int fd)
{
    std::string all;
    char block[65536];
    ssize_t got;
    while ((got = ::pread(fd, block, sizeof block, static_cast<off_t>(all.size()))) > 0)
        all.append(block, static_cast<std::size_t>(got));
    return all;
}

// Reads a fetch opened before to its end-of-file, for up to limit.
bool read_to_end(int fd, ms limit)
{
    auto deadline = steady::now() + limit;
    char block[4096];
    while (steady::now() < deadline) {
        pollfd watched { fd, POLLIN, 0 };
        if (::poll(&watched, 1, 50) <= 0)
            continue;
        ssize_t got = ::read(fd, block, sizeof block);
        if (got == 0)
            return true;
        if (got < 0 && errno != EAGAIN)
            return false;
    }
    return false;
}

// Whether process pid has path open for writing: the relay that serves a
// fetch holds <id>_out so.
bool holds_for_writing(pid_t pid, const std::string& path)
{
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* listing = ::opendir(fds.c_str());
    if (listing == nullptr)
        return false;
    bool found = false;
    while (dirent* entry = ::readdir(listing)) {
        char target[PATH_MAX];
        ssize_t n = ::readlink((fds + "/" + entry->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0 || std::string(target, static_cast<std::size_t>(n)) != path)
            continue;
        std::string info
            = read_file("/proc/" + std::to_string(pid) + "/fdinfo/" + std::string(entry->d_name));
        std::size_t at = info.find("flags:\t");
        if (at != std::string::npos
            && (std::strtoul(info.c_str() + at + 7, nullptr, 8) & O_ACCMODE) == O_WRONLY)
            found = true;
    }
    ::closedir(listing);
    return found;
}

// What the other user puts at a session's name once she has moved the
// session's file away, and what a front-end of the session's user does there.
struct swap_case {
    const char* name;
    qorvel::session_file file;
    // As her, where the name is; a FIFO of hers copies what comes into it to
    // the file "stolen".
    const char* replacement;
    // The front-end's step at the name, through the client library: whether
    // it took the file there for the session's.
    bool (*front_end_takes_it)(const session_paths&);
};
void PrintTo(const swap_case& c, std::ostream* out)
{
    *out << c.name;
}

bool fetches(const session_paths& paths)
{
    return qorvel::fetch_batch(paths, 300ms).status != qorvel::fetch_status::gone;
}

bool types(const session_paths& paths)
{
    try {
        return qorvel::type_bytes(paths, "TYPED SECRET", 1000ms);
    } catch (const qorvel::client_error&) {
        return false;
    }
}

bool sends_a_size(const session_paths& paths)
{
    try {
        return qorvel::send_size(paths, { 120, 40 });
    } catch (const qorvel::client_error&) {
        return false;
    }
}

bool follows(const session_paths& paths)
{
    try {
        qorvel::buffer_follower follower(paths);
        return true;
    } catch (const qorvel::client_error&) {
        return false;
    }
}

bool reads_the_pid(const session_paths& paths)
{
    return qorvel::read_session_pid(paths).has_value() || qorvel::session_alive(paths);
}

bool reads_the_timing(const session_paths& paths)
{
    try {
        (void)qorvel::read_timing(paths.time);
        return true;
    } catch (const qorvel::client_error&) {
        return false;
    }
}

class SwappedName : public ::testing::TestWithParam<std::tuple<swap_case, bool>> {
protected:
    scratch_dir dir;
    const swap_case& which() const { return std::get<0>(GetParam()); }
    bool sticky() const { return std::get<1>(GetParam()); }
    void SetUp() override { ::chmod(dir.path().c_str(), sticky() ? 01777 : 0777); }
};

// While the session runs, she moves one of its files away and puts her own at
// its name; in the sticky directory she cannot. Either way nothing of the
// session reaches her file (its output, the keys typed into it), a front-end
// does not take her file for the session's, and the clean-up leaves her file
// where it is and removes the session's own.
TEST_P(SwappedName, NeitherReachesHerNorIsTakenForTheSessionsNorRemoved)
{
    REQUIRE_ROOT();
    session_paths paths = session_in(dir.path(), "s");
    qorvel_run run(dir.path(), { "s", "cat" }, { "export QORVEL_TIMING=1 QORVEL_IDLE_LIMIT=0" });
    ASSERT_TRUE(wait_for_session(paths));
    // The front-end's own hold on the session, from before the swap: a fetch
    // under way, the transcript, the keys.
    qorvel::posix::unique_fd fetching(::open(paths.out.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    qorvel::posix::unique_fd transcript(::open(paths.buf.c_str(), O_RDONLY | O_CLOEXEC));
    qorvel::posix::unique_fd keys(::open(paths.in.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(fetching && transcript && keys);
    pid_t relay = worker_of(run.pid(), "qorvel-relay");
    ASSERT_TRUE(wait_until([&] { return holds_for_writing(relay, paths.out); }, 5000ms))
        << "the relay did not take up the fetch";

    const std::string name = paths.of(which().file);
    const std::string base = name.substr(name.rfind('/') + 1);
    pid_t other
        = start_as_other_user(dir.path(), "mv " + base + " .old || exit 1; " + which().replacement);
    bool replaced = wait_until([&] { return owner_of(name) == OTHER_UID; }, 3000ms);
    EXPECT_EQ(replaced, !sticky()) << "she could replace the name only without the sticky bit";

    // The fetch under way ends with the first output; the relay then opens
    // <id>_out for the next one.
    ASSERT_TRUE(qorvel::posix::write_all(keys.get(), "first\r", 6));
    EXPECT_TRUE(read_to_end(fetching.get(), 5000ms)) << "the fetch under way did not end";
    // The echo and cat's copy, before the secret's (which could come between).
    ASSERT_TRUE(
        wait_until([&] { return contents_of(transcript.get()) == "first\nfirst\n"; }, 5000ms));
    ASSERT_TRUE(qorvel::posix::write_all(keys.get(), "SECRET\r", 7));
    EXPECT_TRUE(wait_until(
        [&] { return contents_of(transcript.get()).find("SECRET\nSECRET\n") != std::string::npos; },
        5000ms))
        << "the session did not take the secret";

    auto reached_her = [&](const char* what) {
        return wait_until(
            [&] { return read_file(dir / "stolen").find(what) != std::string::npos; }, 1500ms);
    };
    EXPECT_FALSE(reached_her("SECRET")) << "the session's output reached her";
    EXPECT_EQ(which().front_end_takes_it(paths), !replaced)
        << (replaced ? "a front-end took her file for the session's"
                     : "a front-end refused the session's own file");
    EXPECT_FALSE(reached_her("TYPED")) << "what a front-end typed reached her";

    ::kill(run.pid(), SIGTERM);
    auto status = run.wait_exit(15000ms);
    ASSERT_TRUE(status);
    EXPECT_EQ(signal_of(*status), SIGTERM) << describe_status(*status);
    end_other_user(other);
    if (replaced) {
        EXPECT_EQ(owner_of(name), OTHER_UID) << "the clean-up removed her " << base;
    }
    for (qorvel::session_file file : qorvel::CREATION_ORDER) {
        if (file != which().file || !replaced) {
            EXPECT_FALSE(exists(paths.of(file))) << paths.of(file) << " was left";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Files, SwappedName,
    ::testing::Combine(
        ::testing::Values(
            swap_case { "Output", qorvel::session_file::out,
                "mkfifo -m 0644 s_out && exec timeout 30 cat s_out > stolen", fetches },
            swap_case { "Input", qorvel::session_file::in,
                "mkfifo -m 0622 s_in && exec timeout 30 cat s_in > stolen", types },
            swap_case { "Control", qorvel::session_file::ctl,
                "mkfifo -m 0622 s_ctl && exec timeout 30 cat s_ctl > stolen", sends_a_size },
            swap_case { "Transcript", qorvel::session_file::buf, "echo FAKE > s_buf", follows },
            swap_case { "PidFile", qorvel::session_file::pid, "echo 1 > s_pid", reads_the_pid },
            swap_case { "TimingFile", qorvel::session_file::time, "echo '0.1 5' > s_time",
                reads_the_timing }),
        ::testing::Bool()),
    [](const auto& param_info) {
        return std::string(std::get<0>(param_info.param).name)
            + (std::get<1>(param_info.param) ? "InAStickyDirectory"
                                             : "InADirectoryWithoutTheStickyBit");
    });

class SharedDirectory : public ::testing::TestWithParam<bool> {
protected:
    scratch_dir dir;
    bool sticky() const { return GetParam(); }
    void SetUp() override { ::chmod(dir.path().c_str(), sticky() ? 01777 : 0777); }
};

// She guesses the pid of the next start (easy: they come in order) and makes
// every temporary name it would have tried. The start goes ahead all the same
// and leaves her names alone.
TEST_P(SharedDirectory, HerGuessedTemporaryNamesDoNotBlockAStart)
{
    REQUIRE_ROOT();
    session_paths paths = session_in(dir.path(), "s");
    // The shell's pid is the session program's: it execs it.
    std::string guess = "n=0; while [ $n -le 100 ]; do mkfifo .qorvel-'$$'-$n; n=$((n + 1)); done";
    qorvel_run run(dir.path(), { "s", "sleep", "30" },
        { "setpriv --reuid=65534 --regid=65534 --clear-groups sh -c '" + guess + "'" });
    ASSERT_TRUE(wait_for_session(paths)) << run.standard_error();
    ::kill(run.pid(), SIGTERM);
    expect_ends_by(run, dir.path(), "s", SIGTERM);
    EXPECT_EQ(owner_of(dir / (".qorvel-" + std::to_string(run.pid()) + "-0")), OTHER_UID)
        << "her name was taken away";
}

// A leftover pid file of the user's own that others may read, on which she
// holds a read lock: no session holds a lock of that kind, and a leftover
// open to others is replaced anyway, so the start goes ahead.
TEST_P(SharedDirectory, HerReadLockOnALeftoverPidFileDoesNotBlockAStart)
{
    REQUIRE_ROOT();
    if (std::system("command -v python3 >/dev/null") != 0)
        GTEST_SKIP() << "python3 is not installed";
    session_paths paths = session_in(dir.path(), "s");
    write_file(paths.pid, "4242\n");
    ::chmod(paths.pid.c_str(), 0644);
    pid_t other = start_as_other_user(dir.path(),
        "exec python3 -c 'import fcntl, time; f = open(\"s_pid\"); "
        "fcntl.lockf(f, fcntl.LOCK_SH); open(\"locked\", \"w\").close(); time.sleep(60)'");
    ASSERT_TRUE(wait_until([&] { return exists(dir / "locked"); }, 5000ms));

    qorvel_run run(dir.path(), { "s", "sleep", "30" });
    ASSERT_TRUE(wait_for_session(paths)) << run.standard_error();
    EXPECT_TRUE(qorvel::session_alive(qorvel::session_paths(paths.id)));
    ::kill(run.pid(), SIGTERM);
    auto status = run.wait_exit(15000ms);
    end_other_user(other);
    ASSERT_TRUE(status);
    EXPECT_EQ(signal_of(*status), SIGTERM) << describe_status(*status);
    EXPECT_EQ(leftovers(dir.path(), "s"), "");
}

INSTANTIATE_TEST_SUITE_P(Directories, SharedDirectory, ::testing::Bool(),
    [](const auto& param_info) { return param_info.param ? "Sticky" : "WithoutTheStickyBit"; });

} // namespace
} // namespace e2e
