// Front-ends that are slow to let go: a reader that closes a while after its
// end-of-file, or opens <id>_out and holds it without reading. A lingering
// reader is taken for the next fetch; whatever it did not read goes to the
// fetch after it, so nothing is ever lost.

#include "harness.h"
#include "posix/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace e2e {
namespace {

// A fetch that reads to end-of-file and only then, linger later, closes.
std::optional<std::string> fetch_and_linger(const std::string& out_path, ms linger)
{
    qorvel::posix::unique_fd fd(::open(out_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    std::string got;
    auto deadline = steady::now() + 15s;
    while (steady::now() < deadline) {
        pollfd watched { fd.get(), POLLIN, 0 };
        if (::poll(&watched, 1, 50) <= 0)
            continue;
        char chunk[4096];
        ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n > 0)
            got.append(chunk, static_cast<std::size_t>(n));
        if (n == 0) {
            std::this_thread::sleep_for(linger);
            return got;
        }
    }
    return std::nullopt;
}

struct linger_case {
    const char* name;
    ms linger;
};
void PrintTo(const linger_case& c, std::ostream* out)
{
    *out << c.name;
}

class LingeringReader : public ::testing::TestWithParam<linger_case> { };

// The next fetch opens soon after the lingering one has closed, while the
// relay finds the batch unread: it must get the output that waits, not an
// end-of-file at once with nothing (which a front-end may take for ten
// seconds without output).
TEST_P(LingeringReader, LosesNothingAndLeavesNoFetchEmptyWhileOutputWaits)
{
    const std::string expected = numbers_up_to(5000);
    live_session s({ "sh", "-c", "sleep 0.3; seq 1 5000; exec sleep 60" });
    ASSERT_TRUE(
        wait_until([&] { return read_file(s.paths.buf).size() == expected.size(); }, 5000ms));
    std::string fetched;
    int fetches = 0, empty = 0;
    auto deadline = steady::now() + 40s;
    while (fetched.size() < expected.size() && steady::now() < deadline) {
        auto batch = fetch_and_linger(s.paths.out, GetParam().linger);
        ASSERT_TRUE(batch) << "the session stopped answering";
        fetched += *batch;
        ++fetches;
        empty += batch->empty();
        std::this_thread::sleep_for(50us); // a front-end's own work between fetches
    }
    EXPECT_EQ(fetched.size(), expected.size());
    EXPECT_TRUE(fetched == expected) << "bytes lost, doubled or out of order";
    EXPECT_EQ(empty, 0) << "of " << fetches << " fetches, with output waiting";
    s.end_and_check();
}

INSTANTIATE_TEST_SUITE_P(Lingers, LingeringReader,
    ::testing::Values(linger_case { "ClosesAtOnce", 0ms }, linger_case { "After30ms", 30ms },
        linger_case { "After100ms", 100ms }),
    ::testing::PrintToStringParamName());

TEST(HeldReader, ThatNeverReadsLosesNothingForTheNextFetch)
{
    // More than a pipe holds, so that the relay would have filled one.
    const std::string expected = numbers_up_to(20000);
    live_session s({ "sh", "-c", "sleep 0.5; seq 1 20000; exec sleep 60" });
    {
        qorvel::posix::unique_fd holder(
            ::open(s.paths.out.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(holder);
        std::this_thread::sleep_for(3s);
    }

    std::string fetched;
    auto deadline = steady::now() + 40s;
    while (fetched.size() < expected.size() && steady::now() < deadline) {
        auto batch = s.fetch_once(5000ms);
        ASSERT_TRUE(batch) << "the session stopped answering";
        fetched += *batch;
    }
    EXPECT_EQ(fetched.size(), expected.size());
    EXPECT_TRUE(fetched == expected) << "bytes lost, doubled or out of order";
    s.end_and_check();
}

} // namespace
} // namespace e2e
