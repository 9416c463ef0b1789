// The temporary names under which a start makes <id>_ctl and <id>_in
// (".qorvel-<pid>-<random>" beside them): a name that cannot be made is the
// one a failure names, and the leftovers of a start killed halfway (SIGKILL
// between making one and renaming it) are removed by a later start in the
// same directory once their pid is gone, when they are the user's own.

#include "harness.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace e2e {
namespace {

// A pid that was in use a moment ago and is not now.
pid_t pid_of_an_ended_process()
{
    pid_t pid = ::fork();
    if (pid == 0)
        _exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

std::vector<std::string> temporary_names_in(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* listing = ::opendir(dir.c_str())) {
        while (dirent* entry = ::readdir(listing))
            if (std::string(entry->d_name).rfind(".qorvel-", 0) == 0)
                names.emplace_back(entry->d_name);
        ::closedir(listing);
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(TemporaryNames, LeftoversOfEndedStartsAreRemovedByTheNextStart)
{
    scratch_dir dir;
    const std::string dead = ".qorvel-" + std::to_string(pid_of_an_ended_process()) + "-17";
    const std::string alive = ".qorvel-" + std::to_string(::getpid()) + "-5";
    const std::string not_a_fifo = ".qorvel-" + std::to_string(pid_of_an_ended_process()) + "-3";
    const std::string other_pattern = ".qorvel-notes";
    ASSERT_EQ(::mkfifo((dir / dead).c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((dir / alive).c_str(), 0600), 0);
    write_file(dir / not_a_fifo, "kept");
    write_file(dir / other_pattern, "kept");

    qorvel_run run(dir.path(), { "s", "sleep", "30" });
    ASSERT_TRUE(wait_for_session(session_in(dir.path(), "s")));
    std::vector<std::string> expected = { other_pattern, alive, not_a_fifo };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(temporary_names_in(dir.path()), expected)
        << "only the FIFO of a start that is gone goes";
    ::kill(run.pid(), SIGTERM);
    expect_ends_by(run, dir.path(), "s", SIGTERM);
}

// A tmpfs with room for the pid file, the transcript and <id>_out only: the
// first temporary FIFO cannot be made, and the failure says which name.
TEST(TemporaryNames, ANameThatCannotBeMadeIsTheOneTheFailureNames)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    scratch_dir dir;
    std::string small = dir / "small";
    ::mkdir(small.c_str(), 0700);
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m,nr_inodes=4,mode=0700") != 0)
        GTEST_SKIP() << "this machine does not let the test mount a tmpfs";
    {
        qorvel_run run(small, { "s", "sleep", "30" });
        expect_failed_start(run, ": cannot create the FIFO: No space left on device");
        std::string err = run.standard_error();
        EXPECT_EQ(err.rfind("failed - .qorvel-" + std::to_string(run.pid()) + "-", 0), 0u) << err;
        EXPECT_EQ(leftovers(small, "s"), "");
        EXPECT_TRUE(temporary_names_in(small).empty());
    }
    ::umount2(small.c_str(), MNT_DETACH);
}

} // namespace
} // namespace e2e
