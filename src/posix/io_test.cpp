#include "posix/io.h"
#include "posix/unique_fd.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using posix::unique_fd;

struct pipe_pair {
    unique_fd read_end, write_end;
    explicit pipe_pair(int flags = 0)
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | flags) == 0) {
            read_end.reset(fds[0]);
            write_end.reset(fds[1]);
        }
    }
};

TEST(WriteAll, WritesMoreThanThePipeHoldsWhileAReaderDrainsIt)
{
    pipe_pair pipe;
    std::string sent(1 << 20, 'x');
    for (std::size_t i = 0; i < sent.size(); ++i)
        sent[i] = static_cast<char>(i * 7);
    std::string got;
    std::thread reader([&] {
        char block[4096];
        ssize_t n;
        while ((n = posix::read_retrying(pipe.read_end.get(), block, sizeof block)) > 0)
            got.append(block, static_cast<std::size_t>(n));
    });
    EXPECT_TRUE(posix::write_all(pipe.write_end.get(), sent.data(), sent.size()));
    pipe.write_end.reset();
    reader.join();
    EXPECT_EQ(got, sent);
}

TEST(WriteAll, ReportsAFullNonBlockingDescriptor)
{
    pipe_pair pipe(O_NONBLOCK);
    std::string big(1 << 20, 'x');
    errno = 0;
    EXPECT_FALSE(posix::write_all(pipe.write_end.get(), big.data(), big.size()));
    EXPECT_EQ(errno, EAGAIN);
}

TEST(WriteAll, ReportsAPipeWithoutReader)
{
    pipe_pair pipe;
    pipe.read_end.reset();
    auto old = ::signal(SIGPIPE, SIG_IGN);
    errno = 0;
    EXPECT_FALSE(posix::write_all(pipe.write_end.get(), "x", 1));
    EXPECT_EQ(errno, EPIPE);
    ::signal(SIGPIPE, old);
}

TEST(WriteWithoutSigpipe, ReportsEpipeAndLeavesNoSignalPending)
{
    pipe_pair pipe;
    pipe.read_end.reset();
    // SIGPIPE at its default would end this test process if it were raised.
    auto old = ::signal(SIGPIPE, SIG_DFL);
    errno = 0;
    EXPECT_EQ(posix::write_without_sigpipe(pipe.write_end.get(), "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_FALSE(sigismember(&mask, SIGPIPE)); // the mask is as it was
    ::signal(SIGPIPE, old);
}

TEST(WriteWithoutSigpipe, WritesLikeWrite)
{
    pipe_pair pipe;
    EXPECT_EQ(posix::write_without_sigpipe(pipe.write_end.get(), "abc", 3), 3);
    char got[3];
    EXPECT_EQ(posix::read_retrying(pipe.read_end.get(), got, 3), 3);
    EXPECT_EQ(std::string(got, 3), "abc");
}

TEST(PollUntil, ReturnsTheEventsOnceDataIsThere)
{
    pipe_pair pipe;
    ASSERT_TRUE(posix::write_all(pipe.write_end.get(), "x", 1));
    int events = posix::poll_until(pipe.read_end.get(), POLLIN, posix::deadline_after(5s));
    EXPECT_TRUE(events & POLLIN);
}

TEST(PollUntil, ReturnsZeroAtTheDeadline)
{
    pipe_pair pipe;
    auto start = posix::steady::now();
    EXPECT_EQ(posix::poll_until(pipe.read_end.get(), POLLIN, start + 50ms), 0);
    EXPECT_GE(posix::steady::now() - start, 50ms);
    EXPECT_EQ(posix::poll_until(pipe.read_end.get(), POLLIN, start), 0); // passed: no wait
}

TEST(PollUntil, ReportsAClosedDescriptor)
{
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);
    ::close(fds[1]);
    errno = 0;
    EXPECT_EQ(posix::poll_until(fds[0], POLLIN, posix::deadline_after(1s)), -1);
    EXPECT_EQ(errno, EBADF);
}

} // namespace
