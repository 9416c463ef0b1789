/*
 * Tries the file helpers on real files. Every test starts from a new temporary directory holding a
 * FIFO, a regular file, a directory and a link to the FIFO, which is removed again afterwards. The
 * later tests rename or close the FIFO while a handle is held, to show what the handle still
 * reaches and what it does not count as.
 */
#include "posix/files.h"
#include "posix/unique_fd.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using qorvel::posix::file_kind;
using qorvel::posix::unique_fd;

class FileKind : public testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/qorvel-posix-XXXXXX";
        // mkdtemp writes the final name into the array, so it must be writable and is copied only
        // afterwards.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
        unique_fd file(::open(path("file").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
        ASSERT_TRUE(file);
        ASSERT_EQ(::mkdir(path("dir").c_str(), 0700), 0);
        // The relative target is resolved from the link's own directory, so it means the FIFO made
        // above.
        ASSERT_EQ(::symlink("fifo", path("link").c_str()), 0);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string path(const char* name) const { return dir_ + "/" + name; }

    std::string dir_;
};

TEST_F(FileKind, NamesEachKindAndNeverFollowsALink)
{
    EXPECT_EQ(qorvel::posix::kind_of(path("fifo").c_str()), file_kind::fifo);
    EXPECT_EQ(qorvel::posix::kind_of(path("file").c_str()), file_kind::regular);
    EXPECT_EQ(qorvel::posix::kind_of(path("dir").c_str()), file_kind::directory);
    EXPECT_EQ(qorvel::posix::kind_of(path("link").c_str()), file_kind::symlink);
    EXPECT_EQ(qorvel::posix::kind_of(path("none").c_str()), file_kind::missing);
    // A character device matches none of the kinds tested for and falls through to other.
    EXPECT_EQ(qorvel::posix::kind_of("/dev/null"), file_kind::other);
}

TEST_F(FileKind, IsFifoByDescriptor)
{
    // Without O_NONBLOCK, opening a FIFO for reading would wait here for a writer that never
    // comes.
    unique_fd fifo(::open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    unique_fd file(::open(path("file").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(qorvel::posix::is_fifo(fifo.get()));
    EXPECT_FALSE(qorvel::posix::is_fifo(file.get()));
    // fstat fails on an invalid descriptor, which counts as not being a FIFO.
    EXPECT_FALSE(qorvel::posix::is_fifo(-1));
}

TEST_F(FileKind, AHeldFileIsReachedWhateverItsNameHoldsNow)
{
    unique_fd fifo(::open(path("fifo").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    unique_fd held = qorvel::posix::hold_file(fifo.get(), path("fifo").c_str());
    ASSERT_TRUE(held);
    EXPECT_TRUE(qorvel::posix::names_file(path("fifo").c_str(), held.get()));
    // Another file takes the name; the held one lives on under another.
    ASSERT_EQ(::rename(path("fifo").c_str(), path("moved").c_str()), 0);
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    // The old FIFO still exists as "moved", so the new one cannot have its inode number.
    EXPECT_FALSE(qorvel::posix::names_file(path("fifo").c_str(), held.get()));
    // The link is compared by its own inode, not by that of the FIFO it points to.
    EXPECT_FALSE(qorvel::posix::names_file(path("link").c_str(), held.get()));
    unique_fd again
        = qorvel::posix::reopen_held(held.get(), path("fifo").c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_TRUE(again); // the held FIFO has a reader: our first descriptor
    // The path given to reopen_held names the new FIFO by now; matching "moved" shows that the
    // held one was opened instead.
    EXPECT_TRUE(qorvel::posix::names_file(path("moved").c_str(), again.get()));
    EXPECT_EQ(::fcntl(again.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

TEST_F(FileKind, AHoldIsNoReaderOrWriterOfAFifo)
{
    unique_fd fifo(::open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    unique_fd held = qorvel::posix::hold_file(fifo.get(), path("fifo").c_str());
    fifo.reset();
    // No reader left: a writer that does not wait is refused.
    unique_fd writer(::open(path("fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    EXPECT_FALSE(writer);
    EXPECT_EQ(errno, ENXIO);
}

} // namespace
