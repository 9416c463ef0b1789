// A session whose directory's disk is full: the capture keeps every byte and
// waits for room (the application then waits on its terminal), and a start
// on a full disk fails with one line and leaves nothing.

#include "harness.h"
#include "posix/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace e2e {
namespace {

// A small tmpfs of its own, unmounted at the end.
class small_disk {
public:
    // A failed mount is not an error here: it is only kept in mounted_, and the test must ask
    // REQUIRE_SMALL_DISK before it uses the disk, or it would fill the file system beneath.
    explicit small_disk(const std::string& path)
        : path_(path)
    {
        ::mkdir(path.c_str(), 0700);
        mounted_ = ::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=256k,mode=0700") == 0;
    }
    ~small_disk()
    {
        // MNT_DETACH takes the mount out of the tree even while a process still has files open on
        // it. It must be gone before the scratch directory around it is removed, so declare the
        // disk after scratch_dir.
        if (mounted_)
            ::umount2(path_.c_str(), MNT_DETACH);
    }
    // A copy would unmount the same path a second time.
    small_disk(const small_disk&) = delete;
    small_disk& operator=(const small_disk&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& path() const { return path_; }

    // Writes a file until the disk has no byte left.
    void fill(const std::string& name)
    {
        qorvel::posix::unique_fd file(
            ::open((path_ + "/" + name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
        char block[4096] = {};
        // Whole blocks go first for speed, then single bytes take up what is too small for a
        // block. Each loop ends at the first write that fails, and at once if the file could not
        // be opened.
        while (::write(file.get(), block, sizeof block) > 0) { }
        while (::write(file.get(), block, 1) > 0) { }
    }

private:
    std::string path_;
    bool mounted_ = false;
};

// This has to be a macro, as GTEST_SKIP returns from the function it stands in. Use it right after
// the constructor, since the message reads the errno that mount left.
#define REQUIRE_SMALL_DISK(disk)                                                                   \
    if (::geteuid() != 0)                                                                          \
        GTEST_SKIP() << "mounting a small tmpfs needs root";                                       \
    if (!(disk).mounted())                                                                         \
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno)

TEST(FullDisk, TheCaptureWaitsForRoomAndLosesNothing)
{
    scratch_dir dir;
    small_disk disk(dir / "disk");
    REQUIRE_SMALL_DISK(disk);
    session_paths paths = session_in(disk.path(), "s");
    // The read holds the output back until the disk is full, and the final sleep keeps the
    // application alive while the test fetches.
    qorvel_run run(disk.path(), { "s", "sh", "-c", "read go; seq 1 3000; exec sleep 60" });
    ASSERT_TRUE(wait_for_session(paths));

    // Only now, with the session's files created: filled earlier, the disk would make the start
    // itself fail, as the next test shows.
    disk.fill("filler");
    ASSERT_TRUE(type(paths, "go\n"));
    std::string fetched;
    auto full_until = steady::now() + 1500ms;
    while (steady::now() < full_until)
        fetched += fetch(paths, 500ms).value_or("");
    EXPECT_TRUE(run.running()) << "a full disk ended the session";
    EXPECT_LT(fetched.size(), 100u) << "output went somewhere while the disk was full";

    ASSERT_EQ(::unlink((disk.path() + "/filler").c_str()), 0);
    // The terminal echoes the typed "go" in front of the numbers. That makes 3 + 13893 = 13896
    // bytes, with no carriage returns added.
    const std::string expected = "go\n" + numbers_up_to(3000);
    auto deadline = steady::now() + 20s;
    while (fetched.size() < expected.size() && steady::now() < deadline)
        fetched += fetch(paths, 5000ms).value_or("");
    EXPECT_EQ(fetched.size(), expected.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print both long strings.
    EXPECT_TRUE(fetched == expected) << "bytes lost, doubled or out of order";
    EXPECT_TRUE(read_file(paths.buf) == expected) << "the transcript is not complete";

    ::kill(run.pid(), SIGTERM);
    expect_ends_by(run, disk.path(), "s", SIGTERM);
}

TEST(FullDisk, AStartOnAFullDiskFailsWithOneLineAndLeavesNothing)
{
    scratch_dir dir;
    small_disk disk(dir / "disk");
    REQUIRE_SMALL_DISK(disk);
    disk.fill("filler");

    qorvel_run run(disk.path(), { "s", "sh", "-c", "echo up" });
    expect_failed_start(run, "No space left on device");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(disk.path()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string> { "filler" });
    // Workers may outlive the main process for a moment, so this is polled rather than checked
    // once.
    EXPECT_TRUE(wait_until([&] { return processes_in(disk.path()).empty(); }, 5000ms));
}

} // namespace
} // namespace e2e
